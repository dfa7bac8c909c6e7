#pragma once

#include <optional>
#include <string>

namespace velmor::transport {

// The parts of an absolute URL the transport needs, as util::Url reads it:
// the scheme, the host in lower case (IPv6 without brackets) and the port,
// written or the scheme's default. Nothing without a scheme and a host.
struct UrlParts {
  std::string scheme;
  std::string host;
  int port = 0;
};
std::optional<UrlParts> url_parts(const std::string& url);

}  // namespace velmor::transport
