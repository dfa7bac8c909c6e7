/*
 * Translates a HopSetup and its request into libcurl options. configure() starts from a reset
 * because the easy handle is reused, and the helpers then set only what differs from the library's
 * defaults or must not depend on them. The library keeps bare pointers to the error buffer, the
 * in-memory body and the header list, so these must stay alive until the transfer has ended.
 */
#include "transport/options.hpp"

#include <algorithm>
#include <new>

#include "util/strings.hpp"

namespace velmor::transport {

namespace {

void set_target(CURL* e, const HopSetup& hop) {
  curl_easy_setopt(e, CURLOPT_SHARE, hop.share);
  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  // Keeps libcurl from using signals for time-outs, which does not suit a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop.errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
}

void set_trust(CURL* e, const TrustStore& trust) {
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host. The PROXY options apply the same
  // checks to an HTTPS proxy.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (trust.is_system()) return;
  // The library's built-in bundle and folder are the system's store: the
  // one the user left unset is cleared rather than kept at that default.
  const char* file = trust.ca_file.empty() ? nullptr : trust.ca_file.c_str();
  const char* dirs = trust.ca_dirs.empty() ? nullptr : trust.ca_dirs.c_str();
  curl_easy_setopt(e, CURLOPT_CAINFO, file);
  curl_easy_setopt(e, CURLOPT_CAPATH, dirs);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, file);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, dirs);
}

void set_limits(CURL* e, long long limit_ms) {
  // Zero would mean no limit to libcurl; ceil_ms() returns at least 1.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_ms));
  // Connecting gets at most 30 s of the limit: 60000 gives 30000, 5000 stays 5000.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(limit_ms, 30000LL)));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
}

void set_connection(CURL* e, const HttpRequest& req, const std::string& proxy) {
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // The proxy decided here is the one in use: the library's own reading of
  // the environment (which skips upper-case HTTP_PROXY) is switched off.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  if (req.fresh_connection) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  // Under the other rules following stays off, so a redirect comes back as an answer whose target
  // exchange() can read.
  if (req.redirects == RedirectRule::kAnyWeb) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
}

void set_method_and_body(CURL* e, const std::string& method, Transfer& t) {
  const HttpRequest& req = t.req;
  // HEAD is tested first and so never sends a body; a body_source is preferred to a body when both
  // are set.
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (t.sends_body && req.body_source) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    set_source_callbacks(e, t);
    // With no size set, HTTP/1.1 sends the body in chunks.
    if (req.body_size >= 0) curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_size));
    // UPLOAD implies PUT and POSTFIELDS implies POST, so other methods need their name set over
    // it.
    if (method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (t.sends_body && req.body) {
    // The explicit size lets the body contain zero bytes. POSTFIELDS does not copy the data.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// The returned list must outlive the transfer.
HeaderList set_headers(CURL* e, const HttpRequest& req, bool with_body) {
  HeaderList headers;
  auto add = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) throw std::bad_alloc();
    (void)headers.release();
    // Append usually returns the same head, so without the release() above, reset() would free the
    // list it is about to keep.
    headers.reset(grown);
  };
  bool has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    std::string lower = util::to_lower(name);
    // A redirect that drops the body drops what described it.
    if (!with_body && (lower == "content-type" || lower == "content-length")) continue;
    if (lower == "content-type") has_content_type = true;
    add(name + ": " + value);
  }
  // A name with nothing after the colon removes a header that libcurl would add itself: here the
  // wait for "100 Continue", below the form type it gives to posted data.
  add("Expect:");
  if (with_body && !has_content_type) add("Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  return headers;
}

}  // namespace

HeaderList configure(CURL* e, const HopSetup& hop, Transfer& t) {
  // Clears the options but keeps live connections open for reuse.
  curl_easy_reset(e);
  set_target(e, hop);
  set_trust(e, hop.trust);
  set_limits(e, hop.limit_ms);
  set_connection(e, t.req, hop.proxy);
  set_method_and_body(e, hop.method, t);
  HeaderList headers = set_headers(e, t.req, t.sends_body);
  set_callbacks(e, t);
  return headers;
}

}  // namespace velmor::transport
