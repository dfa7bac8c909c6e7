#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace velmor::util {

// Reads one environment variable; "" when unset. The process environment is
// read only through one of these, handed out by the run's App.
using Env = std::function<std::string(std::string_view name)>;

// The real process environment.
Env process_env();
// A fixed set of variables (tests).
Env fixed_env(std::map<std::string, std::string, std::less<>> vars);

// The wall clock (expiry times, cache freshness, ledger stamps).
using WallTime = std::chrono::system_clock::time_point;
using WallClock = std::function<WallTime()>;
WallClock system_wall_clock();

}  // namespace velmor::util
