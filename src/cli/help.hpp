#pragma once

#include <string>
#include <vector>

#include "cli/command.hpp"

namespace velmor::cli {

// A flag as help lists it: the names and the value's type word, with four
// blanks where a one-letter name would be ("-p, --prompt string",
// "    --wait duration[=10m0s]"), and its help text.
struct FlagDoc {
  std::string left;
  std::string help;
};
// The flags declared on one command, sorted by long name.
std::vector<FlagDoc> flag_docs(const CLI::App& app);

// The help text of a command: its long (or short) description, usage,
// aliases, subcommands, its own flags and the global ones.
std::string render_help(const CommandTree& tree, const Command& cmd);

// "did you mean" candidates for a mistyped subcommand of `cmd`.
std::vector<std::string> suggestions_for(const CommandTree& tree, const Command& cmd, const std::string& typed);

}  // namespace velmor::cli
