#pragma once

#include <exception>

#include "util/context.hpp"
#include "util/duration.hpp"

namespace velmor::transport {

// The wait before retry number n (1-based): 1 s doubled per attempt up to
// 10 s (1, 2, 4, 8, 10, 10, ...), within +-20% jitter drawn from the
// context's jitter source. n below 1 counts as 1.
util::Duration backoff(int n, const util::Context& ctx);

// The polling schedule: the same as backoff.
util::Duration poll_delay(int n, const util::Context& ctx);

// d moved by an amount in [-20%, +20%) of d, uniform over `draw` in [0, 1).
util::Duration jitter(util::Duration d, double draw);

// Whether a failure other than a service answer is worth another attempt:
// a deadline expiry, or a network failure the HTTP client reports as
// retryable (not a name that does not exist), also when found among the
// causes (a token provider's error). Never once `ctx` is cancelled.
bool is_retryable(const std::exception& e, const util::Context& ctx);

}  // namespace velmor::transport
