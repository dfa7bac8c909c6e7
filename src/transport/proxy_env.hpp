#pragma once

#include <map>
#include <string>
#include <string_view>

namespace velmor::transport {

// The conventional proxy variables, read the way the usual environment-based
// proxy selection reads them (upper-case name first, then lower-case).
struct ProxyEnvironment {
  std::string http_proxy;   // HTTP_PROXY / http_proxy
  std::string https_proxy;  // HTTPS_PROXY / https_proxy
  std::string no_proxy;     // NO_PROXY / no_proxy
  bool cgi = false;         // REQUEST_METHOD is set: HTTP_PROXY may come from a request header

  static ProxyEnvironment from_map(const std::map<std::string, std::string>& env);
};

// The proxy URL for a request to scheme://host:port, empty for a direct
// connection. https URLs use the https proxy, http URLs the http proxy;
// loopback hosts and hosts matched by the no-proxy list go direct. A proxy
// given without a scheme is taken as http://, and characters of its user
// information that would end it early are percent-escaped. `host` is lower-case, without
// brackets; `port` is the effective port.
std::string proxy_for(const ProxyEnvironment& env, std::string_view scheme, std::string_view host, int port);

// Whether a host name or address is this machine's loopback interface:
// localhost and names under .localhost, 127.0.0.0/8, ::1.
bool is_loopback_host(std::string_view host);

}  // namespace velmor::transport
