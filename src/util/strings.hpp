#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velmor::util {

namespace detail {
std::string vformat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
template <class T>
decltype(auto) fmt_arg(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.c_str();
  } else {
    return v;
  }
}
}  // namespace detail

// printf-style formatting that also takes std::string arguments for %s.
template <class... Args>
std::string format(const char* fmt, const Args&... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return detail::vformat(fmt, detail::fmt_arg(args)...);
#pragma GCC diagnostic pop
}

std::string trim(std::string_view s);
// The same without a copy; the view points into `s`.
std::string_view trim_view(std::string_view s);
// At most `max_bytes` of the text, cut back to the start of a UTF-8
// character, with "…" added when anything was cut.
std::string cut_with_ellipsis(std::string_view s, size_t max_bytes);
// Decodes the UTF-8 sequence at s[i] into cp; returns its length, or 0 when
// the bytes there are not valid UTF-8.
size_t utf8_decode(std::string_view s, size_t i, char32_t& cp);
// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);
std::string to_lower(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// How a text is put in double quotes. kJson: a JSON string that is safe in
// HTML ("<", ">", "&", U+2028 and U+2029 escaped) with invalid bytes as
// U+FFFD. kGo: Go's %q, with non-printable characters escaped and invalid
// bytes as \xNN. Both keep printable Unicode as it is.
enum class QuoteStyle { kJson, kGo };
void append_quoted(std::string& out, std::string_view s, QuoteStyle style);
// The text quoted in the kGo style.
std::string quote(std::string_view s);
std::string hex_lower(const unsigned char* data, size_t n);
// The value of a hexadecimal digit (either case); -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Whether a value counts as "true": anything but empty, 0, no, off, false
// (trimmed, case-insensitive).
bool is_truthy(std::string_view value);

}  // namespace velmor::util
