#include "transport/retry.hpp"

#include <mutex>
#include <random>

#include "transport/errors.hpp"

namespace velmor::transport {

namespace {

std::mutex g_rng_mu;

std::mt19937_64& rng() {
  static std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

}  // namespace

util::Duration jitter(util::Duration d) {
  int64_t j = d.count() * 20 / 100;
  if (j <= 0) return d;
  std::uniform_int_distribution<int64_t> dist(-j, j - 1);
  std::lock_guard lk(g_rng_mu);
  return d + util::Duration(dist(rng()));
}

util::Duration backoff(int n) {
  using std::chrono::seconds;
  if (n < 1) n = 1;
  util::Duration d = seconds(1);
  for (int i = 1; i < n && d < seconds(10); ++i) d *= 2;
  if (d > seconds(10)) d = seconds(10);
  return jitter(d);
}

util::Duration poll_delay(int n) { return backoff(n); }

bool is_retryable(const std::exception& e, const util::Context& ctx) {
  if (ctx.cancelled()) return false;
  if (util::find_in_chain<util::Cancelled>(e)) return false;
  if (auto* net = util::find_in_chain<NetworkError>(e)) return net->retryable();
  return util::find_in_chain<util::DeadlineExceeded>(e) != nullptr;
}

}  // namespace velmor::transport
