#pragma once

#include <string>
#include <thread>

namespace velmor::testing {

// A pseudo-terminal of 100 columns whose master side is drained by a thread
// while a run writes to the slave (a full terminal buffer would block it).
class Terminal {
 public:
  Terminal();
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool ok() const { return slave_ >= 0; }
  int slave() const { return slave_; }

  // Everything written, once the writing side is closed.
  std::string finish();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::thread reader_;
  std::string text_;  // the reader's until it ends
};

// What a screen shows after the bytes: a carriage return goes back to the
// line's start, later bytes overwrite earlier ones, blanks at a line's end
// do not show.
std::string screen(const std::string& bytes);

}  // namespace velmor::testing
