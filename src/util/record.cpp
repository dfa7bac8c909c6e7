/*
 * Holds the non-template half of reading and writing records as JSON: type-checked reads of single
 * values, the matching writes into a Json tree or straight into a string, and the wording of
 * mismatch errors. The templates in record.hpp walk the fields and call down to these functions
 * for plain values. A scalar read of the wrong type throws through mismatch before it assigns, so
 * that member keeps its old value.
 */
#include "util/record.hpp"

#include <charconv>
#include <limits>

#include "util/error.hpp"
#include "util/record_text.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"

namespace velmor::util::record_detail {

namespace {

const char* kind_of(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      return "object";
    case Value::value_t::array:
      return "array";
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::null:
      return "null";
    default:
      return "number";
  }
}

}  // namespace

// Carries two wordings of the kind found: the message uses kind_of, with the number itself added
// ("number 1.5"), while the exception's found() gets the library's type name, such as "boolean"
// where kind_of says "bool".
void mismatch(const Value& v, const Where& where, const char* want) {
  std::string got = kind_of(v);
  if (v.is_number()) got = "number " + v.dump();
  throw RecordMismatch(format("json: cannot unmarshal %s into %s of type %s", got, where.path, want),
                       std::string(where.key), want, v.type_name(), where.place);
}

// Each read leaves `out` unchanged for JSON null, as a missing key does.

void read_scalar(const Value& v, std::string& out, const Where& where) {
  if (v.is_null()) return;
  if (!v.is_string()) mismatch(v, where, "string");
  out = v.get_ref<const std::string&>();
}

void read_scalar(const Value& v, int64_t& out, const Where& where) {
  if (v.is_null()) return;
  // The parser stores non-negative integers as unsigned, so they are checked before the cast:
  // 9223372036854775808 is one past the int64 maximum and would otherwise turn negative.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) mismatch(v, where, "integer");
    out = static_cast<int64_t>(v.get<uint64_t>());
    return;
  }
  // A number with a fraction or exponent is held as a float and is refused here, even 3.0.
  if (!v.is_number_integer()) mismatch(v, where, "integer");
  out = v.get<int64_t>();
}

void read_scalar(const Value& v, double& out, const Where& where) {
  if (v.is_null()) return;
  // Integers pass as well and are converted to double.
  if (!v.is_number()) mismatch(v, where, "number");
  out = v.get<double>();
}

void read_scalar(const Value& v, bool& out, const Where& where) {
  if (v.is_null()) return;
  if (!v.is_boolean()) mismatch(v, where, "bool");
  out = v.get<bool>();
}

void read_scalar(const Value& v, WallTime& out, const Where& where) {
  if (v.is_null()) return;
  if (!v.is_string()) mismatch(v, where, "time");
  auto t = parse_rfc3339_exact(v.get_ref<const std::string&>());
  // A string that does not parse as a time is reported like a value of the wrong type.
  if (!t) mismatch(v, where, "time");
  out = *t;
}

// The pointer leads into j and holds only while j lives unchanged; null means the key is missing,
// unlike a key whose value is JSON null.
const Value* member(const Value& j, std::string_view key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// A key that is already there gets its value replaced.
void put(Json& j, std::string_view key, Json&& v) { j[std::string(key)] = std::move(v); }
void append(Json& a, Json&& v) { a.push_back(std::move(v)); }
Json write_scalar(const std::string& v) { return Json(v); }
Json write_scalar(int64_t v) { return Json(v); }
Json write_scalar(double v) { return Json(v); }
Json write_scalar(bool v) { return Json(v); }
Json write_scalar(const Value& v) { return Json(v); }
Json write_scalar(WallTime v) { return Json(format_rfc3339_exact(v)); }

// Two spaces per level, so depth 2 gives a line feed and four spaces; compact output gets nothing.
void newline(std::string& out, bool indent, int depth) {
  if (!indent) return;
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void append_key(std::string& out, std::string_view key, bool indent) {
  append_quoted(out, key, QuoteStyle::kJson);
  out += indent ? ": " : ":";
}

void append_scalar(std::string& out, const std::string& v) { append_quoted(out, v, QuoteStyle::kJson); }

void append_scalar(std::string& out, int64_t v) {
  // The longest int64, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, res.ptr);
}

void append_scalar(std::string& out, double v) { out += format_float(v); }

void append_scalar(std::string& out, bool v) { out += v ? "true" : "false"; }

void append_scalar(std::string& out, WallTime v) { append_quoted(out, format_rfc3339_exact(v), QuoteStyle::kJson); }

void append_raw(std::string& out, const std::string& text, bool indent, int depth) {
  append_json(out, raw_json(text), indent, depth);
}

// Both empty text and text that is not valid JSON become null, so writing a raw member does not
// throw on a syntax error.
Json raw_json(const std::string& text) {
  if (text.empty()) return nullptr;
  // Parsed as an ordered object, so the members keep the order of the text.
  auto j = Json::parse(text, nullptr, false);
  return j.is_discarded() ? Json(nullptr) : j;
}

}  // namespace velmor::util::record_detail

namespace velmor::util {

// Builds the phrase from the innermost container: want "string" under key "tags" gives "a list of
// strings" for a list item, "string values" for a map value and "a string" for a plain member.
std::string RecordMismatch::file_message() const {
  // Picks the article by first letter: "an integer", "an object", but "a list".
  const bool vowel = !want_.empty() && std::string_view("aeiou").find(want_[0]) != std::string_view::npos;
  std::string expected;
  switch (place_) {
    case Place::kListItem:
      expected = "a list of " + want_ + "s";
      break;
    case Place::kMapValue:
      expected = want_ + " values";
      break;
    case Place::kMember:
      expected = (vowel ? "an " : "a ") + want_;
      break;
  }
  // The key is empty when the record itself was not an object, so there is none to name.
  if (key_.empty()) return format("expected %s, found %s", expected, found_);
  return format("key \"%s\": expected %s, found %s", key_, expected, found_);
}

}  // namespace velmor::util
