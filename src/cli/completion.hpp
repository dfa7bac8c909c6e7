#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace velmor::cli {

class App;
class CommandTree;

// `completion bash|zsh|fish` and `help [command]`: the facility's own commands.
void add_completion(CLI::App& parent, App& app);
void add_help(CLI::App& parent, App& app);

std::string completion_script(const CommandTree& tree, const std::string& shell);

}  // namespace velmor::cli
