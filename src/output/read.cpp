/*
 * Turns a descriptor or a fixed text into lines, whole remainders and passwords. BufferedInput
 * does the splitting and calls fill for more bytes only when its buffer is used up; FdInput fills
 * from poll and read, TextInput hands over its text once. Bytes past a line end stay in the buffer
 * at pos_, so the next read of either kind goes on from there. Cancellation is checked in fill,
 * before each wait.
 */
#include "output/read.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmor::output {

namespace {

std::string strip_line_end(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// The bound is applied after the line end is gone: with cap 10, ten characters plus "\r\n" pass,
// while eleven plus "\n" fit the held 12 bytes but are reported as too long here.
BoundedLine finish(BoundedLine line, size_t cap) {
  line.text = strip_line_end(std::move(line.text));
  if (line.text.size() > cap) {
    line.too_long = true;
    line.text.clear();
  }
  return line;
}

// Lines out of a buffer that a subclass refills.
class BufferedInput : public Input {
 public:
  std::string read_line(const util::Context& ctx) override {
    return read_line(ctx, std::string::npos).text;
  }

  BoundedLine read_line(const util::Context& ctx, size_t cap) override {
    // The line end ("\n" or "\r\n") is held until the line is whole.
    const size_t held_cap = cap >= std::string::npos - 2 ? std::string::npos : cap + 2;
    BoundedLine line;
    // Kept apart from line.text, which is also empty after an overlong line was dropped; only a
    // read that saw no byte at all may throw EndOfInput.
    bool any = false;
    for (;;) {
      if (pos_ < buf_.size()) {
        any = true;
        const size_t nl = buf_.find('\n', pos_);
        const size_t end = nl == std::string::npos ? buf_.size() : nl + 1;
        // Held text never exceeds held_cap, so the subtraction cannot wrap.
        if (!line.too_long && end - pos_ > held_cap - line.text.size()) {
          line.too_long = true;
          std::string().swap(line.text);
        }
        if (!line.too_long) line.text.append(buf_, pos_, end - pos_);
        pos_ = end;
        if (nl != std::string::npos) return finish(std::move(line), cap);
      }
      buf_.clear();
      pos_ = 0;
      if (!fill(ctx, buf_)) {
        if (!any) throw EndOfInput();
        return finish(std::move(line), cap);
      }
    }
  }

  std::optional<std::string> read_rest(const util::Context& ctx, size_t cap) override {
    std::string text;
    for (;;) {
      // Compared as a difference so that a huge cap cannot overflow a sum.
      if (buf_.size() - pos_ > cap - text.size()) return std::nullopt;
      text.append(buf_, pos_);
      buf_.clear();
      pos_ = 0;
      if (!fill(ctx, buf_)) return text;
    }
  }

 protected:
  // Appends more input; false at its end.
  virtual bool fill(const util::Context& ctx, std::string& buf) = 0;

 private:
  std::string buf_;
  size_t pos_ = 0;
};

class FdInput : public BufferedInput {
 public:
  explicit FdInput(int fd) : fd_(fd) {}

  bool is_terminal() const override { return ::isatty(fd_) == 1; }

  std::string read_password(const util::Context& ctx) override {
    termios old{};
    if (!is_terminal() || ::tcgetattr(fd_, &old) != 0) return read_line(ctx);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd_, TCSANOW, &quiet);
    // Restored by a destructor, so echo comes back also when read_line throws on cancellation or
    // end of input.
    struct Restore {
      int fd;
      termios mode;
      ~Restore() { ::tcsetattr(fd, TCSANOW, &mode); }
    } restore{fd_, old};
    return read_line(ctx);
  }

 protected:
  bool fill(const util::Context& ctx, std::string& buf) override {
    char chunk[1 << 16];
    for (;;) {
      ctx.check();
      // The wait has no timeout; a wake descriptor, when there is one, ends it so that the loop
      // reaches ctx.check() again.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {ctx.wake_fd(), POLLIN, 0}};
      const int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw util::Error(std::string("read standard input: ") + std::strerror(errno));
      }
      // Only the wake descriptor fired: reading now could block.
      if (fds[0].revents == 0) continue;
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw util::Error(std::string("read standard input: ") + std::strerror(errno));
      }
      if (got == 0) return false;
      buf.append(chunk, static_cast<size_t>(got));
      return true;
    }
  }

 private:
  int fd_;
};

class TextInput : public BufferedInput {
 public:
  TextInput(std::string text, bool terminal) : text_(std::move(text)), terminal_(terminal) {}
  bool is_terminal() const override { return terminal_; }
  std::string read_password(const util::Context& ctx) override { return read_line(ctx); }

 protected:
  bool fill(const util::Context& ctx, std::string& buf) override {
    ctx.check();
    if (done_) return false;
    done_ = true;
    // Replaces instead of appending, which is equivalent because both readers clear the buffer
    // before they call fill.
    buf = text_;
    return !buf.empty();
  }

 private:
  std::string text_;
  bool terminal_;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<Input> fd_input(int fd) { return std::make_unique<FdInput>(fd); }

std::unique_ptr<Input> text_input(std::string text, bool terminal) {
  return std::make_unique<TextInput>(std::move(text), terminal);
}

}  // namespace velmor::output
