#include "transport/redact.hpp"

#include <re2/re2.h>

#include "util/strings.hpp"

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

std::string redact_secrets(std::string_view text) {
  // Invalid bytes become U+FFFD first, so the patterns see each as one
  // character and a value that holds one is scrubbed in full.
  std::string out = util::to_valid_utf8(text);
  for (int i = 0; i < 3; ++i) {
    const Rule& r = rules()[i];
    RE2::GlobalReplace(&out, r.re, r.rewrite);
  }
  return out;
}

}  // namespace velmor::transport
