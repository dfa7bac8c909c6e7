#pragma once

#include <string>

#include "util/context.hpp"

namespace velmor::transport {

// What the resolver says about a name that the transfer could not resolve.
struct Lookup {
  bool not_found = false;
  std::string text;
};

// Asks the system resolver once more whether `host` exists, after the HTTP
// library failed to resolve it; `fallback` is the text when the resolver
// cannot tell (no name, no answer in time, or a cancelled run).
Lookup recheck_name(const util::Context& ctx, const std::string& host, const std::string& fallback);

}  // namespace velmor::transport
