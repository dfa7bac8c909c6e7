/*
 * Declares the `profile` commands, which list the known endpoints and set the default one.
 */
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace velmor::cli {

class App;

struct ProfileUseOptions {
  std::string endpoint;
};

void add_profile(CLI::App& parent, App& app);
void run_profile_list(App& app);
void run_profile_use(App& app, const ProfileUseOptions& opts);

}  // namespace velmor::cli
