#pragma once

#include <string>
#include <vector>

#include "util/process.hpp"

namespace velmor::oauth {

// The command that opens a URL in the user's browser on this system; the
// URL is one argument and never passes through a shell.
std::vector<std::string> browser_command(const std::string& url);

// Starts the browser without waiting for it; false when it could not start.
bool open_browser(util::Spawner& spawner, const std::string& url);

}  // namespace velmor::oauth
