#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/process.hpp"

namespace velmor::oauth {

// The command that opens a URL in the user's browser on this system; the
// URL is one argument and never passes through a shell.
std::vector<std::string> browser_command(const std::string& url);

// Starts the browser without waiting for it (its exit is collected in the
// background). Throws util::Error "launch browser: ..." when it cannot start.
void open_browser(util::Spawner& spawner, const std::string& url);

// A URL made safe for `cmd /c start` on Windows, whose own parser would
// treat & | < > ( ) ^ as syntax: each gets a caret before it.
std::string escape_for_cmd(std::string_view text);

}  // namespace velmor::oauth
