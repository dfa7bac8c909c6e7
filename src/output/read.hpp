#pragma once

#include <string>

#include "util/error.hpp"

namespace velmor::output {

class Output;

// End of standard input with nothing read.
class EndOfInput : public util::ErrorBase<EndOfInput> {
 public:
  EndOfInput() : ErrorBase("EOF") {}
};

// One line of standard input without its line end, through the one
// buffered reader of the process (so piped answers are read in turn). The
// prompt, when not empty, goes to stderr as is.
std::string read_line_from_stdin(const Output& out, const std::string& prompt);
std::string read_line_from_stdin();

// A secret: from a console with echo off, else one line of standard input.
std::string read_password();

}  // namespace velmor::output
