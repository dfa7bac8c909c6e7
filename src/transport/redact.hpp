#pragma once

#include <string>
#include <string_view>

namespace velmor::transport {

// The text with credentials scrubbed out: the credential after "Bearer" or
// "Basic", the string value of a JSON member with a secret-like name, and
// the value after such a name followed by ":" or "=". Runs in linear time.
std::string redact_secrets(std::string_view text);

}  // namespace velmor::transport
