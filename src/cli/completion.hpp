#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace velmor::cli {

class App;
class CommandTree;

struct CompletionOptions {
  std::string shell;  // "bash", "zsh", "fish" or "powershell"
  bool no_descriptions = false;
};

// `completion <shell>` writes a completion script built from the command
// tree; `help [command]` prints a command's help. Both write to standard
// error, which carries everything the command line prints about itself.
void add_completion(CLI::App& parent, App& app);
void run_completion(App& app, const CompletionOptions& opts);
void add_help(CLI::App& parent, App& app);

// The script for one shell; with `descriptions` the shells that can show a
// line of help beside each candidate get it.
std::string completion_script(const CommandTree& tree, const std::string& shell, bool descriptions);

}  // namespace velmor::cli
