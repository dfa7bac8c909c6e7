// Durations as typed on the command line: whatever parses prints in a form
// that parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/duration.hpp"
#include "util/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  velmor::util::Duration d;
  try {
    d = velmor::util::parse_duration(text);
  } catch (const velmor::util::Error&) {
    return 0;
  }
  const std::string shown = velmor::util::format_duration(d);
  if (velmor::util::parse_duration(shown) != d) std::abort();
  return 0;
}
