/*
 * Converts between duration text and a signed count of nanoseconds. Parsing sets the sign aside,
 * adds up number-and-unit terms as an unsigned magnitude and applies the sign last; formatting
 * likewise splits off the sign and then divides the magnitude. Range checks at each parsing step
 * keep the sum within int64_t, so oversized input ends in an Error.
 */
#include "util/duration.hpp"

#include <cstdint>
#include <limits>

#include "util/error.hpp"
#include "util/strings.hpp"

namespace velmor::util {

namespace {

struct Unit {
  std::string_view name;
  uint64_t ns;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000ULL},
    {"m", 60ULL * 1000000000ULL},
    {"h", 3600ULL * 1000000000ULL},
};

[[noreturn]] void invalid(std::string_view orig) {
  throw Error("time: invalid duration " + quote(orig));
}

}  // namespace

Duration parse_duration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) invalid(orig);
  const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) invalid(orig);
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying, as unsigned arithmetic would wrap silently; the flag stays set
      // while the remaining digits are consumed.
      if (whole > (max - static_cast<uint64_t>(s[i] - '0')) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    bool pre = i > 0;
    uint64_t frac = 0, scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits past the eighteenth are read but dropped, which keeps frac and scale within 64
        // bits.
        if (scale < 1000000000000000000ULL) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > start;
    }
    if (overflow || (!pre && !post)) invalid(orig);
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) throw Error("time: missing unit in duration " + quote(orig));
    // The name runs to the next digit or dot, so "1h30m" yields "h" first, and "ms" is compared
    // whole, not as "m".
    std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& cand : kUnits) {
      if (cand.name == unit_name) unit = &cand;
    }
    if (!unit) throw Error("time: unknown unit " + quote(unit_name) + " in duration " + quote(orig));
    if (whole > max / unit->ns) invalid(orig);
    uint64_t v = whole * unit->ns;
    if (frac > 0) {
      // For "1.5m", frac is 5 and scale 10: 5 * 60e9 / 10 adds 30e9 to the 60e9 of the whole part.
      v += static_cast<uint64_t>(static_cast<long double>(frac) * static_cast<long double>(unit->ns) /
                                 static_cast<long double>(scale));
      if (v > max) invalid(orig);
    }
    // Both operands are at most the int64_t maximum, so this sum cannot wrap before the check.
    total += v;
    if (total > max) invalid(orig);
  }
  auto n = static_cast<int64_t>(total);
  return Duration(neg ? -n : n);
}

std::string format_duration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Adding 1 before negating avoids overflow for the smallest int64_t, whose magnitude has no
  // signed counterpart.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  auto frac_digits = [](uint64_t v, int digits) {
    // v holds `digits` decimal places; trailing zeros are dropped.
    std::string s(static_cast<size_t>(digits), '0');
    // Filled from the right, so leading zeros survive: 50 with three digits becomes "050", then
    // ".05".
    for (int k = digits - 1; k >= 0; --k) {
      s[static_cast<size_t>(k)] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    while (!s.empty() && s.back() == '0') s.pop_back();
    return s.empty() ? s : "." + s;
  };
  if (u < 1000000000ULL) {
    const char* unit;
    int digits;
    if (u < 1000) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000) {
      unit = "\xC2\xB5s";
      digits = 3;
    } else {
      unit = "ms";
      digits = 6;
    }
    uint64_t div = digits == 3 ? 1000 : 1000000;
    out = std::to_string(u / div) + frac_digits(u % div, digits) + unit;
    return (neg ? "-" : "") + out;
  }
  uint64_t secs = u / 1000000000ULL;
  uint64_t nanos = u % 1000000000ULL;
  uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  if (h > 0) out += std::to_string(h) + "h";
  // Zero minutes are still written after hours: 3605 s gives "1h0m5s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s) + frac_digits(nanos, 9) + "s";
  return (neg ? "-" : "") + out;
}

}  // namespace velmor::util
