/*
 * Computes retry waits and decides which failures deserve another attempt.
 */
#include "transport/retry.hpp"

#include <algorithm>
#include <cmath>

#include "transport/errors.hpp"

namespace velmor::transport {

util::Duration jitter(util::Duration d, double draw) {
  const int64_t j = d.count() * 20 / 100;
  // Below 5 ticks j is 0, and clamp would get a low bound above its high one.
  if (j <= 0) return d;
  // For 1000 ticks j is 200: draw 0 gives -200, draw 0.5 gives 0.
  const auto offset = static_cast<int64_t>(std::floor(draw * static_cast<double>(2 * j))) - j;
  return d + util::Duration(std::clamp<int64_t>(offset, -j, j - 1));
}

util::Duration backoff(int n, const util::Context& ctx) {
  using std::chrono::seconds;
  if (n < 1) n = 1;
  util::Duration d = seconds(1);
  // Stopping at the cap keeps a large n from overflowing d.
  for (int i = 1; i < n && d < seconds(10); ++i) d *= 2;
  if (d > seconds(10)) d = seconds(10);
  return jitter(d, ctx.jitter());
}

util::Duration poll_delay(int n, const util::Context& ctx) { return backoff(n, ctx); }

bool is_retryable(const std::exception& e, const util::Context& ctx) {
  if (ctx.cancelled()) return false;
  // Cancellation outranks a retryable cause in the same chain.
  if (util::find_in_chain<util::Cancelled>(e)) return false;
  if (auto* net = util::find_in_chain<NetworkError>(e)) return net->retryable();
  return util::find_in_chain<util::DeadlineExceeded>(e) != nullptr;
}

}  // namespace velmor::transport
