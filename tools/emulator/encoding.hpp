#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::emulator {

using Clock = std::chrono::system_clock;

std::string to_hex(std::string_view bytes);
std::string sha256(std::string_view data);  // raw digest
std::string md5_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw digest
std::string base64url(std::string_view data);  // without padding
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64(std::string_view data);
std::optional<std::string> base64_decode(std::string_view text);
bool constant_time_equal(std::string_view a, std::string_view b);
// Form encoding of one query component (space as %20, unreserved kept).
std::string url_encode(std::string_view text);
// Splits an application/x-www-form-urlencoded text into decoded pairs.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);

std::string rfc3339(Clock::time_point t);  // UTC, whole seconds, "Z"
int64_t unix_seconds(Clock::time_point t);
Clock::time_point from_unix_seconds(int64_t s);

std::string to_lower(std::string_view s);
bool contains_ci(std::string_view text, std::string_view needle);
bool starts_with(std::string_view s, std::string_view prefix);

}  // namespace velmor::emulator
