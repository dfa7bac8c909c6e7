#pragma once

#include <atomic>
#include <memory>

#include "util/context.hpp"

namespace velmor::util {

// What the interrupts of one process mean to its run. signal() is
// async-signal-safe: it touches only atomics and cancel sources that live as
// long as this object, which main keeps for the life of the process.
//
// A run ends at the first interrupt (its context is cancelled) and aborts at
// the second: only the abort cuts off work that must otherwise finish, such
// as a submit already sent (Context::shielded). A graceful run hears the
// first as "start nothing new" (stop) and the second as both the end and the
// abort.
class Interrupts {
 public:
  Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  void signal() noexcept;
  void set_graceful(bool on) noexcept { graceful_.store(on); }
  // From now on the next interrupt aborts (a server whose input ended is
  // already winding down: another signal means "stop now").
  void next_aborts() noexcept;

  // The run's context: cancelled by the run's interrupt, aborted by the last.
  Context context() const { return Context(run_, abort_); }
  bool stop_requested() const { return stop_->cancelled(); }

 private:
  std::shared_ptr<CancelSource> run_ = std::make_shared<CancelSource>();
  std::shared_ptr<CancelSource> abort_ = std::make_shared<CancelSource>();
  std::shared_ptr<CancelSource> stop_ = std::make_shared<CancelSource>();
  std::atomic<int> count_{0};
  std::atomic<bool> graceful_{false};
};

}  // namespace velmor::util
