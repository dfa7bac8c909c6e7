// URLs and endpoints: a parsed URL written back parses to the same text, and
// a normalised endpoint normalises to itself (what is saved reads back).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/endpoint.hpp"
#include "util/error.hpp"
#include "util/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = velmor::util::parse_url(text)) {
    const std::string written = u->to_string();
    auto again = velmor::util::parse_url(written);
    if (!again || again->to_string() != written) std::abort();
    (void)u->hostname_with_port();
  }
  std::string once;
  try {
    once = velmor::config::normalize_endpoint(text);
  } catch (const velmor::util::Error&) {
    return 0;
  }
  if (velmor::config::normalize_endpoint(once) != once) std::abort();
  (void)velmor::config::endpoint_slug(once);
  (void)velmor::config::infer_auth_method(once);
  return 0;
}
