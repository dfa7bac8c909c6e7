// The agent server's reading of a line and of a tool call's arguments: any
// line is taken apart without throwing; arguments are checked against every
// tool's schema without throwing, and those that pass make a command line or
// fail with the program's own error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/mcp.hpp"
#include "errors/errors.hpp"
#include "mcp/protocol.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const velmor::mcp::Message m = velmor::mcp::parse_line(line);
  if (m.kind == velmor::mcp::Message::Kind::kInvalid) {
    // What the server answers must itself be a line that parses.
    const auto answer = velmor::mcp::parse_line(velmor::mcp::error_line(m.id, m.error_code, m.error_message));
    if (answer.kind != velmor::mcp::Message::Kind::kResponse) std::abort();
    return 0;
  }
  if (m.kind != velmor::mcp::Message::Kind::kRequest || !m.params.is_object()) return 0;
  const velmor::util::Json args = m.params.value("arguments", velmor::util::Json::object());
  static const velmor::util::Json tools = velmor::cli::mcp_tool_list();
  for (const auto& tool : tools) {
    if (velmor::mcp::check_arguments(tool["inputSchema"], args)) continue;
    try {
      (void)velmor::cli::mcp_command_line(tool["name"].get<std::string>(), args, {}, "/nonexistent/outputs");
    } catch (const velmor::errors::CLIError&) {
    }
  }
  return 0;
}
