#pragma once

#include <curl/curl.h>

#include <string>

#include "transport/errors.hpp"
#include "transport/transfer.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"

namespace velmor::transport {

// Whole milliseconds, rounded up and at least one, as the library takes its limits.
long long ceil_ms(util::Clock::duration d);

// How the loop over the transfer ended.
struct LoopEnd {
  NetFailure stopped = NetFailure::kNone;  // stopped by the loop itself, before the library finished
  std::string text;
  CURLcode rc = CURLE_OK;  // the library's result when it finished
};

// Drives the attached transfer to its end, watching the context's
// cancellation and deadline and the request's idle limit and speed floor.
LoopEnd drive(CURLM* m, CURL* e, const util::Context& ctx, const Transfer& t);

}  // namespace velmor::transport
