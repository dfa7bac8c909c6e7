#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velmor::testing {

// Runs body(0) .. body(n - 1) in n child processes released at the same
// moment; returns how many of them failed (threw or were killed).
int run_in_processes(int n, const std::function<void(int index)>& body);

// The names of the ".tmp-…" files in a folder.
std::vector<std::string> temp_files_in(const std::filesystem::path& dir);

// Things that are not a readable record file, each put where the file
// belongs, and a piece of the error its reader must give.
struct HostileFile {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;
  const char* reason;
};
const std::vector<HostileFile>& hostile_files();

}  // namespace velmor::testing
