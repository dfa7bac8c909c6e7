/*
 * Declares the `config` commands and the option structs that carry their parsed arguments.
 */
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace velmor::cli {

class App;

struct SetTeamOptions {
  std::string team_id;
  // Tells a missing argument from one given as an empty string.
  bool has_team = false;
  bool clear = false;
};

struct SetGoogleClientOptions {
  std::string client_id;
  bool has_client_id = false;
  bool secret_stdin = false;
  bool clear = false;
};

void add_config(CLI::App& parent, App& app);
void run_config_show(App& app);
void run_config_set_team(App& app, const SetTeamOptions& opts);
void run_config_set_google_client(App& app, const SetGoogleClientOptions& opts);

}  // namespace velmor::cli
