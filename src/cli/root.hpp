#pragma once

#include <string>
#include <vector>

#include "cli/app.hpp"
#include "output/writer.hpp"
#include "util/context.hpp"

namespace velmor::cli {

// Builds the whole command tree of `app`: the global flags and every
// command (the manual pages are made from it too).
void build_tree(App& app);

// Runs one command line (without the program name) and returns the exit
// code. The only place that reports a failed command. `deps` are the
// run's outside dependencies; any left empty is the real one.
int execute_with(const util::Context& ctx, const std::vector<std::string>& args, output::Writer& out,
                 output::Writer& err, Deps deps = {});

}  // namespace velmor::cli
