#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace velmor::util {

using Duration = std::chrono::nanoseconds;

// Durations in the hour-minute-second notation both ways: "300s", "1.5m",
// "1h30m", "-5s", "0" (a bare number other than 0 is refused) in; 45s,
// 1m30s, 10m0s, 1h2m5s, 1.5s, 250ms out. Throws util::Error when invalid.
Duration parse_duration(std::string_view text);
std::string format_duration(Duration d);

}  // namespace velmor::util
