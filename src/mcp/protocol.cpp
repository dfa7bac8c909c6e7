/*
 * Turns a line of client text into a typed Message, builds outgoing JSON-RPC lines and checks a
 * tool's arguments against its schema. parse_line tests the envelope step by step and turns a
 * failure into a kInvalid Message that carries the code, text and id for the reply, so its caller
 * branches on the kind. check_arguments walks schema and value together through check, which calls
 * itself for array items and object properties, hands strings to check_text, and stops at the
 * first problem.
 */
#include "mcp/protocol.hpp"

#include <re2/re2.h>

#include "util/error.hpp"
#include "util/strings.hpp"

namespace velmor::mcp {

// The order matters: the server offers the front entry to a client that asks for a revision not
// listed here.
const std::vector<std::string>& session_versions() {
  static const std::vector<std::string> versions = {"2025-11-25", "2025-06-18"};
  return versions;
}

namespace {

Message of_kind(Message::Kind kind) {
  Message m;
  m.kind = kind;
  return m;
}

// The id stays null unless the caller passes one it has already found valid.
Message invalid(int code, std::string message, util::Json id = nullptr) {
  Message m;
  m.kind = Message::Kind::kInvalid;
  m.error_code = code;
  m.error_message = std::move(message);
  m.id = std::move(id);
  return m;
}

// JSON-RPC ids are strings or numbers; the protocol rules out null.
bool valid_id(const util::Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

// An empty string is blank too, since nothing is found in it.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

Message parse_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (blank(line)) return of_kind(Message::Kind::kEmpty);
  util::Json v;
  try {
    v = util::parse_json_value(line);
  } catch (const util::Error& e) {
    return invalid(kParseError, std::string("Parse error: ") + e.what());
  } catch (const std::exception&) {
    // What the syntax check lets through: a number too large to hold. The
    // library's own text says nothing a client can act on.
    return invalid(kParseError, "Parse error: a number is too large");
  }
  // Arrays and other non-objects are turned away before any key lookup, which needs an object.
  if (v.is_array()) return invalid(kInvalidRequest, "Invalid Request: batches are not supported");
  if (!v.is_object()) return invalid(kInvalidRequest, "Invalid Request: not a JSON-RPC message");
  util::Json id = nullptr;
  const bool has_id = v.contains("id");
  // The id is read before the other checks so that their errors can carry it. An id of a wrong
  // type stays null here and is reported further down, once the message is known to have a method.
  if (has_id && valid_id(v["id"])) id = v["id"];
  if (v.value("jsonrpc", util::Json()) != "2.0")
    return invalid(kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"", id);
  if (!v.contains("method")) {
    // Without a method, an id together with a result or error marks a response. It must not be
    // answered with an error, so it gets its own kind.
    if (has_id && (v.contains("result") || v.contains("error"))) return of_kind(Message::Kind::kResponse);
    return invalid(kInvalidRequest, "Invalid Request: no method", id);
  }
  if (!v["method"].is_string()) return invalid(kInvalidRequest, "Invalid Request: method must be a string", id);
  if (has_id && !valid_id(v["id"])) return invalid(kInvalidRequest, "Invalid Request: id must be a string or an integer");
  Message m;
  m.kind = has_id ? Message::Kind::kRequest : Message::Kind::kNotification;
  m.id = id;
  m.method = v["method"].get<std::string>();
  if (v.contains("params")) {
    if (v["params"].is_object()) {
      m.params = v["params"];
    } else if (m.kind == Message::Kind::kRequest) {
      // Only a request gets this error. A notification with params of another type is kept with
      // null params, because it may not be answered.
      return invalid(kInvalidParams, "Invalid params: params must be an object", id);
    }
  }
  if (m.kind == Message::Kind::kNotification) m.id = nullptr;
  return m;
}

std::string result_line(const util::Json& id, const util::Json& result) {
  util::Json j;
  j["jsonrpc"] = "2.0";
  j["id"] = id;
  j["result"] = result;
  return util::to_json(j, false);
}

std::string error_line(const util::Json& id, int code, const std::string& message) {
  util::Json j;
  j["jsonrpc"] = "2.0";
  j["id"] = id;
  // Two pairs that each begin with a string make the JSON library build an object here, not an
  // array.
  j["error"] = {{"code", code}, {"message", message}};
  return util::to_json(j, false);
}

// The line has no id, which is what tells the client not to answer it.
std::string notification_line(const std::string& method, const util::Json& params) {
  util::Json j;
  j["jsonrpc"] = "2.0";
  j["method"] = method;
  j["params"] = params;
  return util::to_json(j, false);
}

namespace {

// Integers are tested before is_number, which is true for them as well; the other order would call
// 3 a "number".
std::string type_of(const util::Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// An integer also satisfies "number". For "integer", a float passes if cutting off its fraction
// changes nothing: 3.0 does, 3.5 becomes 3 and fails.
bool has_type(const util::Json& v, const std::string& type) {
  const std::string t = type_of(v);
  if (type == "number") return t == "integer" || t == "number";
  // A float with no fraction (3.0) is still a whole number.
  if (type == "integer" && t == "number")
    return v.get<double>() == static_cast<double>(static_cast<int64_t>(v.get<double>()));
  return t == type;
}

// What a pattern of the form ^[class]{m,n}$ asks, in words: "8 to 64
// characters of A-Z a-z 0-9 . _ : -"; empty for any other pattern.
std::string pattern_in_words(const std::string& pattern) {
  std::string chars;
  int low = 0, high = 0;
  // The match also fails when a bound does not fit an int, and the caller then uses its plainer
  // wording.
  if (!RE2::FullMatch(pattern, R"(\^\[([^\]]+)\]\{(\d+),(\d+)\}\$)", &chars, &low, &high)) return {};
  std::vector<std::string> parts;
  for (size_t i = 0; i < chars.size(); ++i) {
    // Three characters with a dash in the middle are one range; a dash at the end stands for
    // itself. "A-Za-z0-9._:-" gives A-Z, a-z, 0-9, then ".", "_", ":" and "-" one by one.
    if (i + 2 < chars.size() && chars[i + 1] == '-') {
      parts.push_back(chars.substr(i, 3));
      i += 2;
    } else {
      parts.push_back(std::string(1, chars[i]));
    }
  }
  return util::format("%d to %d characters of %s", low, high, util::join(parts, " "));
}

std::optional<std::string> check_text(const util::Json& schema, const std::string& text, const std::string& where) {
  const size_t min = schema.value("minLength", size_t{0});
  // A maxLength of 0, which is also the default, means no upper limit.
  const size_t max = schema.value("maxLength", size_t{0});
  const std::string pattern = schema.value("pattern", "");
  const bool fits = text.size() >= min && (max == 0 || text.size() <= max) &&
                    (pattern.empty() || RE2::PartialMatch(text, RE2(pattern, RE2::Quiet)));
  if (fits) return std::nullopt;
  // The wording made from the pattern goes first because it names length and characters in one
  // sentence; the messages below each tell one of them.
  if (const std::string words = pattern_in_words(pattern); !words.empty()) return where + " must be " + words;
  if (text.size() < min) {
    return min == 1 ? where + " must not be empty" : util::format("%s must be at least %zu characters", where, min);
  }
  if (max > 0 && text.size() > max) return util::format("%s must be at most %zu characters", where, max);
  return where + " must match " + pattern;
}

// Returns the first problem found, or nothing. `where` is the path to the value and grows with
// each level, as in "filter.tags[2]"; it is empty for the arguments as a whole, so top-level names
// carry no leading dot.
std::optional<std::string> check(const util::Json& schema, const util::Json& v, const std::string& where) {
  if (schema.contains("type") && !has_type(v, schema["type"].get<std::string>())) {
    return where + " must be " + schema["type"].get<std::string>() + ", not " + type_of(v);
  }
  if (schema.contains("enum")) {
    bool found = false;
    for (const auto& e : schema["enum"]) found = found || e == v;
    if (!found) return where + " must be one of " + util::to_json(schema["enum"], false);
  }
  if (v.is_number()) {
    if (schema.contains("minimum") && v.get<double>() < schema["minimum"].get<double>()) {
      return where + " must be at least " + util::to_json(schema["minimum"], false);
    }
    if (schema.contains("maximum") && v.get<double>() > schema["maximum"].get<double>()) {
      return where + " must be at most " + util::to_json(schema["maximum"], false);
    }
  }
  if (v.is_string()) {
    if (auto e = check_text(schema, v.get<std::string>(), where)) return e;
  }
  if (v.is_array() && schema.contains("items")) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (auto e = check(schema["items"], v[i], where + "[" + std::to_string(i) + "]")) return e;
    }
  }
  if (v.is_object()) {
    const util::Json props = schema.value("properties", util::Json::object());
    // Missing names are looked for before the given ones are checked, so a misspelled required
    // argument is reported as missing, not as unknown.
    for (const auto& r : schema.value("required", util::Json::array())) {
      if (!v.contains(r.get<std::string>())) return "missing required argument " + r.get<std::string>();
    }
    for (const auto& [key, value] : v.items()) {
      const std::string name = where.empty() ? key : where + "." + key;
      if (!props.contains(key)) {
        // Extra keys are allowed unless the schema says false; an allowed one has no schema to be
        // checked against and is skipped.
        if (schema.value("additionalProperties", true) == false) return "unknown argument " + name;
        continue;
      }
      if (auto e = check(props[key], value, name)) return e;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_arguments(const util::Json& schema, const util::Json& arguments) {
  return check(schema, arguments, "");
}

}  // namespace velmor::mcp
