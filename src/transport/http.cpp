/*
 * Carries out an HTTP request hop by hop on one easy handle that each hop attaches to the client's
 * multi handle. perform() holds the mutex throughout, fixes one end time for all hops and loops
 * over exchange(), which sets the handle up with configure(), runs it with drive() and gathers the
 * answer through a Transfer. Same-origin redirects are followed here by hand, so a target is
 * checked before anything is sent to it; those of kAnyWeb are left to the library. Network
 * failures come back in the HttpResponse, while an exception from a request callback is rethrown.
 */
#include "transport/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "transport/curl_errors.hpp"
#include "transport/handle.hpp"
#include "transport/options.hpp"
#include "transport/origin.hpp"
#include "transport/poll.hpp"
#include "transport/transfer.hpp"
#include "util/strings.hpp"

namespace velmor::transport {

using util::Clock;

// ---- HttpResponse ----

std::string HttpResponse::header(std::string_view name) const {
  std::string want = util::to_lower(name);
  for (const auto& [k, v] : headers) {
    if (util::to_lower(k) == want) return v;
  }
  // An absent header and a present one with an empty value look the same to the caller.
  return {};
}

// ---- HttpClient ----

struct HttpClient::Impl {
  // Destruction runs in reverse order, so the easy handle goes before the multi handle, as libcurl
  // asks.
  std::unique_ptr<CURLM, MultiFree> multi{curl_multi_init()};
  std::unique_ptr<CURL, EasyFree> easy{curl_easy_init()};
};

// What one exchange sends: the first request, or the one a followed redirect asks for.
struct HttpClient::Hop {
  std::string url;
  std::string method;
  // Cleared when a redirect turns the request into a GET; the const HttpRequest still holds its
  // body.
  bool with_body = false;
};

HttpClient::HttpClient(util::Duration timeout, std::shared_ptr<ConnectionPool> pool, ProxyEnvironment proxies,
                       TrustStore trust)
    : timeout_(timeout),
      pool_(pool ? std::move(pool) : ConnectionPool::process()),
      proxies_(std::move(proxies)),
      trust_(std::move(trust)) {
  // Comes before Impl, whose members create libcurl handles as they are initialised.
  global_init();
  impl_ = std::make_unique<Impl>();
  if (!impl_->multi || !impl_->easy) throw util::Error("cannot create an HTTP client");
}

// Defined where Impl is complete, which unique_ptr needs to delete it.
HttpClient::~HttpClient() = default;

namespace {

HttpResponse failed(NetFailure kind, std::string text) {
  HttpResponse resp;
  resp.failure = kind;
  resp.error_text = std::move(text);
  return resp;
}

// Why a URL cannot be used: the library's parse error, else the missing scheme or host.
std::string unusable(const std::string& url) {
  // Two parsers are at work: a URL that libcurl accepts but url_parts() turns down gets the second
  // message.
  if (std::string bad = url_error(url); !bad.empty()) return bad;
  return util::format("parse %s: no scheme or host", util::quote(url));
}

std::optional<HttpResponse> unsupported(const std::string& url) {
  auto parts = url_parts(url);
  if (!parts) return failed(NetFailure::kLocal, unusable(url));
  if (parts->scheme != "http" && parts->scheme != "https") {
    return failed(NetFailure::kLocal, util::format("unsupported protocol scheme %s", util::quote(parts->scheme)));
  }
  return std::nullopt;
}

bool has_body(const HttpRequest& req) { return req.body.has_value() || static_cast<bool>(req.body_source); }

bool same_origin(const std::string& a, const std::string& b) {
  auto pa = url_parts(a);
  auto pb = url_parts(b);
  return pa && pb && pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

}  // namespace

HttpResponse HttpClient::exchange(const util::Context& ctx, const HttpRequest& req, const Hop& hop,
                                  Clock::time_point end, std::string& redirect_to) {
  HttpResponse resp;
  auto parts = url_parts(hop.url);
  if (!parts) return failed(NetFailure::kLocal, unusable(hop.url));
  resp.proxy = proxy_for(proxies_, parts->scheme, parts->host, parts->port);

  CURL* e = impl_->easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool sends_body = hop.with_body && has_body(req);
  Transfer t(req, resp, e, sends_body, hop.method == "HEAD", ctx);
  // Holds references, so hop, resp and trust_ must outlive its use. The limit is what is left for
  // this hop: of 60 s with 12.5 s already spent, 47500 ms.
  const HopSetup setup{
      .url = hop.url,
      .method = hop.method,
      .proxy = resp.proxy,
      .trust = trust_,
      .limit_ms = ceil_ms(end - ctx.now()),
      .ends_at_deadline = ctx.deadline() && *ctx.deadline() == end,
      .share = static_cast<CURLSH*>(pool_->handle()),
      .errbuf = errbuf,
  };
  HeaderList headers = configure(e, setup, t);
  LoopEnd result;
  {
    // The inner scope detaches the handle before an exception is rethrown or the next hop resets
    // it.
    Attachment attached(impl_->multi.get(), e);
    if (attached.status() != CURLM_OK) {
      result = {NetFailure::kLocal, curl_multi_strerror(attached.status())};
    } else {
      result = drive(impl_->multi.get(), e, ctx, t);
    }
  }
  // Checked before the result is classified, so the caller gets its own exception and not a
  // transfer error.
  if (t.callback_error) std::rethrow_exception(t.callback_error);

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  classify_end(ctx, e, result, t, setup, resp);
  if (resp.ok()) {
    // The last count, which the library may not have passed on by itself.
    if (sends_body) {
      curl_off_t done = 0;
      curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &done);
      if (!t.report(done, t.upload_expected())) std::rethrow_exception(t.callback_error);
    } else if (t.counts_answer && t.final_headers) {
      if (!t.report(t.downloaded(), t.download_expected())) std::rethrow_exception(t.callback_error);
    }
    // The string belongs to the easy handle, hence the copy. An empty redirect_to tells perform()
    // there is nothing to follow.
    char* target = nullptr;
    if (t.redirect_followed() && curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) {
      redirect_to = target;
    }
  }
  return resp;
}

HttpResponse HttpClient::perform(const util::Context& ctx, const HttpRequest& req) {
  std::lock_guard guard(mu_);
  if (ctx.cancelled()) return failed(NetFailure::kCancelled, "context canceled");
  if (auto bad = unsupported(req.url)) return *bad;

  // The client's own limit and the context's deadline, over every hop: the earlier wins.
  auto now = ctx.now();
  // A timeout of zero or less becomes 24 hours. With a 60 s timeout and a deadline 20 s away, the
  // end is 20 s from now.
  Clock::time_point end = now + (timeout_ > util::Duration::zero() ? Clock::duration(timeout_)
                                                                   : Clock::duration(std::chrono::hours(24)));
  if (auto dl = ctx.deadline()) {
    if (*dl <= now) return failed(NetFailure::kDeadline, "context deadline exceeded");
    end = std::min(end, *dl);
  }

  Hop hop{req.url, req.method, has_body(req)};
  // Ten redirects may be followed, so up to eleven exchanges run; a redirect in the eleventh
  // answer is refused.
  for (int followed = 0;; ++followed) {
    std::string next;
    HttpResponse resp = exchange(ctx, req, hop, end, next);
    if (!resp.ok() || next.empty() || req.redirects != RedirectRule::kSameOrigin) return resp;

    // Only the failure and its text change: the status and headers of the redirect stay readable.
    auto refuse = [&](std::string text) {
      resp.failure = NetFailure::kRedirect;
      resp.error_text = std::move(text);
      return resp;
    };
    if (!same_origin(hop.url, next)) {
      return refuse("refused a redirect to another origin: " + origin_of(next));
    }
    if (followed == kMaxRedirects) return refuse(util::format("stopped after %d redirects", kMaxRedirects));
    // 307 and 308 ask for the same request again; the others for a GET
    // without the body (a HEAD stays a HEAD).
    bool again = resp.status == 307 || resp.status == 308;
    // A streamed body is already used up and must be rewound first. If it cannot be, the 307 or
    // 308 is returned as a successful answer. A body held in memory needs no rewind.
    if (again && hop.with_body && req.body_source && !(req.body_rewind && req.body_rewind())) return resp;
    if (!again) {
      if (hop.method != "HEAD") hop.method = "GET";
      hop.with_body = false;
    }
    hop.url = next;
  }
}

}  // namespace velmor::transport
