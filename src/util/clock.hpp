#pragma once

#include <chrono>
#include <functional>

namespace velmor::util {

// Deadlines, idle limits and time limits are measured on a monotonic clock,
// which the run's context carries (see Context); the real one is the only
// reader of the system's steady clock.
using Clock = std::chrono::steady_clock;
using MonotonicClock = std::function<Clock::time_point()>;
MonotonicClock real_monotonic_clock();

// A uniform draw from [0, 1): the spread of retry and polling waits, so that
// many runs that failed together do not come back together.
using JitterSource = std::function<double()>;
JitterSource real_jitter_source();

}  // namespace velmor::util
