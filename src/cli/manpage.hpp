#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace velmor::cli {

// One manual page: its file name ("velmor.1", "velmor-task-get.1") and its
// text in the man macros.
struct ManPage {
  std::string file;
  std::string text;
};

// What the pages say about the build.
struct ManSource {
  std::string version;  // "0.1.2"
  std::string date;     // "2026-08-25"
};

// The manual pages of the command tree: velmor(1) with the global flags,
// exit status, environment and files, and one page per command below it,
// named after the command's words joined by "-" (the help command has
// none). Each page holds the command's synopsis, long help, subcommands,
// flags with their help text and defaults as --help shows them, the global
// flags, the exit status, its examples and where to read on.
std::vector<ManPage> man_pages(const CommandTree& tree, const ManSource& source);

// A command line in a page's EXAMPLES, for the command at `path` ("" for
// velmor itself, "task get", ...).
struct ManExample {
  std::string path;
  std::string what;  // one sentence on what it does
  std::string line;  // the command line as typed
};
const std::vector<ManExample>& man_examples();

// Text as man page input: backslashes, dashes, quotes and characters beyond
// ASCII as escapes, and no line that starts with a control character.
// `code` spans between backticks are set in bold.
std::string roff_text(std::string_view text);

}  // namespace velmor::cli
