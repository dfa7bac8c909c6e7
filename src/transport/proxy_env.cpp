/*
 * Turns a set of environment variables into a per-request proxy choice. ProxyEnvironment::from_map
 * picks the values once, and proxy_for then narrows them down for one URL: scheme first, then
 * loopback, then the no-proxy list, and only a value that survives all of these is rewritten into
 * a usable URL. Addresses are compared as 16-byte arrays, so IPv4 and IPv6 share one set of
 * helpers. Nothing here looks up a name: a host that is not an address literal is matched only as
 * text.
 */
#include "transport/proxy_env.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <vector>

#include "util/strings.hpp"
#include "util/url.hpp"

namespace velmor::transport {

namespace {

using Addr = std::array<unsigned char, 16>;

// An IPv4 or IPv6 literal in 16-byte form (IPv4 mapped into IPv6).
std::optional<Addr> parse_ip(std::string_view text) {
  std::string s(text);
  Addr a{};
  unsigned char v4[4];
  if (::inet_pton(AF_INET, s.c_str(), v4) == 1) {
    a[10] = a[11] = 0xFF;
    for (int i = 0; i < 4; ++i) a[static_cast<size_t>(12 + i)] = v4[i];
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.data()) == 1) return a;
  return std::nullopt;
}

bool is_v4(const Addr& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[static_cast<size_t>(i)] != 0) return false;
  }
  return a[10] == 0xFF && a[11] == 0xFF;
}

bool is_loopback(const Addr& a) {
  if (is_v4(a)) return a[12] == 127;
  Addr one{};
  one[15] = 1;
  return a == one;
}

bool prefix_equal(const Addr& a, const Addr& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    auto mask = static_cast<unsigned char>(bits >= 8 ? 0xFF : (0xFF << (8 - bits)) & 0xFF);
    if ((a[static_cast<size_t>(i)] & mask) != (b[static_cast<size_t>(i)] & mask)) return false;
  }
  return true;
}

// An empty value counts as unset, so an empty upper-case variable still lets the lower-case one
// through.
std::string first_env(const std::map<std::string, std::string>& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    auto it = env.find(name);
    if (it != env.end() && !it->second.empty()) return it->second;
  }
  return {};
}

// "host:port" or "[v6]:port" split; false when there is no port part.
bool split_host_port(std::string_view s, std::string& host, std::string& port) {
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = std::string(s.substr(1, close - 1));
    port = std::string(s.substr(close + 2));
    return true;
  }
  auto colon = s.find(':');
  // Two or more colons without brackets mean a bare IPv6 address such as "::1", which has no port
  // part to split off.
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  return true;
}

// Whether a request to host:port skips the proxy under the no-proxy list.
bool bypass(std::string_view no_proxy, const std::string& host, const std::string& port) {
  auto ip = parse_ip(host);
  for (const std::string& entry : util::no_proxy_entries(no_proxy)) {
    if (entry == "*") return true;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto net = parse_ip(entry.substr(0, slash));
      std::string bits_text = entry.substr(slash + 1);
      // Three digits at most keeps atoi far from overflow; the range test below then rejects
      // values such as 999.
      if (net && !bits_text.empty() && bits_text.find_first_not_of("0123456789") == std::string::npos &&
          bits_text.size() <= 3) {
        int bits = std::atoi(bits_text.c_str());
        bool v4 = entry.find(':') == std::string::npos;
        if (bits <= (v4 ? 32 : 128)) {
          if (ip && prefix_equal(*ip, *net, v4 ? bits + 96 : bits) && (!v4 || is_v4(*ip))) return true;
          // A well-formed block that does not match is finished here; a malformed one goes on to
          // be read as a host entry.
          continue;
        }
      }
    }
    std::string ehost, eport;
    if (split_host_port(entry, ehost, eport)) {
      if (ehost.empty()) continue;
    } else {
      ehost = entry;
      eport.clear();
    }
    if (auto eip = parse_ip(ehost)) {
      // The port is compared as text with the request's decimal port; an entry without a port
      // matches any.
      if (ip && *ip == *eip && (eport.empty() || eport == port)) return true;
      continue;
    }
    // An empty name would become "." below and match any host that ends in a dot.
    if (ehost.empty()) continue;
    // "example.com" also covers its subdomains; ".example.com" and
    // "*.example.com" cover only the subdomains.
    if (util::starts_with(ehost, "*.")) ehost.erase(0, 1);
    bool match_host = ehost[0] != '.';
    // The leading dot makes the suffix test stop at a label boundary: "example.com" becomes
    // ".example.com", which matches "api.example.com" but not "badexample.com". The bare name is
    // then tested by equality.
    if (match_host) ehost = "." + ehost;
    bool hit = util::ends_with(host, ehost) || (match_host && host == ehost.substr(1));
    if (hit && (eport.empty() || eport == port)) return true;
  }
  return false;
}

