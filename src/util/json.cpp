/*
 * Turns JSON values into text and text into JSON values. Writing goes through one recursive
 * template that appends to the caller's string and hands floats to format_float. Reading scans the
 * text for depth, then for syntax, and builds the value in a last pass, so bad input is reported
 * as util::Error with a line and column. value_text and float_text are a separate path for human
 * text, with their own number thresholds.
 */
#include "util/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "util/error.hpp"
#include "util/record_text.hpp"
#include "util/strings.hpp"

namespace velmor::util {

std::string format_float(double d) {
  // JSON has no NaN or infinity, and to_chars would spell them without an exponent, which makes
  // stoi below throw.
  if (!std::isfinite(d)) return "null";
  // Shortest round-trip digits; plain notation in [1e-6, 1e21) and exponent
  // notation outside, so that small and huge values stay short and readers
  // that expect this layout (5 rather than 5.0, 1e-7 rather than 1e-07) get it.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  // stoi takes the sign and leading zeros, so "1.5e-07" gives -7 here and the digits "15" once the
  // point is removed.
  int exp10 = std::stoi(sci.substr(e + 1));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  double a = std::fabs(d);
  std::string out = neg ? "-" : "";
  // The digits carry no point, so it goes back after the first: 1.5e-7 has "15" and -7 and becomes
  // "1.5e-7".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp10 < 0 ? "e-" : "e+";
    int ae = exp10 < 0 ? -exp10 : exp10;
    if (ae < 10 && exp10 > 0) out += "0";
    out += std::to_string(ae);
    return out;
  }
  // Negative zero keeps its sign and is written "-0".
  if (a == 0) return out + "0";
  int point = exp10 + 1;  // digits before the decimal point
  // Three places for the point. 0.00015 has point -3, so three zeros go before "15"; 1500 has
  // point 4, so two zeros follow "15"; 12.5 has point 2, which splits "125" after "12".
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

namespace {

void write_string(std::string& out, const std::string& s) { append_quoted(out, s, QuoteStyle::kJson); }

// Json and Value share one value_t enumeration, so the same switch serves both. depth is the level
// of v itself: its opening bracket goes where out ends, its items on lines at depth + 1 and its
// closing bracket at depth. An indented [1] at depth 1 puts four spaces before the 1 and two
// before the "]".
template <class J>
void write_value(std::string& out, const J& v, bool indent, int depth) {
  auto newline = [&](int d) {
    if (!indent) return;
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      out += format_float(v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      write_string(out, v.template get_ref<const std::string&>());
      break;
    // JSON text has no binary type, so such a value is written as null rather than failing the
    // whole document.
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      // Without this early exit an empty array would be split over two lines when indented.
      // Objects do the same below.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_value(out, item, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_string(out, it.key());
        out += indent ? ": " : ":";
        write_value(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string to_json(const Json& v, bool indent) {
  std::string out;
  write_value(out, v, indent, 0);
  return out;
}

std::string to_json(const Value& v, bool indent) {
  std::string out;
  write_value(out, v, indent, 0);
  return out;
}

// Writes a value into text the caller has already begun. depth indents the lines after the first;
// the first gets no indentation, since it continues the caller's line.
void append_json(std::string& out, const Json& v, bool indent, int depth) { write_value(out, v, indent, depth); }

void append_json(std::string& out, const Value& v, bool indent, int depth) { write_value(out, v, indent, depth); }

namespace {

// Keeps the first syntax error of a parse: where it was found and the token
// the parser had read, which the library puts in its message.
class ErrorCatcher : public nlohmann::json_sax<Json> {
 public:
  // Parse events are dropped: returning true keeps the parser going, and the value itself is built
  // later by a separate parse.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    position_ = position;
    last_token_ = last_token;
    // A number out of range has no syntax message; the tag says nothing a reader can act on.
    message_ = ex.id == 406 ? "a number is too large" : ex.what();
    // Returning false ends the parse and becomes the result of sax_parse, so the first error is
    // the one kept.
    return false;
  }

  std::size_t position() const { return position_; }
  // What was wrong and what was expected, in the library's words, without
  // its tag, its own position and the text it read.
  std::string reason() const {
    std::string m = message_;
    // Cuts everything before "syntax error", which takes the tag and the library's position with
    // it. The next step handles messages that lack those words and still start with the tag.
    if (auto at = m.find(": syntax error"); at != std::string::npos) m.erase(0, at + 2);
    if (m.rfind("[json.exception.", 0) == 0) m.erase(0, m.find("] ") == std::string::npos ? 0 : m.find("] ") + 2);
    // The library quotes the token it stopped in, which is document text. The match is exact, so
    // it relies on last_token_ being the same text the message was made with.
    const std::string read = "; last read: '" + last_token_ + "'";
    if (auto at = m.find(read); at != std::string::npos) m.erase(at, read.size());
    return m;
  }

 private:
  std::size_t position_ = 0;
  std::string last_token_;
  std::string message_;
};

// The offset of the first "[" or "{" that opens a level deeper than `limit`.
std::optional<std::size_t> too_deep_at(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so the quote in \" does not end the string and brackets after
      // it are not counted.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, "[[[" reaches depth 3 at its third bracket and returns offset 2.
      if (++depth > limit) return i;
    } else if (c == ']' || c == '}') {
      // Bracket kinds and balance are not checked here; the parser rejects mismatches afterwards.
      --depth;
    }
  }
  return std::nullopt;
}

// "line L, column C" of the byte at `offset` (the end of the text when past
// it), both counted from 1, columns in bytes.
std::string line_and_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const auto lines = std::count(before.begin(), before.end(), '\n');
  const auto line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? offset + 1 : offset - line_start;
  return format("line %zu, column %zu", static_cast<std::size_t>(lines) + 1, column);
}

// Empty when the text is one well-formed document no deeper than the limit;
// else where and why it is not.
std::string syntax_problem(std::string_view text) {
  // Depth comes first, so a text that is both too deep and malformed is reported as too deep. Text
  // that passes gives the recursive functions here at most kMaxFileDepth levels.
  if (auto at = too_deep_at(text, kMaxFileDepth)) {
    return format("%s: nested deeper than %d levels", line_and_column(text, *at), kMaxFileDepth);
  }
  ErrorCatcher catcher;
  if (Json::sax_parse(text, &catcher)) return {};
  // The library counts the byte it stopped at from 1.
  const std::size_t at = catcher.position() > 0 ? catcher.position() - 1 : 0;
  return format("%s: %s", line_and_column(text, at), catcher.reason());
}

}  // namespace

Json parse_file_json(std::string_view text, const std::string& file) {
  // The same text has passed the syntax check once the second parse runs, so syntax errors leave
  // here as Error and not as the library's exception.
  if (std::string problem = syntax_problem(text); !problem.empty()) throw Error("parse " + file + ": " + problem);
  return Json::parse(text);
}

Value parse_file_value(std::string_view text, const std::string& file) {
  if (std::string problem = syntax_problem(text); !problem.empty()) throw Error("parse " + file + ": " + problem);
  return Value::parse(text);
}

Value parse_json_value(std::string_view text) {
  // There is no file to name, so the message starts directly with the position.
  if (std::string problem = syntax_problem(text); !problem.empty()) throw Error(problem);
  return Value::parse(text);
}

// Recurses through lists and objects, leaving strings unquoted at every level, so the result
// cannot in general be parsed back. {"b":[1,true],"a":null} becomes map[a:<nil> b:[1 true]].
std::string value_text(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return v.get<std::string>();
    case Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      // Integers take the float path too, so 1234567 becomes 1.234567e+06.
      return float_text(v.get<double>());
    case Value::value_t::array: {
      std::vector<std::string> items;
      for (const auto& e : v) items.push_back(value_text(e));
      return "[" + join(items, " ") + "]";
    }
    case Value::value_t::object: {
      std::vector<std::string> items;
      for (auto it = v.begin(); it != v.end(); ++it) items.push_back(it.key() + ":" + value_text(it.value()));
      return "map[" + join(items, " ") + "]";
    }
    default:
      return "<nil>";
  }
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits and their decimal exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exp10 = std::stoi(sci.substr(e + 1));
  // The decimal exponent decides the notation: 123456 has 5 and stays plain, 1000000 has 6 and
  // becomes 1e+06. Unlike format_float, the exponent is padded to at least two digits.
  if (d != 0 && (exp10 < -4 || exp10 >= 6)) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + format("e%c%02d", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
  }
  if (d == 0) return sign + "0";
  const int point = exp10 + 1;  // digits before the decimal point
  // As in format_float, point places the decimal point. Exponents here run from -4 to 5, so at
  // most three zeros follow "0.".
  if (point <= 0) return sign + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  if (static_cast<size_t>(point) >= digits.size()) {
    return sign + digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  }
  return sign + digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
}

}  // namespace velmor::util
