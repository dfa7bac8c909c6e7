#pragma once

#include <CLI/CLI.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace velmor::cli {

class App;

struct McpOptions {
  std::vector<std::string> allow_dirs;  // local references must lie inside one of these
  std::string output_dir;               // downloads; default ./outputs
};

// `mcp`: velmor's commands as tools for agents, over the Model Context
// Protocol on standard input and output.
void add_mcp(CLI::App& parent, App& app);
void run_mcp(App& app, const McpOptions& opts);

// The tool definitions `tools/list` answers with: where artifacts go
// (absolute) and which folders references may come from are part of them.
util::Json mcp_tool_list(const std::vector<std::filesystem::path>& allowed = {},
                         const std::filesystem::path& output_dir = {});

// The command line (after the global flags) that runs one tool call, built
// from arguments that already passed the tool's schema. Local references
// are refused unless their real path lies inside one of `allowed` (real
// paths too); `quote` refuses them always. A reference "~/…" is under
// `home` (the server's own $HOME), by the same rule. Throws errors::CLIError.
std::vector<std::string> mcp_command_line(const std::string& tool, const util::Json& args,
                                          const std::vector<std::filesystem::path>& allowed,
                                          const std::filesystem::path& output_dir,
                                          const std::filesystem::path& home = {});

}  // namespace velmor::cli
