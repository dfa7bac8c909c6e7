/*
 * Turns what the user typed as an endpoint into one canonical URL and derives the per-site facts
 * from it. resolve_endpoint_with_source picks the text, and normalize_endpoint expands an alias,
 * checks the URL and strips it. The remaining functions take their URL as it comes, so pass them a
 * normalised one if equal endpoints are to give equal results.
 */
#include "config/endpoint.hpp"

#include "config/config.hpp"
#include "util/build_info.hpp"
#include "util/digest.hpp"
#include "util/error.hpp"
#include "util/strings.hpp"
#include "util/url.hpp"

namespace velmor::config {

namespace {

// The host deciding the per-site defaults: without port, lower case; the
// whole text when it has no host.
std::string site_host(std::string_view endpoint_url) {
  auto u = util::parse_url(endpoint_url);
  if (u && !u->host.empty()) return util::to_lower(u->host);
  return util::to_lower(endpoint_url);
}

// Tests the host alone, so a port or path after ".cn" does not hide the suffix.
bool is_cn_site(std::string_view endpoint_url) { return util::ends_with(site_host(endpoint_url), ".cn"); }

}  // namespace

std::string builtin_default_endpoint() { return build::kSiteAI; }

std::string resolve_endpoint_alias(std::string_view text) {
  std::string key = util::to_lower(util::trim(text));
  if (key == "ai") return build::kSiteAI;
  if (key == "cn") return build::kSiteCN;
  return std::string(text);
}

// Compares the text exactly; another spelling of the same URL gives an empty alias.
std::string endpoint_alias_of(std::string_view endpoint_url) {
  if (endpoint_url == build::kSiteAI) return "ai";
  if (endpoint_url == build::kSiteCN) return "cn";
  return {};
}

std::string normalize_endpoint(std::string_view text) {
  std::string s = util::trim(resolve_endpoint_alias(text));
  if (s.empty()) throw util::Error(kInvalidEndpoint);
  if (s.find("://") == std::string::npos) s = "https://" + s;
  auto u = util::parse_url(s);
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) throw util::Error(kInvalidEndpoint);
  // An IPv6 zone names an interface, whose name keeps its case.
  const size_t zone = u->host.find('%');
  // "FE80::1%Eth0" becomes "fe80::1%Eth0". Without a zone, `substr(0, npos)` takes the whole host.
  u->host = util::to_lower(u->host.substr(0, zone)) + (zone == std::string::npos ? "" : u->host.substr(zone));
  while (!u->path.empty() && u->path.back() == '/') u->path.pop_back();
  u->userinfo.clear();
  u->has_userinfo = false;
  u->raw_query.clear();
  u->fragment.clear();
  return u->to_string();
}

ResolvedEndpoint resolve_endpoint_with_source(std::string_view flag_value, std::string_view env_value,
                                              const Config* settings, std::string_view builtin_default) {
  const std::pair<std::string, const char*> candidates[] = {
      {util::trim(flag_value), "--endpoint"},
      {util::trim(env_value), "VELMOR_ENDPOINT"},
      {settings ? util::trim(settings->endpoint) : std::string(), "config"},
      {std::string(builtin_default), "built-in default"},
  };
  for (const auto& [value, source] : candidates) {
    if (!value.empty()) return {normalize_endpoint(value), source};
  }
  // Reached when all four candidates are blank, the built-in default included.
  throw util::Error(kInvalidEndpoint);
}

std::string endpoint_slug(std::string_view endpoint_url) {
  std::string_view name = endpoint_url;
  std::string host;
  if (auto u = util::parse_url(endpoint_url); u && !u->host.empty()) {
    host = u->hostname_with_port();
    name = host;
  }
  std::string out;
  for (size_t i = 0; i < name.size();) {
    char c = name[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      // One dash stands for one character, not one byte: a UTF-8 character of three bytes moves
      // `i` by three. The port's colon also becomes a dash, so "host:8080" gives "host-8080"
      // before the digest.
      out += '-';
      char32_t cp;
      if (size_t n = util::utf8_decode(name, i, cp); n > 1) {
        i += n;
        continue;
      }
    }
    ++i;
  }
  return out + "-" + util::sha256_prefix_hex(endpoint_url, 4);
}

std::string infer_auth_method(std::string_view endpoint_url) {
  return is_cn_site(endpoint_url) ? "email" : "google";
}

std::string expected_key_prefix(std::string_view endpoint_url) {
  return is_cn_site(endpoint_url) ? "velmor_sk_cn_" : "velmor_sk_ai_";
}

}  // namespace velmor::config
