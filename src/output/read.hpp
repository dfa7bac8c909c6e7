#pragma once

#include <memory>
#include <optional>
#include <string>

#include "util/context.hpp"
#include "util/error.hpp"

namespace velmor::output {

// End of standard input with nothing read.
class EndOfInput : public util::ErrorBase<EndOfInput> {
 public:
  EndOfInput() : ErrorBase("EOF") {}
};

// One line read with a bound on its length.
struct BoundedLine {
  std::string text;       // without its line end; empty when too long
  bool too_long = false;  // longer than the bound: its bytes were dropped as they came
};

// The standard input of a run: one buffer for every read, so piped answers
// (an e-mail, then a password) are read in turn. Every read ends at once,
// with util::Cancelled, when the run is cancelled.
class Input {
 public:
  virtual ~Input() = default;
  virtual bool is_terminal() const = 0;
  // One line without its line end; EndOfInput at the end with nothing read.
  virtual std::string read_line(const util::Context& ctx) = 0;
  // One line of at most `cap` bytes without its line end. The bytes of a
  // longer one are dropped as they arrive, never held, and it is reported
  // as too long once its line end (or the input's end) has come, so that
  // the next read starts at the next line. EndOfInput as read_line.
  virtual BoundedLine read_line(const util::Context& ctx, size_t cap) = 0;
  // All that is left, or nothing once more than `cap` bytes have come:
  // reading stops there, without waiting for an end that may never come.
  virtual std::optional<std::string> read_rest(const util::Context& ctx, size_t cap) = 0;
  // A secret: read with echo off from a console (echo always restored),
  // else one line.
  virtual std::string read_password(const util::Context& ctx) = 0;
};

// Reads a descriptor (standard input: 0).
std::unique_ptr<Input> fd_input(int fd = 0);
// Reads a fixed text, as a console when `terminal` is set (tests).
std::unique_ptr<Input> text_input(std::string text, bool terminal = false);

}  // namespace velmor::output
