#pragma once

#include <exception>

#include "util/context.hpp"
#include "util/duration.hpp"

namespace velmor::transport {

// The wait before retry number n (1-based): 1 s doubled per attempt up to
// 10 s (1, 2, 4, 8, 10, 10, ...), within +-20% jitter. n below 1 counts as 1.
util::Duration backoff(int n);

// The polling schedule: the same as backoff.
util::Duration poll_delay(int n);

// d moved by a uniform random amount in [-20%, +20%) of d.
util::Duration jitter(util::Duration d);

// Whether a failure other than a service answer is worth another attempt:
// a deadline expiry, or a network failure the HTTP client reports as
// retryable (not a name that does not exist), also when found among the
// causes (a token provider's error). Never once `ctx` is cancelled.
bool is_retryable(const std::exception& e, const util::Context& ctx);

}  // namespace velmor::transport
