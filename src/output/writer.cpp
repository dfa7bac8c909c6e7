/*
 * Sends writer output to file descriptors and, for a protocol on standard output, swaps descriptor
 * 1 for standard error.
 */
#include "output/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "util/fs.hpp"

namespace velmor::output {

bool FdWriter::write(std::string_view bytes) { return util::write_all(fd_, bytes) == 0; }

namespace {

class Forward : public Writer {
 public:
  explicit Forward(Writer& to) : to_(to) {}
  bool write(std::string_view bytes) override { return to_.write(bytes); }

 private:
  Writer& to_;
};

}  // namespace

std::unique_ptr<Writer> take_for_protocol(Writer& out) {
  if (out.fd() != 1) return std::make_unique<Forward>(out);
  // Duplicated before descriptor 1 is redirected, because afterwards 1 no longer leads to the
  // original output; the minimum of 3 avoids the standard descriptors.
  const int mine = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (mine < 0) return std::make_unique<Forward>(out);
  ::dup2(2, 1);
  return std::make_unique<FdWriter>(mine);
}

bool is_terminal(const Writer& w) { return w.fd() >= 0 && ::isatty(w.fd()) == 1; }


}  // namespace velmor::output
