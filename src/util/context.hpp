#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "util/clock.hpp"
#include "util/error.hpp"

namespace velmor::util {

// The run was cancelled (interrupt or termination signal).
class Cancelled : public ErrorBase<Cancelled> {
 public:
  Cancelled() : ErrorBase("context canceled") {}
};

// A deadline of the context passed.
class DeadlineExceeded : public ErrorBase<DeadlineExceeded> {
 public:
  DeadlineExceeded() : ErrorBase("context deadline exceeded") {}
};

// Cancellation shared by every context derived from one source. cancel() is
// async-signal-safe: it flips an atomic and writes one byte to a pipe whose
// read end wakes poll()-based waits.
class CancelSource {
 public:
  CancelSource();
  ~CancelSource();
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;

  void cancel() noexcept;
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  int wake_fd() const noexcept { return pipe_[0]; }

 private:
  std::atomic<bool> cancelled_{false};
  int pipe_[2] = {-1, -1};
};

// A cheap, copyable view of a run's cancellation, an optional deadline and
// the clock that deadline is measured on.
class Context {
 public:
  // Never cancelled, no deadline and no clock: reading the time of such a
  // context is a programming error (std::logic_error), never a quiet
  // fallback to the real clock.
  Context() = default;
  // `abort`, when given, ends even the work that is shielded from `source`
  // (see shielded()).
  explicit Context(std::shared_ptr<CancelSource> source, std::shared_ptr<CancelSource> abort = nullptr)
      : source_(std::move(source)), abort_(std::move(abort)) {}

  // The same context measuring time on `clock` and drawing the spread of its
  // waits from `jitter`; set before any deadline, which the clock measures.
  Context with_clock(MonotonicClock clock, JitterSource jitter) const;

  // The context of work that must not be cut short by a first cancel or
  // by the run's deadline, such as a submit already on its way: the same
  // clock, no deadline, cancelled only by the abort (never, without one).
  Context shielded() const;
  // The same context cancelled by `source` instead of this one's, with the
  // same clock, deadline and abort: one piece of work among many that can
  // be cancelled on its own.
  Context with_source(std::shared_ptr<CancelSource> source) const;
  bool aborted() const { return abort_ && abort_->cancelled(); }

  // A context that also ends at `deadline` (the earlier deadline wins).
  Context with_deadline(Clock::time_point deadline) const;
  Context with_timeout(Clock::duration timeout) const { return with_deadline(now() + timeout); }

  // The time on the context's clock.
  Clock::time_point now() const;
  const MonotonicClock& clock() const;
  // A uniform draw from [0, 1) of the context's jitter source.
  double jitter() const;

  bool cancelled() const { return source_ && source_->cancelled(); }
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  bool expired() const { return deadline_ && now() >= *deadline_; }
  bool done() const { return cancelled() || expired(); }
  // Throws Cancelled or DeadlineExceeded when done.
  void check() const;
  // Readable once the source is cancelled; -1 for a context without one.
  int wake_fd() const { return source_ ? source_->wake_fd() : -1; }

 private:
  struct Time {
    MonotonicClock clock;
    JitterSource jitter;
  };
  const Time& time() const;

  std::shared_ptr<CancelSource> source_;
  std::shared_ptr<CancelSource> abort_;
  std::shared_ptr<const Time> time_;
  std::optional<Clock::time_point> deadline_;
};

// Waits for d (on the context's clock) or until the context ends, whichever
// is first: the real sleeper. Throws
// Cancelled or DeadlineExceeded when the context ended the wait.
void sleep_ctx(const Context& ctx, Clock::duration d);

// Calls `fn` once, on a thread of its own, when `ctx` is cancelled while
// the object lives (for a notice at the moment of an interrupt, while the
// thread that owns the object is busy elsewhere). Stops and joins on
// destruction; `fn` must not outlive what it uses.
class OnCancel {
 public:
  OnCancel(const Context& ctx, std::function<void()> fn);
  ~OnCancel();
  OnCancel(const OnCancel&) = delete;
  OnCancel& operator=(const OnCancel&) = delete;

 private:
  std::shared_ptr<CancelSource> done_ = std::make_shared<CancelSource>();
  std::thread thread_;
};

// A cancellable wait as above; tests replace it with one that only records.
using Sleeper = std::function<void(const Context&, Clock::duration)>;

}  // namespace velmor::util
