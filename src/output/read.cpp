#include "output/read.hpp"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "output/output.hpp"
#include "output/writer.hpp"

namespace velmor::output {

namespace {

// A 4096-byte buffered reader over descriptor 0, kept for as long as
// descriptor 0 is the same file.
class StdinReader {
 public:
  // Reads through the next line feed. Returns false at end of input with
  // nothing read.
  bool read_line(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ < len_) {
        const char* start = buf_ + pos_;
        const void* nl = std::memchr(start, '\n', len_ - pos_);
        size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
        line.append(start, take);
        pos_ += take;
        if (nl) return true;
      }
      ssize_t n = ::read(0, buf_, sizeof buf_);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw util::Error(std::string("read standard input: ") + std::strerror(errno));
      }
      if (n == 0) return !line.empty();
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
  }
  dev_t dev = 0;
  ino_t ino = 0;

 private:
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

std::mutex g_mu;
std::unique_ptr<StdinReader> g_reader;

StdinReader& reader() {
  std::lock_guard<std::mutex> lock(g_mu);
  struct stat st {};
  bool have = ::fstat(0, &st) == 0;
  if (!g_reader || (have && (st.st_dev != g_reader->dev || st.st_ino != g_reader->ino))) {
    g_reader = std::make_unique<StdinReader>();
    if (have) {
      g_reader->dev = st.st_dev;
      g_reader->ino = st.st_ino;
    }
  }
  return *g_reader;
}

std::string strip_line_end(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

std::string read_line_from_stdin() {
  std::string line;
  if (!reader().read_line(line)) throw EndOfInput();
  return strip_line_end(std::move(line));
}

std::string read_line_from_stdin(const Output& out, const std::string& prompt) {
  if (!prompt.empty()) out.prompt(prompt);
  return read_line_from_stdin();
}

std::string read_password() {
  if (!stdin_is_terminal()) return read_line_from_stdin();
  termios old {};
  if (::tcgetattr(0, &old) != 0) return read_line_from_stdin();
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(0, TCSANOW, &quiet);
  struct Restore {
    termios mode;
    ~Restore() { ::tcsetattr(0, TCSANOW, &mode); }
  } restore{old};
  return read_line_from_stdin();
}

}  // namespace velmor::output
