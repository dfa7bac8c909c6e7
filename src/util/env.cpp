/*
 * Wraps the environment and the clock in callables, so callers can be given substitutes.
 */
#include "util/env.hpp"

#include <cstdlib>
#include <utility>

namespace velmor::util {

Env process_env() {
  return [](std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  };
}

Env fixed_env(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

WallClock system_wall_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace velmor::util
