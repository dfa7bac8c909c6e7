/*
 * Turns SSL_CERT_FILE and SSL_CERT_DIR into a TrustStore, or throws an error that names the
 * variable and path at fault. Two probes look at the disk and answer with a reason in words, where
 * an empty string means no objection; from_env() turns a reason into the exception. Both variables
 * are dealt with before the store is returned, so a caller gets either a store whose paths all
 * passed their probe or none.
 */
#include "transport/trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "errors/errors.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"

namespace velmor::transport {

namespace {

std::string errno_text(int err) { return util::to_lower(std::generic_category().message(err)); }

bool is_blank(const std::string& value) { return util::trim(value).empty(); }

errors::CLIError unusable(const char* variable, const std::string& path, const std::string& why,
                          std::string next_step) {
  return errors::invalid_argument(
      util::format("%s names %s, which cannot be used: %s", variable, util::quote(path), why), std::move(next_step));
}

// Why the bundle cannot serve as trusted authorities; empty when it can.
std::string bundle_problem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno_text(errno);
  // Told apart before reading, so that the message can point to the variable that does take
  // folders.
  if (S_ISDIR(st.st_mode)) return "it is a folder (SSL_CERT_DIR takes folders)";
  bool has_certificate = false;
  try {
    util::read_lines(path, [&](std::string_view line) {
      line = util::trim_view(line);
      // "CERTIFICATE", "X509 CERTIFICATE" and "TRUSTED CERTIFICATE" blocks.
      if (util::starts_with(line, "-----BEGIN ") && util::ends_with(line, "CERTIFICATE-----")) has_certificate = true;
    });
  } catch (const util::Error& e) {
    return e.message();
  }
  return has_certificate ? std::string() : "it holds no PEM certificate";
}

// Why the folder cannot be searched for certificates; empty when it can.
std::string folder_problem(const std::string& path) {
  int fd;
  do {
    // O_DIRECTORY makes the open itself fail on anything but a folder, and opening for reading
    // tests the permission to list it as well.
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOTDIR ? "it is not a folder" : errno_text(errno);
  ::close(fd);
  return {};
}

}  // namespace

TrustStore TrustStore::from_env(const util::Env& env) {
  TrustStore trust;
  if (std::string file = env("SSL_CERT_FILE"); !is_blank(file)) {
    if (std::string why = bundle_problem(file); !why.empty()) {
      throw unusable("SSL_CERT_FILE", file, why,
                     "point SSL_CERT_FILE at a PEM file of the certificate authorities to trust, or unset it to use "
                     "the system's");
    }
    // Kept as given: blankness is tested on a trimmed copy only.
    trust.ca_file = file;
  }
  if (std::string dirs = env("SSL_CERT_DIR"); !is_blank(dirs)) {
    std::vector<std::string> kept;
    size_t start = 0;
    for (;;) {
      size_t end = dirs.find(':', start);
      std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // Empty pieces are dropped: "/a::/b" splits into "/a", "" and "/b" and is stored as "/a:/b",
      // while ":" alone leaves ca_dirs empty, as if unset.
      if (!is_blank(dir)) {
        if (std::string why = folder_problem(dir); !why.empty()) {
          throw unusable("SSL_CERT_DIR", dir, why,
                         "point SSL_CERT_DIR at folders of certificates hashed with `openssl rehash`, or unset it to "
                         "use the system's");
        }
        kept.push_back(dir);
      }
      // Tested after the piece is handled, because the last one has no colon behind it.
      if (end == std::string::npos) break;
      start = end + 1;
    }
    trust.ca_dirs = util::join(kept, ":");
  }
  return trust;
}

}  // namespace velmor::transport
