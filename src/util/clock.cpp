/*
 * Builds the real clock and random source as plain callables for a Context to carry.
 */
#include "util/clock.hpp"

#include <memory>
#include <mutex>
#include <random>

namespace velmor::util {

MonotonicClock real_monotonic_clock() {
  return [] { return Clock::now(); };
}

JitterSource real_jitter_source() {
  struct State {
    std::mutex mu;
    std::mt19937_64 gen{std::random_device{}()};
  };
  // Copies of the callable share one generator, so draws take its lock.
  auto state = std::make_shared<State>();
  return [state] {
    std::lock_guard lk(state->mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(state->gen);
  };
}

}  // namespace velmor::util
