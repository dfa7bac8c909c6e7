#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::util {

// The SHA-256 of the bytes in lower-case hex: all 32 bytes, or the first
// `bytes` of them. Throws util::Error when the digest cannot be made.
std::string sha256_hex(std::string_view data);
std::string sha256_prefix_hex(std::string_view data, std::size_t bytes);

}  // namespace velmor::util
