#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velmor::util {

// Records are built as ordered objects so their keys keep the declared
// order; maps and values received from the service are plain (sorted)
// objects. Integers and floats stay apart in both.
using Json = nlohmann::ordered_json;
using Value = nlohmann::json;

// The one JSON writer of the program. Indented: two spaces per level; else
// compact. "<", ">", "&", U+2028 and U+2029 are escaped, invalid UTF-8 bytes
// become U+FFFD, floats take the shortest form that reads back the same
// (5 for 5.0, 1e-7, 1e+21). No trailing line feed.
std::string to_json(const Json& v, bool indent = true);
std::string to_json(const Value& v, bool indent = true);

// A float in that same shortest form.
std::string format_float(double d);

// How deep a document read from a local file may nest; the program's own
// files are a few levels deep.
inline constexpr int kMaxFileDepth = 64;

// Parses a document read from a local file named `file` in errors. One that
// does not parse, or nests deeper than kMaxFileDepth, throws util::Error
// "parse <file>: line L, column C: <what was wrong and what was expected>".
// The message quotes nothing from the document, which may hold secrets.
Json parse_file_json(std::string_view text, const std::string& file);
// The same, read as a plain value (object keys sorted), for files read into
// records.
Value parse_file_value(std::string_view text, const std::string& file);

// Parses one JSON value typed by the user, under the same depth limit.
// Throws util::Error "line L, column C: <what was wrong>".
Value parse_json_value(std::string_view text);

// A JSON value inside human text: strings bare, null as <nil>, numbers in
// their shortest form (exponent from seven integer digits and below
// 0.0001), lists as [a b], objects as map[k:v] with sorted keys.
std::string value_text(const Value& v);
// A float in that shortest form: 5, 0.5, 123456, 1e+06, 1.5e-05.
std::string float_text(double d);

}  // namespace velmor::util
