/*
 * Numbers each interrupt with an atomic counter and, from that number and the graceful flag, picks
 * which shared cancel sources to cancel.
 */
#include "util/interrupts.hpp"

namespace velmor::util {

Interrupts::Interrupts() = default;

void Interrupts::signal() noexcept {
  const int n = count_.fetch_add(1) + 1;
  if (graceful_.load()) {
    if (n == 1) return stop_->cancel();
    run_->cancel();
    return abort_->cancel();
  }
  if (n == 1) return run_->cancel();
  abort_->cancel();
}

void Interrupts::next_aborts() noexcept {
  int n = count_.load();
  while (n < 1 && !count_.compare_exchange_weak(n, 1)) {
  }
}

}  // namespace velmor::util
