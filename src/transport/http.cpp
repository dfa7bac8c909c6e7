#include "transport/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "transport/handle.hpp"
#include "transport/message.hpp"
#include "transport/options.hpp"
#include "transport/poll.hpp"
#include "transport/origin.hpp"
#include "transport/resolve.hpp"
#include "transport/transfer.hpp"
#include "transport/pool.hpp"
#include "transport/proxy_env.hpp"
#include "util/duration.hpp"
#include "util/strings.hpp"
#include "util/url.hpp"

namespace velmor::transport {

namespace {

using util::Clock;

// The host of a proxy value that does not read as a URL: after the last
// "@" (the user information is never shown), without the port.
std::string proxy_host(std::string_view proxy) {
  if (auto sep = proxy.find("://"); sep != std::string_view::npos) proxy.remove_prefix(sep + 3);
  if (auto at = proxy.rfind('@'); at != std::string_view::npos) proxy.remove_prefix(at + 1);
  proxy = proxy.substr(0, proxy.find_first_of("/?#"));
  if (!proxy.empty() && proxy.front() == '[') {
    auto close = proxy.find(']');
    return close == std::string_view::npos ? std::string() : util::to_lower(proxy.substr(1, close - 1));
  }
  return util::to_lower(proxy.substr(0, proxy.find(':')));
}

NetFailure classify(CURLcode rc, bool via_proxy, bool redirected) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NetFailure::kResolve;
    case CURLE_COULDNT_CONNECT:
      return via_proxy ? NetFailure::kProxy : NetFailure::kConnect;
#if LIBCURL_VERSION_NUM >= 0x074900
    case CURLE_PROXY:
      return NetFailure::kProxy;
#endif
    case CURLE_OPERATION_TIMEDOUT:
      return NetFailure::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return NetFailure::kTLS;
    case CURLE_SEND_ERROR:
      return NetFailure::kSend;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The first URL's scheme is checked before the transfer starts.
      return redirected ? NetFailure::kRedirect : NetFailure::kLocal;
    case CURLE_TOO_MANY_REDIRECTS:
      return NetFailure::kRedirect;
    case CURLE_URL_MALFORMAT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_FAILED_INIT:
    case CURLE_NOT_BUILT_IN:
      return NetFailure::kLocal;
    default:
      return NetFailure::kReceive;
  }
}

std::string without_query(const std::string& url) {
  auto cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

std::string op_name(const std::string& method) {
  std::string op = util::to_lower(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

}  // namespace

// ---- HttpResponse ----

std::string HttpResponse::header(std::string_view name) const {
  std::string want = util::to_lower(name);
  for (const auto& [k, v] : headers) {
    if (util::to_lower(k) == want) return v;
  }
  return {};
}

// ---- HttpClient ----

struct HttpClient::Impl {
  std::unique_ptr<CURLM, MultiFree> multi{curl_multi_init()};
  std::unique_ptr<CURL, EasyFree> easy{curl_easy_init()};
};

// What one exchange sends: the first request, or the one a followed redirect asks for.
struct HttpClient::Hop {
  std::string url;
  std::string method;
  bool with_body = false;
};

HttpClient::HttpClient(util::Duration timeout, std::shared_ptr<ConnectionPool> pool, ProxyEnvironment proxies,
                       TrustStore trust)
    : timeout_(timeout),
      pool_(pool ? std::move(pool) : ConnectionPool::process()),
      proxies_(std::move(proxies)),
      trust_(std::move(trust)) {
  global_init();
  impl_ = std::make_unique<Impl>();
  if (!impl_->multi || !impl_->easy) throw util::Error("cannot create an HTTP client");
}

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

// The library's own words for a failure, with the system's reason where it has one.
std::string failure_text(CURL* e, CURLcode rc, NetFailure kind, const char* errbuf) {
  if (kind == NetFailure::kRedirect) {
    if (rc == CURLE_TOO_MANY_REDIRECTS) return util::format("stopped after %d redirects", kMaxRedirects);
    char* target = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &target);
    return "refused a redirect to " + origin_of(target ? target : "") + ": only http and https are followed";
  }
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  long os_errno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno != 0 && (kind == NetFailure::kConnect || kind == NetFailure::kProxy || kind == NetFailure::kSend ||
                        kind == NetFailure::kReceive)) {
    text += " (" + lower_first(std::strerror(static_cast<int>(os_errno))) + ")";
  }
  return text;
}

bool headers_too_large(CURLcode rc, const Transfer& t) {
#if LIBCURL_VERSION_NUM >= 0x080600
  if (rc == CURLE_TOO_LARGE) return !t.final_headers;
#endif
  return rc == CURLE_OUT_OF_MEMORY && !t.final_headers;
}

// Fills the response's failure from how the transfer ended.
// Whether the library stopped the transfer at the overall limit it was
// given, and that limit was the context's deadline: the deadline passed as
// the library measures time, whatever the context's clock says yet.
bool ran_out_at_deadline(CURL* e, CURLcode rc, const HopSetup& hop) {
  if (rc != CURLE_OPERATION_TIMEDOUT || !hop.ends_at_deadline) return false;
  curl_off_t spent_us = 0;
  curl_easy_getinfo(e, CURLINFO_TOTAL_TIME_T, &spent_us);
  return spent_us >= static_cast<curl_off_t>(hop.limit_ms) * 1000;
}

