#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

// JSON-RPC 2.0 as the Model Context Protocol carries it over stdio: one
// message per line, requests answered by id, notifications never answered.
namespace velmor::mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The protocol revisions of the session era (initialize first), newest first.
const std::vector<std::string>& session_versions();

// One line read from the client, taken apart.
struct Message {
  enum class Kind {
    kRequest,       // method and id: answered
    kNotification,  // method without id: never answered
    kResponse,      // an answer to a request of ours (we send none): ignored
    kEmpty,         // a blank line: ignored
    kInvalid,       // answered with `error` (id null unless the id was readable)
  };
  Kind kind = Kind::kInvalid;
  util::Json id;  // null when absent or unreadable
  std::string method;
  util::Json params;  // an object, or null when absent
  int error_code = 0;
  std::string error_message;
};

// Reads one line (a trailing "\r" is tolerated).
Message parse_line(std::string_view line);

// The lines we send, without the line feed.
std::string result_line(const util::Json& id, const util::Json& result);
std::string error_line(const util::Json& id, int code, const std::string& message);
std::string notification_line(const std::string& method, const util::Json& params);

// Checks a tool's arguments against its input schema (the plain subset the
// tools use: type, properties, required, additionalProperties false, enum,
// minimum, maximum, minLength, items). The first problem, worded for the
// model, or nothing when they conform.
std::optional<std::string> check_arguments(const util::Json& schema, const util::Json& arguments);

}  // namespace velmor::mcp
