/*
 * Opens a pseudo-terminal whose output a thread collects, and reduces such output to the text left
 * on screen. A test writes to the slave, calls finish() to close it and take the bytes, and can
 * pass them to screen().
 */
#include "support/terminal.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velmor::testing {

Terminal::Terminal() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  // Returning early leaves slave_ at -1 and starts no thread, so ok() is false and finish() gives
  // an empty text.
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
  if (const char* name = ::ptsname(master_)) slave_ = ::open(name, O_RDWR | O_NOCTTY);
  if (slave_ < 0) return;
  termios t{};
  ::tcgetattr(slave_, &t);
  ::cfmakeraw(&t);  // the bytes as written: no "\r" put before "\n"
  ::tcsetattr(slave_, TCSANOW, &t);
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  ::ioctl(master_, TIOCSWINSZ, &ws);
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        text_.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        return;  // the slave side is closed
      }
    }
  });
}

Terminal::~Terminal() {
  if (slave_ >= 0) ::close(slave_);
  if (reader_.joinable()) reader_.join();
  if (master_ >= 0) ::close(master_);
}

std::string Terminal::finish() {
  if (slave_ >= 0) ::close(slave_);
  // Keeps the destructor from closing the same descriptor again.
  slave_ = -1;
  // text_ has no lock, so it may be read only after the join.
  if (reader_.joinable()) reader_.join();
  return text_;
}

std::string screen(const std::string& bytes) {
  std::string out, line;
  size_t col = 0;
  auto commit = [&] {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
    line.clear();
    col = 0;
  };
  for (char c : bytes) {
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      commit();
    } else {
      if (col < line.size()) {
        // Overwrites in place: "abc\rd" leaves "dbc".
        line[col] = c;
      } else {
        line += c;
      }
      ++col;
    }
  }
  if (!line.empty()) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
  }
  return out;
}

}  // namespace velmor::testing
