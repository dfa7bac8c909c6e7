#include "transport/redact.hpp"

#include <re2/re2.h>

#include <cstdint>

namespace velmor::transport {

namespace {

// Secret-like names; earlier alternatives win (leftmost-first).
constexpr const char* kNames =
    "pass[-_. ]?word|passwd|pwd|secret[-_. ]?key|client[-_. ]?secret|secret|access[-_. ]?token|"
    "refresh[-_. ]?token|token|authorization|api[-_. ]?key|id[-_. ]?token|code[-_. ]?verifier|upload[-_. ]?url|"
    "x[-_. ]?amz[-_. ]?signature|x[-_. ]?amz[-_. ]?credential";

struct Rule {
  RE2 re;
  const char* rewrite;
};

RE2::Options options() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(64 << 20);  // keeps the DFA fast on bodies of several MiB
  return o;
}

const Rule* rules() {
  static const Rule kRules[] = {
      {RE2(R"re((?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]+)re", options()), R"re(\1 [REDACTED])re"},
      {RE2(std::string(R"re((?i)"()re") + kNames + R"re()"\s*:\s*"[^"]*")re", options()),
       R"re("\1":"[REDACTED]")re"},
      {RE2(std::string(R"re((?i)\b()re") + kNames + R"re()\s*[:=]\s*[^\s&;,"']+)re", options()),
       R"re(\1=[REDACTED])re"},
  };
  return kRules;
}

}  // namespace

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Reject overlong forms, surrogates and code points above U+10FFFF.
      uint32_t cp = len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
      ok = !((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
             (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string redact_secrets(std::string_view text) {
  // Invalid bytes become U+FFFD first, so the patterns see each as one
  // character and a value that holds one is scrubbed in full.
  std::string out = to_valid_utf8(text);
  for (int i = 0; i < 3; ++i) {
    const Rule& r = rules()[i];
    RE2::GlobalReplace(&out, r.re, r.rewrite);
  }
  return out;
}

}  // namespace velmor::transport
