/*
 * Text helpers: printf-style formatting, trimming, ASCII case folding, joining, UTF-8 decoding,
 * and the escaping that puts a text in double quotes. utf8_decode alone judges what is valid UTF-8
 * here; to_valid_utf8 and append_quoted walk a text with it and step on by one byte wherever it
 * returns 0, so they make progress on broken input. Letter and blank tests compare bytes directly,
 * so the locale plays no part in them. No function keeps state between calls.
 */
#include "util/strings.hpp"

#include <cstdarg>
#include <cstdlib>

namespace velmor::util {

namespace detail {
std::string vformat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The first vsnprintf only measures and uses up `ap`, so the second needs its own copy of the
  // arguments.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  // A negative count is a formatting error; it gives an empty string, as does empty output.
  if (n > 0) {
    // One byte more than the text, because vsnprintf also writes a closing NUL; the last resize
    // drops it.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}
}  // namespace detail

std::string_view trim_view(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

std::string cut_with_ellipsis(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // s[cut] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut would
  // split a character: "aé" (61 C3 A9) cut at 2 moves back to 1 and gives "a…".
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  // The ellipsis takes three bytes that do not count towards max_bytes.
  return std::string(s.substr(0, cut)) + "\xE2\x80\xA6";
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a longer suffix the subtraction would wrap and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The lead byte gives the length and the top bits, and each continuation byte adds six more: E2 82
// AC gives 2, then 0x82, then 0x20AC. `i` must be inside `s`. When the result is 0, `cp` may hold
// a half-built value.
size_t utf8_decode(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    cp = b & 0x1F;
    len = 2;
  } else if ((b & 0xF0) == 0xE0) {
    cp = b & 0x0F;
    len = 3;
  } else if ((b & 0xF8) == 0xF0) {
    cp = b & 0x07;
    len = 4;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static const char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses a character written longer than it needs to be (C0 AF would be 0x2F, under the 0x80
  // that two bytes start at), surrogates, and values past the end of Unicode.
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = utf8_decode(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so E2 82 followed by "A" becomes two replacement characters and
      // the "A" is kept.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// Printable ASCII that both quoting styles keep as it is.
constexpr bool is_plain_in_quotes(unsigned char b) {
  // A byte refused here is not always escaped: it only goes to the slower path, where the style
  // decides. kJson keeps 0x7F, and kGo keeps "<", ">" and "&".
  return b >= 0x20 && b < 0x7F && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

}  // namespace

void append_quoted(std::string& out, std::string_view s, QuoteStyle style) {
  static const char* hex = "0123456789abcdef";
  const bool go = style == QuoteStyle::kGo;
  auto hex_escape = [&out](const char* lead, char32_t v, int digits) {
    out += lead;
    // Highest digit first: four digits of 0x2028 use shifts 12, 8, 4 and 0.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(v >> shift) & 15];
  };
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Most text needs no escape at all: copy it in runs.
    size_t plain = i;
    while (plain < s.size() && is_plain_in_quotes(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      if (i == s.size()) break;
    }
    char32_t cp = 0;
    const size_t n = utf8_decode(s, i, cp);
    if (n == 0) {
      if (go) {
        hex_escape("\\x", static_cast<unsigned char>(s[i]), 2);
      } else {
        out += "\\ufffd";
      }
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (go && (cp == '\a' || cp == '\v')) {
          out += cp == '\a' ? "\\a" : "\\v";
        } else if (cp < 0x20 || (go && cp == 0x7F)) {
          hex_escape(go ? "\\x" : "\\u00", cp, 2);
        } else if (!go && (cp == '<' || cp == '>' || cp == '&')) {
          hex_escape("\\u00", cp, 2);
        } else if (cp == 0x2028 || cp == 0x2029 ||
                   (go && ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0xFEFF))) {
          hex_escape("\\u", cp, 4);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  append_quoted(out, s, QuoteStyle::kGo);
  return out;
}

std::string hex_lower(const unsigned char* data, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += hex[data[i] >> 4];
    out += hex[data[i] & 15];
  }
  return out;
}

bool is_truthy(std::string_view value) {
  auto v = to_lower(trim(value));
  // " Off " counts as false, but "00" is true: the words are compared, not a number.
  return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

}  // namespace velmor::util