// The scheme is compared in any letter case, but the value is returned as written.
std::string with_scheme(const std::string& proxy) {
  if (const util::ProxyText p = util::split_proxy(proxy); p.has_scheme) {
    std::string scheme = util::to_lower(p.scheme);
    if (scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h") return proxy;
  }
  return "http://" + proxy;
}

// "%" is kept, so an escape already present in the value is not escaped a second time.
bool kept_in_userinfo(char c) { return std::string_view("/?#@[]").find(c) == std::string_view::npos; }

// A password written as typed may hold "/", "?", "#" or "@", which would end
// the user information early and hand the rest to the host; a proxy value
// has no path, so its user information runs to the last "@".
std::string escape_userinfo(const std::string& proxy) {
  const util::ProxyText p = util::split_proxy(proxy);
  if (!p.has_userinfo || p.userinfo.find_first_of("/?#@") == std::string_view::npos) return proxy;
  return std::string(p.scheme) + "://" + util::percent_escape(p.userinfo, kept_in_userinfo) + "@" +
         std::string(p.address);
}

}  // namespace

ProxyEnvironment ProxyEnvironment::from_map(const std::map<std::string, std::string>& env) {
  ProxyEnvironment p;
  p.http_proxy = first_env(env, "HTTP_PROXY", "http_proxy");
  p.https_proxy = first_env(env, "HTTPS_PROXY", "https_proxy");
  p.no_proxy = first_env(env, "NO_PROXY", "no_proxy");
  // The variable has one spelling, so it is passed for both names.
  p.cgi = !first_env(env, "REQUEST_METHOD", "REQUEST_METHOD").empty();
  return p;
}

std::string proxy_for(const ProxyEnvironment& env, std::string_view scheme, std::string_view host_in, int port) {
  std::string s = util::to_lower(scheme);
  std::string proxy;
  if (s == "https") {
    proxy = env.https_proxy;
  } else if (s == "http") {
    // In a CGI program HTTP_PROXY can be set by a request header; never use it there.
    if (env.cgi) return {};
    // The CGI rule above also drops a lower-case http_proxy, because from_map has already merged
    // both names into this field.
    proxy = env.http_proxy;
  }
  if (proxy.empty()) return {};
  std::string host = util::to_lower(host_in);
  if (host.empty() || host == "localhost") return {};
  if (auto ip = parse_ip(host); ip && is_loopback(*ip)) return {};
  if (bypass(env.no_proxy, host, std::to_string(port))) return {};
  // The scheme goes on first, because escape_userinfo rebuilds the URL from its split parts and
  // writes the scheme back in front.
  return escape_userinfo(with_scheme(proxy));
}

bool is_loopback_host(std::string_view host_in) {
  std::string host = util::to_lower(host_in);
  // The size test comes first because front() and back() are undefined on an empty string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || util::ends_with(host, ".localhost")) return true;
  auto ip = parse_ip(host);
  return ip && is_loopback(*ip);
}

}  // namespace velmor::transport
