#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::util {

// A moment in whole seconds since 1970 (UTC). Sixty-four bits of seconds
// hold any four-digit year; the system clock's nanoseconds end in 2262.
using UnixTime = std::chrono::sys_seconds;

// An RFC 3339 time: "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z"
// or an offset "+HH:MM" / "-HH:MM" ("t" and "z" also accepted). The fraction
// is dropped; a leap second (":60") counts as the next second. Nothing when
// the text is not such a time or names a day that does not exist.
std::optional<UnixTime> parse_rfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ", in UTC with whole seconds.
std::string format_rfc3339_utc(UnixTime t);
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t);

// The same with the fraction of a second kept to the nanosecond, for stamps
// that must compare exactly; nothing also for a time the clock cannot hold.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339_exact(std::string_view text);
// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" in UTC, the fraction without trailing
// zeros (none for whole seconds).
std::string format_rfc3339_exact(std::chrono::system_clock::time_point t);

}  // namespace velmor::util
