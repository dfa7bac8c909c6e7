#pragma once

#include <string>

#include "cli/command.hpp"

namespace velmor::cli {

// The help text of a command: its long (or short) description, usage,
// aliases, subcommands, its own flags and the global ones.
std::string render_help(const CommandTree& tree, const Command& cmd);

// "did you mean" candidates for a mistyped subcommand of `cmd`.
std::vector<std::string> suggestions_for(const CommandTree& tree, const Command& cmd, const std::string& typed);

}  // namespace velmor::cli
