/*
 * Reads URLs in two ways: url_parts() uses util::parse_url() and yields parts that can be
 * compared, while url_error() asks libcurl for its verdict. origin_of() formats the former for
 * messages.
 */
#include "transport/origin.hpp"

#include <curl/curl.h>

#include "transport/handle.hpp"
#include "transport/http.hpp"
#include "transport/message.hpp"
#include "util/strings.hpp"
#include "util/url.hpp"

namespace velmor::transport {

std::optional<UrlParts> url_parts(const std::string& url) {
  std::optional<util::Url> u = util::parse_url(url);
  if (!u || u->scheme.empty() || u->host.empty()) return std::nullopt;
  return UrlParts{u->scheme, util::to_lower(u->host), u->port_number()};
}

std::string origin_of(const std::string& url) {
  if (auto p = url_parts(url)) {
    // A colon marks IPv6: host "::1" with port 8080 gives "[::1]:8080".
    std::string host = p->host.find(':') == std::string::npos ? p->host : "[" + p->host + "]";
    return util::format("%s://%s:%d", p->scheme, host, p->port);
  }
  auto colon = url.find(':');
  return colon == std::string::npos ? std::string() : util::to_lower(url.substr(0, colon)) + "://";
}

std::string url_error(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u) return "out of memory";
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) return {};
  return util::format("parse %s: %s", util::quote(url), lower_first(curl_url_strerror(rc)));
}

}  // namespace velmor::transport