void classify_end(const util::Context& ctx, CURL* e, const LoopEnd& end, const Transfer& t, const HopSetup& hop,
                  HttpResponse& resp) {
  const std::string& url = hop.url;
  const char* errbuf = hop.errbuf;
  CURLcode rc = end.rc;
  if (end.stopped != NetFailure::kNone) {
    resp.failure = end.stopped;
    resp.error_text = end.text;
  } else if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.limit_hit)) {
    resp.failure = NetFailure::kNone;
  } else if (rc == CURLE_WRITE_ERROR && t.sink_refused) {
    resp.failure = NetFailure::kAborted;
    resp.error_text = "the body was not accepted";
  } else if (headers_too_large(rc, t)) {
    // The library refuses a header past its limit as if memory ran out,
    // which would send the user hunting for a local problem.
    char* eff = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
    const std::optional<UrlParts> at = url_parts(eff ? eff : url);
    resp.failure = NetFailure::kReceive;
    resp.error_text = "the answer's headers from " + (at ? at->host : origin_of(url)) + " were too large";
  } else {
    long redirects = 0;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_COUNT, &redirects);
    resp.failure = classify(rc, !resp.proxy.empty(), redirects > 0);
    if (resp.failure == NetFailure::kTimeout && (ctx.expired() || ran_out_at_deadline(e, rc, hop))) {
      resp.failure = NetFailure::kDeadline;
      resp.error_text = "context deadline exceeded";
    } else {
      resp.error_text = failure_text(e, rc, resp.failure, errbuf);
    }
    if (resp.failure == NetFailure::kResolve) {
      std::optional<UrlParts> named;
      if (rc == CURLE_COULDNT_RESOLVE_PROXY) {
        named = url_parts(resp.proxy.find("://") == std::string::npos ? "http://" + resp.proxy : resp.proxy);
        if (!named) {
          named.emplace();
          named->host = proxy_host(resp.proxy);
        }
      } else {
        char* eff = nullptr;
        curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
        named = url_parts(eff ? eff : url);
      }
      resp.resolve_host = named ? named->host : std::string();
      Lookup l = recheck_name(ctx, resp.resolve_host, resp.error_text);
      resp.name_not_found = l.not_found;
      resp.resolver_text = l.text;
    }
  }
  resp.during_body = resp.failure != NetFailure::kNone && resp.failure != NetFailure::kRedirect && t.final_headers &&
                     resp.status > 0;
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
    Attachment attached(impl_->multi.get(), e);
    if (attached.status() != CURLM_OK) {
      result = {NetFailure::kLocal, curl_multi_strerror(attached.status())};
    } else {
      result = drive(impl_->multi.get(), e, ctx, t);
    }
  }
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
  Clock::time_point end = now + (timeout_ > util::Duration::zero() ? Clock::duration(timeout_)
                                                                   : Clock::duration(std::chrono::hours(24)));
  if (auto dl = ctx.deadline()) {
    if (*dl <= now) return failed(NetFailure::kDeadline, "context deadline exceeded");
    end = std::min(end, *dl);
  }

  Hop hop{req.url, req.method, has_body(req)};
  for (int followed = 0;; ++followed) {
    std::string next;
    HttpResponse resp = exchange(ctx, req, hop, end, next);
    if (!resp.ok() || next.empty() || req.redirects != RedirectRule::kSameOrigin) return resp;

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
    if (again && hop.with_body && req.body_source && !(req.body_rewind && req.body_rewind())) return resp;
    if (!again) {
      if (hop.method != "HEAD") hop.method = "GET";
      hop.with_body = false;
    }
    hop.url = next;
  }
}

// ---- errors ----

NetworkError network_error(const HttpRequest& req, const HttpResponse& resp) {
  std::string detail;
  switch (resp.failure) {
    case NetFailure::kResolve:
      detail = util::format("lookup %s: %s", resp.resolve_host, resp.resolver_text);
      break;
    case NetFailure::kDeadline:
      detail = "context deadline exceeded";
      break;
    case NetFailure::kCancelled:
      detail = "context canceled";
      break;
    case NetFailure::kProxy:
      detail = "proxyconnect: " + resp.error_text;
      break;
    default:
      detail = resp.error_text;
      break;
  }
  std::string message = util::format("%s %s: %s", op_name(req.method), util::quote(without_query(req.url)), detail);
  bool retryable = true;
  switch (resp.failure) {
    case NetFailure::kResolve:
      retryable = !resp.name_not_found;
      break;
    case NetFailure::kCancelled:
    case NetFailure::kAborted:
    case NetFailure::kRedirect:
    case NetFailure::kLocal:
    case NetFailure::kNone:
      retryable = false;
      break;
    default:
      break;
  }
  std::shared_ptr<const util::Error> cause;
  if (resp.failure == NetFailure::kDeadline) cause = std::make_shared<util::DeadlineExceeded>();
  NetworkError err(resp.failure, message, retryable, cause);
  err.with_detail(detail);
  if (resp.failure == NetFailure::kResolve) err.with_resolution(resp.resolve_host, resp.resolver_text, resp.name_not_found);
  return err;
}

void raise_failure(const util::Context& ctx, const HttpRequest& req, const HttpResponse& resp) {
  if (resp.failure == NetFailure::kCancelled || ctx.cancelled()) throw util::Cancelled();
  if (resp.failure == NetFailure::kDeadline && ctx.expired()) throw util::DeadlineExceeded();
  throw network_error(req, resp);
}

}  // namespace velmor::transport
