// The system proxy tool's output and the proxy values derived from it: read
// without failing, and a shown proxy never carries its user information.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "netenv/proxy.hpp"
#include "transport/proxy_env.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto sp = velmor::netenv::parse_scutil(text);
  const auto vars = velmor::netenv::derive_variables(sp);
  const auto sel = velmor::netenv::select(true, {}, sp);
  (void)sel;
  const auto env = velmor::transport::ProxyEnvironment::from_map(vars);
  (void)velmor::transport::proxy_for(env, "https", "api.velmor.ai", 443);
  (void)velmor::transport::proxy_for(env, "http", "10.1.2.3", 80);

  // The same text as a proxy variable's value: user information that reads
  // as such is never shown.
  const std::string value(text);
  std::string shown = velmor::netenv::display_form(value);
  for (size_t at; (at = shown.find("redacted")) != std::string::npos;) shown.erase(at, 8);
  const size_t sep = value.find("://");
  const std::string rest = value.substr(sep == std::string::npos ? 0 : sep + 3);
  const size_t at = rest.rfind('@');
  if (at != std::string::npos && at > 0 && rest.find_first_of("/?#") == std::string::npos) {
    if (shown.find(rest.substr(0, at) + "@") != std::string::npos) std::abort();
  }
  return 0;
}
