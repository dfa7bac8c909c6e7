#include "util/json_scan.hpp"

#include <bit>
#include <charconv>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "util/strings.hpp"

namespace velmor::util::scan_detail {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether a byte of w is below n (n at most 128).
constexpr uint64_t has_less(uint64_t w, uint64_t n) { return (w - kOnes * n) & ~w & kHighs; }
constexpr uint64_t has_byte(uint64_t w, unsigned char b) { return has_less(w ^ (kOnes * b), 1); }

// Passes over the bytes a string holds as they are: all but '"', '\\',
// control characters and bytes of multi-byte characters. Sixteen at a time
// where the processor compares that many at once, then eight: the lowest
// flag of a word marks its first special byte exactly (a borrow only runs
// upwards), so the word's bytes are read in memory order.
const char* plain_run(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed comparison: bytes from 0x80 up are negative, so below 0x20 as well.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    const uint64_t special = has_byte(w, '"') | has_byte(w, '\\') | has_less(w, 0x20) | (w & kHighs);
    if (special) return p + std::countr_zero(special) / 8;
    p += 8;
  }
  while (p < end) {
    auto b = static_cast<unsigned char>(*p);
    if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
    ++p;
  }
  return p;
}

// Sets out to the n bytes at data. A string that must grow gets a buffer of
// exactly that size, rather than twice its old one: a fold keeps hundreds
// of thousands of them.
void assign_exact(std::string& out, const char* data, size_t n) {
  if (n <= out.capacity()) {
    out.assign(data, n);
  } else {
    out = std::string(data, n);
  }
}

// The four hex digits at p as a number; -1 when they are not four hex digits.
int32_t hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_digit_value(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool literal(const char*& p, const char* end, std::string_view word) {
  if (static_cast<size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return false;
  p += word.size();
  return true;
}

}  // namespace

bool Cursor::take_null() { return literal(p_, end_, "null"); }

bool Cursor::boolean(bool& out) {
  if (literal(p_, end_, "true")) {
    out = true;
    return true;
  }
  if (literal(p_, end_, "false")) {
    out = false;
    return true;
  }
  return false;
}

bool Cursor::string(std::string& out) {
  if (!take('"')) return false;
  const char* run = p_;
  p_ = plain_run(p_, end_);
  if (p_ < end_ && *p_ == '"') {
    // Most strings hold plain ASCII alone.
    assign_exact(out, run, static_cast<size_t>(p_ - run));
    ++p_;
    return true;
  }
  text_buf_.clear();
  if (!decode_rest(run, text_buf_)) return false;
  assign_exact(out, text_buf_.data(), text_buf_.size());
  return true;
}

bool Cursor::decode_rest(const char* run, std::string& out) {
  // Bytes that stand for themselves (plain ASCII and valid UTF-8) are copied
  // in runs; only escapes and bytes that are not UTF-8 end a run.
  for (;;) {
    p_ = plain_run(p_, end_);
    if (p_ == end_) return false;
    const auto b = static_cast<unsigned char>(*p_);
    if (b >= 0x80) {
      char32_t cp = 0;
      const size_t n = utf8_decode(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0, cp);
      if (n != 0) {
        p_ += n;
        continue;
      }
      out.append(run, static_cast<size_t>(p_ - run));
      append_utf8(out, kReplacement);
      run = ++p_;
      continue;
    }
    out.append(run, static_cast<size_t>(p_ - run));
    if (b == '"') {
      ++p_;
      return true;
    }
    if (b < 0x20) return false;
    // An escape.
    if (end_ - p_ < 2) return false;
    const char e = p_[1];
    p_ += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        int32_t u = hex4(p_, end_);
        if (u < 0) return false;
        p_ += 4;
        char32_t cp = static_cast<char32_t>(u);
        if (cp >= 0xD800 && cp < 0xE000) {
          // A high surrogate takes the low one that follows; anything else
          // in a surrogate's place is not a character.
          int32_t lo = -1;
          if (cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') lo = hex4(p_ + 2, end_);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
            p_ += 6;
          } else {
            cp = kReplacement;
          }
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return false;
    }
    run = p_;
  }
}

bool Cursor::skip_string() {
  if (!take('"')) return false;
  for (;;) {
    p_ = plain_run(p_, end_);
    if (p_ == end_) return false;
    const auto b = static_cast<unsigned char>(*p_);
    if (b == '"') {
      ++p_;
      return true;
    }
    if (b < 0x20) return false;
    if (b >= 0x80) {
      ++p_;
      continue;
    }
    if (end_ - p_ < 2) return false;
    const char e = p_[1];
    p_ += 2;
    if (e == 'u') {
      if (hex4(p_, end_) < 0) return false;
      p_ += 4;
    } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
      return false;
    }
  }
}

bool Cursor::key(std::string_view& out) {
  if (peek() != '"') return false;
  const char* start = p_ + 1;
  const char* stop = plain_run(start, end_);
  if (stop < end_ && *stop == '"') {
    out = std::string_view(start, static_cast<size_t>(stop - start));
    p_ = stop + 1;
  } else {
    if (!string(key_buf_)) return false;
    out = key_buf_;
  }
  skip_space();
  return take(':');
}

bool Cursor::number_span(std::string_view& out, bool& integral) {
  const char* start = p_;
  take('-');
  if (p_ == end_) return false;
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    return false;
  }
  integral = true;
  if (take('.')) {
    integral = false;
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (!take('+')) take('-');
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  out = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool Cursor::integer(int64_t& out) {
  std::string_view text;
  bool integral = false;
  if (!number_span(text, integral) || !integral) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool Cursor::number(double& out) {
  std::string_view text;
  bool integral = false;
  if (!number_span(text, integral)) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool Cursor::skip_value(const char** from) {
  if (from) *from = p_;
  switch (peek()) {
    case '"':
      return skip_string();
    case '{':
    case '[':
      return skip_container(peek());
    case 't':
      return literal(p_, end_, "true");
    case 'f':
      return literal(p_, end_, "false");
    case 'n':
      return literal(p_, end_, "null");
    default: {
      std::string_view text;
      bool integral = false;
      return number_span(text, integral);
    }
  }
}

bool Cursor::skip_container(char open) {
  const char close = open == '{' ? '}' : ']';
  ++p_;
  if (!enter()) return false;
  skip_space();
  if (!take(close)) {
    for (;;) {
      if (open == '{') {
        if (!skip_string()) return false;
        skip_space();
        if (!take(':')) return false;
        skip_space();
      }
      if (!skip_value()) return false;
      skip_space();
      if (take(close)) break;
      if (!take(',')) return false;
      skip_space();
    }
  }
  leave();
  return true;
}

}  // namespace velmor::util::scan_detail
