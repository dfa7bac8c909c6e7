/*
 * Simulates time for tests and builds contexts and dependency sets on top of it. A wall clock and
 * a monotonic clock sit in one mutex-guarded state, and code under test reads them through
 * closures. Copies of a CountedClock and its closures share that state, so they stay in step and
 * the closures may outlive the object they came from.
 */
#include "support/clock.hpp"

#include <mutex>

#include "cli/app.hpp"
#include "cli/login.hpp"
#include "oauth/flow.hpp"
#include "output/read.hpp"
#include "util/error.hpp"
#include "util/process.hpp"

namespace velmor::testing {

struct CountedClock::State {
  mutable std::mutex mu;
  util::WallTime wall = std::chrono::system_clock::now();
  // Starts far above zero, so time points up to 1000 hours earlier are still positive.
  util::Clock::time_point mono{std::chrono::hours(1000)};
  std::vector<util::Duration> waits;
};

CountedClock::CountedClock() : state_(std::make_shared<State>()) {}

util::WallClock CountedClock::wall() const {
  return [s = state_] {
    std::lock_guard lk(s->mu);
    return s->wall;
  };
}

util::MonotonicClock CountedClock::monotonic() const {
  return [s = state_] {
    std::lock_guard lk(s->mu);
    return s->mono;
  };
}

void CountedClock::advance(util::Duration d) const {
  std::lock_guard lk(state_->mu);
  // Each clock may have its own tick, and chrono refuses an implicit conversion that could lose
  // precision, hence a cast for each.
  state_->wall += std::chrono::duration_cast<util::WallTime::duration>(d);
  state_->mono += std::chrono::duration_cast<util::Clock::duration>(d);
}

util::Sleeper CountedClock::sleeper() const {
  return [clock = *this](const util::Context& ctx, util::Duration d) {
    {
      // The lock must be released before advance(), which takes the same non-recursive mutex.
      // Recording comes before the check, so a 5 s wait on an ended context shows up in waits()
      // while the clocks stay put.
      std::lock_guard lk(clock.state_->mu);
      clock.state_->waits.push_back(d);
    }
    ctx.check();
    clock.advance(d);
  };
}

util::Context CountedClock::context(std::shared_ptr<util::CancelSource> source) const {
  return util::Context(std::move(source)).with_clock(monotonic(), no_jitter());
}

util::Clock::time_point CountedClock::mono_now() const { return monotonic()(); }

std::vector<util::Duration> CountedClock::waits() const {
  std::lock_guard lk(state_->mu);
  return state_->waits;
}

util::MonotonicClock ticking_clock(util::Duration step) {
  // A mutex can be neither copied nor moved, so the pair is built empty and its time set
  // afterwards.
  auto state = std::make_shared<std::pair<std::mutex, util::Clock::time_point>>();
  state->second = util::Clock::time_point(std::chrono::hours(1000));
  return [state, step] {
    std::lock_guard lk(state->first);
    // The step is added before returning: with a step of 1 s the third read gives 1000 h and 3 s.
    return state->second += std::chrono::duration_cast<util::Clock::duration>(step);
  };
}

util::JitterSource no_jitter() {
  return [] { return 0.5; };
}

util::Context real_clock_context(std::shared_ptr<util::CancelSource> source) {
  return util::Context(std::move(source)).with_clock(util::real_monotonic_clock(), no_jitter());
}

cli::Deps counted_deps(const CountedClock& clock, std::map<std::string, std::string, std::less<>> env) {
  cli::Deps d;
  d.env = util::fixed_env(std::move(env));
  d.now = clock.wall();
  d.monotonic = clock.monotonic();
  d.jitter = no_jitter();
  d.sleep = clock.sleeper();
  d.http = [](util::Duration timeout, const transport::ProxyEnvironment& proxies, const transport::TrustStore& trust) {
    return std::make_shared<transport::HttpClient>(timeout, transport::ConnectionPool::process(), proxies, trust);
  };
  d.spawner = util::system_spawner(util::real_monotonic_clock());
  d.open_browser = [](const std::string&) { throw util::Error("launch browser: no browser in tests"); };
  d.input = output::text_input("");
  d.google_flow = cli::new_google_flow;
  d.interactive = cli::is_interactive;
  return d;
}

}  // namespace velmor::testing
