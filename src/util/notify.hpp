#pragma once

#include <functional>
#include <string>

namespace velmor::util {

// Prints one progress line (no line feed in the text). The command layer
// binds it to the output channel's progress output, so --quiet applies.
using Notify = std::function<void(const std::string& line)>;

}  // namespace velmor::util
