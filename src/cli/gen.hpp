#pragma once

#include <CLI/CLI.hpp>

#include "gen/options.hpp"

namespace velmor::cli {

class App;

// `gen` and the `generate <type>` aliases.
void add_gen(CLI::App& parent, App& app);
void run_gen(App& app, const gen::GenOptions& opts);

}  // namespace velmor::cli
