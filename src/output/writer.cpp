#include "output/writer.hpp"

#include <unistd.h>

#include "util/fs.hpp"

namespace velmor::output {

bool FdWriter::write(std::string_view bytes) { return util::write_all(fd_, bytes) == 0; }

bool is_terminal(const Writer& w) { return w.fd() >= 0 && ::isatty(w.fd()) == 1; }


}  // namespace velmor::output
