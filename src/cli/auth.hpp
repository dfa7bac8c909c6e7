#pragma once

#include <CLI/CLI.hpp>

namespace velmor::cli {

class App;

void add_whoami(CLI::App& parent, App& app);
void run_whoami(App& app);

}  // namespace velmor::cli
