#pragma once

#include <string>
#include <vector>

#include "output/writer.hpp"
#include "util/context.hpp"

namespace velmor::cli {

// Runs one command line (without the program name) and returns the exit
// code. The only place that reports a failed command.
int execute_with(const util::Context& ctx, const std::vector<std::string>& args, output::Writer& out,
                 output::Writer& err);

}  // namespace velmor::cli
