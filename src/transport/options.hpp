#pragma once

#include <curl/curl.h>

#include <string>

#include "transport/handle.hpp"
#include "transport/transfer.hpp"
#include "transport/trust.hpp"

namespace velmor::transport {

// Where one hop goes and the limits it runs under.
struct HopSetup {
  const std::string& url;
  const std::string& method;
  const std::string& proxy;  // empty: direct
  const TrustStore& trust;
  long long limit_ms;
  bool ends_at_deadline;  // the limit is the time left until the context's deadline
  CURLSH* share;
  char* errbuf;
};

// Sets up the easy handle for one hop of `t`; the returned list must
// outlive the transfer.
HeaderList configure(CURL* e, const HopSetup& hop, Transfer& t);

}  // namespace velmor::transport
