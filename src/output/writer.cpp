#include "output/writer.hpp"

#include <unistd.h>

#include <cerrno>

namespace velmor::output {

bool FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool is_terminal(const Writer& w) { return w.fd() >= 0 && ::isatty(w.fd()) == 1; }


}  // namespace velmor::output
