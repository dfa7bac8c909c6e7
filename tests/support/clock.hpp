#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/context.hpp"
#include "util/duration.hpp"
#include "util/env.hpp"

namespace velmor::cli {
struct Deps;
}

namespace velmor::testing {

// The clocks of a test run, standing still but for what moves them: the
// waits of sleeper() (each one recorded) and advance(). The wall clock and
// the monotonic clock move together; any thread may read or move them.
class CountedClock {
 public:
  CountedClock();

  util::WallClock wall() const;
  util::MonotonicClock monotonic() const;
  // Records each wait and moves the clocks on by its length instead of
  // waiting; a context that has ended stops it as it stops a real wait.
  util::Sleeper sleeper() const;
  // A context on the monotonic clock, without spread in its waits.
  util::Context context(std::shared_ptr<util::CancelSource> source = nullptr) const;

  void advance(util::Duration d) const;
  util::Clock::time_point mono_now() const;
  std::vector<util::Duration> waits() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A monotonic clock that moves on by `step` each time it is read: a wait
// that polls the clock ends after a known number of reads, with no real
// time passing.
util::MonotonicClock ticking_clock(util::Duration step);

// A draw in the middle: every retry and polling wait is its nominal length.
util::JitterSource no_jitter();

// A context on the real monotonic clock, for exchanges with a local server
// whose sockets run in real time anyway; no test waits on it for a limit.
util::Context real_clock_context(std::shared_ptr<util::CancelSource> source = nullptr);

// A run's dependencies where nothing reaches this machine unless the test
// asks for it: only the variables given, the counted clocks and sleeper,
// no spread in waits, empty standard input and no browser. HTTP clients are
// real (tests talk to local servers) and so are the programs started for
// the proxy settings, on the real clock they run in.
cli::Deps counted_deps(const CountedClock& clock, std::map<std::string, std::string, std::less<>> env = {});

}  // namespace velmor::testing
