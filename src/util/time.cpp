/*
 * Reads and writes RFC 3339 times. parse_rfc3339 checks the whole text by fixed positions and does
 * the calendar arithmetic; parse_rfc3339_exact relies on that check and then reads only the
 * fraction again. Formatting is layered the same way: format_rfc3339_exact puts its fraction into
 * the text that format_rfc3339_utc made.
 */
#include "util/time.hpp"

#include <cstdio>

namespace velmor::util {

namespace {

// The number of `width` digits at text[at], or nothing.
std::optional<int> digits(std::string_view text, size_t at, size_t width) {
  // Callers may ask for positions past the end: a short text gives nothing, so no length check is
  // needed before.
  if (at + width > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = at; i < at + width; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool char_at(std::string_view text, size_t at, char want) { return at < text.size() && text[at] == want; }

}  // namespace

std::optional<UnixTime> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s || !char_at(text, 4, '-') || !char_at(text, 7, '-') ||
      !(char_at(text, 10, 'T') || char_at(text, 10, 't')) || !char_at(text, 13, ':') || !char_at(text, 16, ':')) {
    return std::nullopt;
  }
  size_t i = 19;
  if (char_at(text, i, '.')) {
    size_t start = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // A point must have at least one digit after it.
    if (i == start) return std::nullopt;
  }
  seconds offset{0};
  if (char_at(text, i, 'Z') || char_at(text, i, 'z')) {
    ++i;
  } else if (char_at(text, i, '+') || char_at(text, i, '-')) {
    // `i` is at the sign: in "+05:30" the hours start at i + 1, the colon is at i + 3 and the
    // minutes start at i + 4, six bytes in all.
    auto oh = digits(text, i + 1, 2), om = digits(text, i + 4, 2);
    if (!oh || !om || !char_at(text, i + 3, ':') || *oh > 23 || *om > 59) return std::nullopt;
    offset = hours(*oh) + minutes(*om);
    if (text[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone is refused here. Second 60 passes and is added as a plain
  // duration, so 23:59:60 becomes midnight of the next day.
  if (i != text.size() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  if (!date.ok()) return std::nullopt;
  // The offset is how far local time is ahead of UTC, so it is subtracted: 12:00+05:30 is 06:30
  // UTC.
  return sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) - offset;
}

std::string format_rfc3339_utc(UnixTime t) {
  using namespace std::chrono;
  // floor, not truncation, so that times before 1970 fall in the right day: -1 second is 23:59:59
  // on 1969-12-31.
  const sys_days day_start = floor<days>(t);
  const year_month_day date(day_start);
  const hh_mm_ss clock(t - day_start);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return buf;
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point t) {
  return format_rfc3339_utc(std::chrono::floor<std::chrono::seconds>(t));
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339_exact(std::string_view text) {
  using namespace std::chrono;
  const auto whole = parse_rfc3339(text);
  if (!whole) return std::nullopt;
  // Compared in whole seconds, before the conversion to the clock's finer unit could overflow. The
  // second of margin leaves room for the fraction.
  if (*whole > time_point_cast<seconds>(system_clock::time_point::max()) - seconds(1) ||
      *whole < time_point_cast<seconds>(system_clock::time_point::min()) + seconds(1)) {
    return std::nullopt;
  }
  nanoseconds frac{0};
  if (char_at(text, 19, '.')) {
    int64_t scale = 100000000;
    // The first digit counts 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000. After nine
    // digits scale is 0 and the rest are dropped.
    for (size_t i = 20; i < text.size() && text[i] >= '0' && text[i] <= '9' && scale > 0; ++i, scale /= 10) {
      frac += nanoseconds((text[i] - '0') * scale);
    }
  }
  return time_point_cast<system_clock::duration>(*whole) + duration_cast<system_clock::duration>(frac);
}

std::string format_rfc3339_exact(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(t);
  std::string out = format_rfc3339_utc(whole);
  const auto ns = duration_cast<nanoseconds>(t - whole).count();
  if (ns > 0) {
    char frac[24];
    // Padded to nine digits to keep leading zeros: 5,000,000 ns is "005000000", trimmed to "005".
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(ns));
    std::string digits = frac;
    digits.erase(digits.find_last_not_of('0') + 1);
    // Goes in just before the final "Z".
    out.insert(out.size() - 1, "." + digits);
  }
  return out;
}

}  // namespace velmor::util
