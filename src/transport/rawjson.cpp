/*
 * Reads JSON in two ways: parse builds a value, while member and elements only scan for token
 * boundaries and return slices of the caller's text, which must therefore outlive them. The
 * scanners step from token to token with string_end and value_end, which return the position one
 * past the token, or npos when the text runs out. Nesting depth is checked before any of this work
 * starts.
 */
#include "transport/rawjson.hpp"

#include <nlohmann/json.hpp>

namespace velmor::transport::rawjson {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_ws(std::string_view s, size_t i) {
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}

// The end (one past) of the string token that starts at s[i] == '"'.
size_t string_end(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value that starts at s[i].
size_t value_end(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  char c = s[i];
  if (c == '"') return string_end(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char d = s[i];
      if (d == '"') {
        // Strings are jumped over whole, so brackets inside them do not count: {"a":"}"} ends at
        // 9, not at 7. The step back offsets the loop's own increment.
        i = string_end(s, i);
        if (i == std::string_view::npos) return i;
        --i;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  while (i < s.size() && !is_ws(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  return i;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool starts_with_mark(std::string_view s) { return s.substr(0, kByteOrderMark.size()) == kByteOrderMark; }

// Whether the text's arrays and objects nest no deeper than kMaxDepth; one
// pass, nothing built. Malformed text passes here and fails its parse.
bool shallow_enough(std::string_view s) {
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      i = string_end(s, i);
      if (i == std::string_view::npos) return true;
      --i;
    } else if (c == '{' || c == '[') {
      // 512 open levels pass and the 513th is refused.
      if (++depth > kMaxDepth) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

bool readable(std::string_view s) { return !starts_with_mark(s) && shallow_enough(s); }

std::string_view trim(std::string_view s) {
  size_t b = skip_ws(s, 0);
  size_t e = s.size();
  while (e > b && is_ws(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The text of a key token, with escapes resolved when there are any.
std::optional<std::string> key_text(std::string_view token) {
  // string_end found a closing quote, so the token holds at least the two quotes cut off here.
  if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
  auto v = nlohmann::json::parse(token, nullptr, false);
  if (v.is_discarded() || !v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace

std::optional<util::Value> parse(std::string_view text) {
  if (!readable(text)) return std::nullopt;
  // The last argument turns exceptions off; a syntax error comes back as a discarded value.
  auto v = util::Value::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<std::string_view> member(std::string_view object, std::string_view key) {
  std::string_view s = trim(object);
  // A byte order mark is not white space, so trim leaves it in place and the test for "{" refuses
  // it.
  if (s.empty() || s[0] != '{' || !shallow_enough(s)) return std::nullopt;
  std::optional<std::string_view> found;
  size_t i = skip_ws(s, 1);
  if (i < s.size() && s[i] == '}') return std::nullopt;
  while (i < s.size()) {
    // After a comma this also refuses a closing brace, so an object with a trailing comma yields
    // nothing.
    if (s[i] != '"') return std::nullopt;
    size_t kend = string_end(s, i);
    if (kend == std::string_view::npos) return std::nullopt;
    auto k = key_text(s.substr(i, kend - i));
    i = skip_ws(s, kend);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = skip_ws(s, i + 1);
    size_t vend = value_end(s, i);
    if (vend == std::string_view::npos) return std::nullopt;
    // The scan goes on after a match, so the last duplicate wins: {"a":1,"a":2} gives 2 for "a".
    // It also means that damage further along in the object still yields nothing. A key whose
    // escapes cannot be resolved matches no name.
    if (k && *k == key) found = s.substr(i, vend - i);
    i = skip_ws(s, vend);
    if (i < s.size() && s[i] == ',') {
      i = skip_ws(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == '}') return found;
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string_view> elements(std::string_view array) {
  std::string_view s = trim(array);
  std::vector<std::string_view> out;
  if (s.empty() || s[0] != '[' || !shallow_enough(s)) return out;
  size_t i = skip_ws(s, 1);
  if (i < s.size() && s[i] == ']') return out;
  while (i < s.size()) {
    size_t vend = value_end(s, i);
    // Elements already gathered are dropped, so a caller does not mistake a cut-off array for a
    // shorter one.
    if (vend == std::string_view::npos) return {};
    out.push_back(s.substr(i, vend - i));
    i = skip_ws(s, vend);
    if (i < s.size() && s[i] == ',') {
      i = skip_ws(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == ']') return out;
    return {};
  }
  return {};
}

std::optional<std::string> compact(std::string_view text) {
  // accept checks the syntax without building a value. The loop below relies on it: in valid text
  // string_end cannot return npos, so `end - 1` stays in range.
  if (!readable(text) || !nlohmann::json::accept(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (is_ws(c)) continue;
    if (c == '"') {
      size_t end = string_end(text, i);
      // Strings are copied with their white space and escapes untouched; numbers also keep their
      // spelling, so 1.0 stays 1.0.
      out.append(text.substr(i, end - i));
      i = end - 1;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace velmor::transport::rawjson
