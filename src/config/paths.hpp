#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/env.hpp"
#include "util/fs.hpp"

namespace velmor::config {

// The folder that holds every file of the program: VELMOR_HOME (trimmed)
// when set, else ".velmor" in the user's home folder (HOME, else the
// account's entry), both read through `env`. Created owner-only (0700) when
// missing. The default folder, and one this call created, is set back to
// 0700 when its mode differs; a folder that VELMOR_HOME names and that
// existed keeps its mode, as it may be the user's home or a shared folder.
// Throws util::Error when it cannot be determined or created.
std::filesystem::path home(const util::Env& env);

// What makes the home folder unsafe for credentials, one warning text per
// finding (without "warning: "): writable by group or others, or owned by
// another user than the one running. Empty when it is the user's own.
std::vector<std::string> home_warnings(const std::filesystem::path& dir);

// The home folder joined with a file name; creates the home folder.
std::filesystem::path path(const util::Env& env, std::string_view file_name);

// The writers of every file in the home folder.
using util::append_file_secret;
using util::write_file_secret;

}  // namespace velmor::config
