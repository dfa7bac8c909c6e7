#pragma once

#include <exception>
#include <string>

#include "errors/errors.hpp"

// The next step of an error, worded where it is read. An error names its
// code, situation and facts (request ids, task ids, points); a person at a
// terminal is told which command to run, an agent which tool to call and
// what only the user can do.
namespace velmor::cli {

enum class Surface { kTerminal, kAgent };

// The step for `surface`: from the table of situations when it has the
// error's, else the step the error carries.
std::string next_step_for(const errors::CLIError& e, Surface surface);

// `failure`, when it is a CLIError, with its next step worded for `surface`.
std::exception_ptr advised(std::exception_ptr failure, Surface surface);

}  // namespace velmor::cli
