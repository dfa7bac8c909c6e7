#pragma once

#include <curl/curl.h>

#include "transport/http.hpp"
#include "transport/options.hpp"
#include "transport/poll.hpp"
#include "transport/transfer.hpp"
#include "util/context.hpp"

namespace velmor::transport {

// Fills the response's failure from how the transfer ended: the library's
// code told apart into the kinds of NetFailure, with the words that go with it.
void classify_end(const util::Context& ctx, CURL* e, const LoopEnd& end, const Transfer& t, const HopSetup& hop,
                  HttpResponse& resp);

}  // namespace velmor::transport
