#include "ledger/search.hpp"

#include <string.h>

#include <algorithm>

#include "util/strings.hpp"

namespace velmor::ledger {

namespace {

// Whether the text has one JSON string form only, but for escapes the
// writer never makes: valid UTF-8 without the characters that a writer may
// leave bare or escape as it likes.
bool one_spelling(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t n = util::utf8_decode(text, i, cp);
    if (n == 0) return false;
    if (cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029 || cp == 0xFFFD) return false;
    i += n;
  }
  return true;
}

int lower_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Whether "\u" and these four characters is an escape the writer makes:
// control characters without a short escape, "<", ">", "&", U+2028, U+2029,
// and U+FFFD for a byte that is not UTF-8. Only texts holding that very
// character can contain it, and then their own form holds it too.
bool written_escape(std::string_view hex) {
  int32_t cp = 0;
  for (char c : hex) {
    const int h = lower_hex(c);
    if (h < 0) return false;
    cp = cp * 16 + h;
  }
  if (cp < 0x20) return cp != '\b' && cp != '\t' && cp != '\n' && cp != '\f' && cp != '\r';
  return cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029 || cp == 0xFFFD;
}

}  // namespace

void LineSearch::add(std::string_view text) {
  if (!one_spelling(text)) {
    all_ = true;
    return;
  }
  std::string needle;
  util::append_quoted(needle, text, util::QuoteStyle::kJson);
  if (std::find(needles_.begin(), needles_.end(), needle) == needles_.end()) needles_.push_back(std::move(needle));
}

bool LineSearch::within(const LineSearch& other) const {
  if (other.all_) return true;
  if (all_) return false;
  return std::all_of(needles_.begin(), needles_.end(), [&](const std::string& n) {
    return std::find(other.needles_.begin(), other.needles_.end(), n) != other.needles_.end();
  });
}

size_t LineSearch::line_start(std::string_view block, size_t at) {
  const void* nl = ::memrchr(block.data(), '\n', at);
  return nl ? static_cast<size_t>(static_cast<const char*>(nl) - block.data()) + 1 : 0;
}

size_t LineSearch::line_end(std::string_view block, size_t at) {
  const void* nl = ::memchr(block.data() + at, '\n', block.size() - at);
  return nl ? static_cast<size_t>(static_cast<const char*>(nl) - block.data()) : block.size();
}

LineSearch::Hits::Hits(const LineSearch& search, std::string_view block)
    : search_(search), block_(block), texts_(search.needles_.size()) {
  for (size_t i = 0; i < texts_.size(); ++i) texts_[i] = find_text(i, 0);
  escape_ = next_escape(0);
}

size_t LineSearch::Hits::find_text(size_t i, size_t from) const {
  const std::string& needle = search_.needles_[i];
  const void* hit = ::memmem(block_.data() + from, block_.size() - from, needle.data(), needle.size());
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - block_.data()) : std::string_view::npos;
}

size_t LineSearch::Hits::next(size_t from) {
  // Each kind of hit is looked for again only once the lines passed lie
  // beyond its last one.
  size_t first = std::string_view::npos;
  for (size_t i = 0; i < texts_.size(); ++i) {
    if (texts_[i] != std::string_view::npos && texts_[i] < from) texts_[i] = find_text(i, from);
    first = std::min(first, texts_[i]);
  }
  if (escape_ != std::string_view::npos && escape_ < from) escape_ = next_escape(from);
  return std::min(first, escape_);
}

size_t LineSearch::Hits::next_escape(size_t from) const {
  const char* data = block_.data();
  const size_t size = block_.size();
  for (size_t at = from; at < size;) {
    const void* found = ::memchr(data + at, '\\', size - at);
    if (!found) break;
    const size_t slash = static_cast<size_t>(static_cast<const char*>(found) - data);
    if (slash + 1 == size) return slash;
    const char c = data[slash + 1];
    if (c == '/') return slash;
    if (c == 'u') {
      if (slash + 6 > size || !written_escape(block_.substr(slash + 2, 4))) return slash;
      at = slash + 6;
    } else {
      // The escaped character, a backslash included, stands for itself.
      at = slash + 2;
    }
  }
  return std::string_view::npos;
}

}  // namespace velmor::ledger
