#pragma once

#include <string>

#include "util/env.hpp"

namespace velmor::transport {

// The certificate authorities that TLS peers (services, storage hosts and
// https proxies) are verified against. Verification itself is always on.
struct TrustStore {
  // A PEM bundle, and folders of certificates named by their subject hash
  // (":"-separated). When either is set the two together replace the
  // system's store: the one left unset does not fall back to the system's
  // default, which would trust the public authorities again.
  std::string ca_file;
  std::string ca_dirs;

  bool is_system() const { return ca_file.empty() && ca_dirs.empty(); }

  // From SSL_CERT_FILE and SSL_CERT_DIR, the variables the usual TLS clients
  // on Linux and macOS read; a blank value counts as unset. A bundle that
  // cannot be read or holds no PEM certificate, or a folder that cannot be
  // opened, fails with an "invalid_argument" CLIError naming the variable
  // and the path.
  static TrustStore from_env(const util::Env& env);
};

}  // namespace velmor::transport
