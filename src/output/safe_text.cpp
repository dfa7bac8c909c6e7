#include "output/safe_text.hpp"

#include "util/strings.hpp"

namespace velmor::output {

namespace {

bool is_bidi_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

// Not controls, yet they reorder, break or hide what the reader sees: the
// directional marks, the line and paragraph separators, the zero-width
// space and the byte order mark.
bool is_invisible_mark(char32_t c) {
  return c == 0x200B || c == 0x200E || c == 0x200F || c == 0x061C || c == 0x2028 || c == 0x2029 || c == 0xFEFF;
}

}  // namespace

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte >= 0x20 && byte < 0x7F) || byte == '\n' || byte == '\t') {
      out += text[i++];
      continue;
    }
    char32_t c = 0;
    const size_t len = byte < 0x80 ? 1 : util::utf8_decode(text, i, c);
    if (byte < 0x80 || len == 0) {
      out += util::format("\\x%02x", static_cast<unsigned>(byte));
      ++i;
      continue;
    }
    if ((c >= 0x80 && c < 0xA0) || is_bidi_control(c) || is_invisible_mark(c)) {
      out += util::format("\\u%04x", static_cast<unsigned>(c));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace velmor::output
