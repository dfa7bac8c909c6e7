#pragma once

#include <filesystem>
#include <string_view>

namespace velmor::config {

// The folder that holds every file of the program: VELMOR_HOME (trimmed)
// when set, else ".velmor" in the user's home folder. Created owner-only
// (0700) when missing; its mode is set back to 0700 when it differs.
// Throws util::Error when it cannot be determined or created.
std::filesystem::path home();

// The home folder joined with a file name; creates the home folder.
std::filesystem::path path(std::string_view file_name);

// Replaces the file atomically with owner-only permissions (0600): readers
// see the old or the new content, never a partial file, and no temporary
// file is left behind on failure. Throws util::Error.
void write_file_secret(const std::filesystem::path& file, std::string_view bytes);

// Appends the bytes as one line (a line feed is added when missing) in a
// single write on a descriptor opened for appending, so lines from runs
// appending at the same time never interleave. A new file gets 0600; an
// existing one keeps its mode. Throws util::Error.
void append_file_secret(const std::filesystem::path& file, std::string_view bytes);

}  // namespace velmor::config
