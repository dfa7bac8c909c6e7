/*
 * Declares the registration of the `version` command and its action.
 */
#pragma once

#include <CLI/CLI.hpp>

namespace velmor::cli {

class App;

void add_version(CLI::App& parent, App& app);
void run_version(App& app);

}  // namespace velmor::cli
