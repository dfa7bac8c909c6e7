#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

// Slicing raw JSON text without re-encoding it, for members whose exact
// text matters (the answer's "data", a task's outputs). The input is
// expected to be valid JSON; malformed input yields nothing.
namespace velmor::transport::rawjson {

// The deepest nesting of arrays and objects read from an answer. The
// service's documents are a few levels deep; far deeper text is refused
// before any of it is built.
inline constexpr int kMaxDepth = 512;

// The value of an answer's JSON text; nothing when it is not JSON, nests
// deeper than kMaxDepth, or starts with a byte order mark. A mark is not
// skipped: the sender was asked for JSON, and JSON has none. The readers
// below refuse the same texts, so no part of the program reads an answer
// that another part refused.
std::optional<util::Value> parse(std::string_view text);

// The raw text of the last member `key` of a JSON object (surrounding
// white space trimmed), nothing when absent or when `object` is not an object.
std::optional<std::string_view> member(std::string_view object, std::string_view key);

// The raw texts of the elements of a JSON array; empty when not an array.
std::vector<std::string_view> elements(std::string_view array);

// The JSON text with insignificant white space removed, nothing when the
// text is not valid JSON.
std::optional<std::string> compact(std::string_view text);

}  // namespace velmor::transport::rawjson
