#include "transport/http.hpp"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "transport/proxy_env.hpp"
#include "util/strings.hpp"

namespace velmor::transport {

namespace {

using util::Clock;

long long ceil_ms(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms < 1 ? 1 : ms;
}

std::string lower_first(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// What the resolver says about a name that the transfer could not resolve.
struct Lookup {
  bool not_found = false;
  std::string text;
};

// Asks the system resolver once more, on a helper thread so that a slow
// resolver cannot hold up a cancelled run: the library reports every failed
// lookup alike, but only "no such name" is permanent.
Lookup recheck_name(const util::Context& ctx, const std::string& host, const std::string& fallback) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
  };
  auto st = std::make_shared<State>();
  try {
    std::thread([st, host] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
      if (res) ::freeaddrinfo(res);
      std::lock_guard lk(st->mu);
      st->rc = rc;
      st->done = true;
      st->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {false, fallback};
  }
  auto give_up = Clock::now() + std::chrono::seconds(3);
  std::unique_lock lk(st->mu);
  while (!st->done && !ctx.done() && Clock::now() < give_up) {
    st->cv.wait_for(lk, std::chrono::milliseconds(50));
  }
  if (!st->done) return {false, fallback};
  switch (st->rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return {true, "no such host"};
    case 0:
      return {false, fallback};
    default:
      return {false, lower_first(::gai_strerror(st->rc))};
  }
}

struct Transfer {
  const HttpRequest* req = nullptr;
  std::exception_ptr callback_error;  // thrown by the caller's sink or source
  HttpResponse* resp = nullptr;
  size_t received = 0;
  bool limit_hit = false;
  bool sink_refused = false;
  bool headers_done = false;
  int line_status = 0;
};

size_t on_body(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  t->headers_done = true;
  size_t room = t->req->max_body - t->received;
  size_t take = std::min(len, room);
  if (take > 0) {
    if (t->req->body_sink) {
      bool accepted = false;
      try {
        accepted = t->req->body_sink(std::string_view(data, take));
      } catch (...) {
        t->callback_error = std::current_exception();
      }
      if (!accepted) {
        t->sink_refused = true;
        return 0;
      }
    } else {
      t->resp->body.append(data, take);
    }
    t->received += take;
  }
  if (take < len) {
    // The rest is not read: stopping here closes the connection.
    t->limit_hit = true;
    t->resp->truncated = true;
    return 0;
  }
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (util::starts_with(line, "HTTP/")) {
    // A new answer (after a redirect, an interim 1xx or a proxy's CONNECT).
    t->resp->headers.clear();
    t->headers_done = false;
    t->line_status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) t->line_status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    if (t->line_status >= 200) t->headers_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->resp->headers.emplace_back(std::string(line.substr(0, colon)), util::trim(line.substr(colon + 1)));
  }
  return len;
}

size_t on_read(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  try {
    size_t got = t->req->body_source(buf, size * n);
    return got > size * n ? CURL_READFUNC_ABORT : got;
  } catch (...) {
    t->callback_error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

NetFailure classify(CURLcode rc, bool via_proxy) {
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
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_TOO_MANY_REDIRECTS:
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

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- ConnectionPool ----

struct ConnectionPool::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Impl*>(userp)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userp) { static_cast<Impl*>(userp)->locks[data].unlock(); }
};

ConnectionPool::ConnectionPool() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->share = curl_share_init();
  if (!impl_->share) throw util::Error("cannot create the HTTP connection pool");
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ConnectionPool::~ConnectionPool() {
  if (impl_->share) curl_share_cleanup(impl_->share);
}

std::shared_ptr<ConnectionPool> ConnectionPool::process() {
  static const std::shared_ptr<ConnectionPool> pool = std::make_shared<ConnectionPool>();
  return pool;
}

void* ConnectionPool::handle() const { return impl_->share; }

// ---- HttpResponse ----

std::string HttpResponse::header(std::string_view name) const {
  std::string want = util::to_lower(name);
  for (const auto& [k, v] : headers) {
    if (util::to_lower(k) == want) return v;
  }
  return {};
}

// ---- URLs ----

std::optional<UrlParts> parse_url(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      UrlParts p;
      p.scheme = util::to_lower(scheme);
      p.host = util::to_lower(host);
      if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
        p.host = p.host.substr(1, p.host.size() - 2);
      }
      if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
        p.port = std::atoi(port);
      }
      out = p;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

std::string url_error(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return "out of memory";
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  std::string text;
  if (rc != CURLUE_OK) text = util::format("parse %s: %s", util::quote(url), lower_first(curl_url_strerror(rc)));
  curl_url_cleanup(u);
  return text;
}

// ---- HttpClient ----

struct HttpClient::Impl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

HttpClient::HttpClient(util::Duration timeout, std::shared_ptr<ConnectionPool> pool, ProxyEnvironment proxies)
    : timeout_(timeout),
      pool_(pool ? std::move(pool) : ConnectionPool::process()),
      proxies_(std::move(proxies)),
      impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->multi = curl_multi_init();
  impl_->easy = curl_easy_init();
  if (!impl_->multi || !impl_->easy) {
    if (impl_->easy) curl_easy_cleanup(impl_->easy);
    if (impl_->multi) curl_multi_cleanup(impl_->multi);
    throw util::Error("cannot create an HTTP client");
  }
}

HttpClient::~HttpClient() {
  curl_easy_cleanup(impl_->easy);
  curl_multi_cleanup(impl_->multi);
}

HttpResponse HttpClient::perform(const util::Context& ctx, const HttpRequest& req) {
  std::lock_guard guard(mu_);
  HttpResponse resp;
  auto fail = [&](NetFailure kind, std::string text) {
    resp.failure = kind;
    resp.error_text = std::move(text);
    return resp;
  };
  if (ctx.cancelled()) return fail(NetFailure::kCancelled, "context canceled");

  auto parts = parse_url(req.url);
  if (!parts) return fail(NetFailure::kLocal, url_error(req.url));
  if (parts->scheme != "http" && parts->scheme != "https") {
    return fail(NetFailure::kLocal, util::format("unsupported protocol scheme %s", util::quote(parts->scheme)));
  }

  // The client's own limit and the context's deadline: the earlier wins.
  Clock::duration limit = timeout_ > util::Duration::zero() ? Clock::duration(timeout_) : std::chrono::hours(24);
  if (auto dl = ctx.deadline()) {
    auto left = *dl - Clock::now();
    if (left <= Clock::duration::zero()) return fail(NetFailure::kDeadline, "context deadline exceeded");
    limit = std::min(limit, left);
  }
  long long limit_ms = ceil_ms(limit);

  resp.proxy = proxy_for(proxies_, parts->scheme, parts->host, parts->port);

  CURL* e = impl_->easy;
  curl_easy_reset(e);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.req = &req;
  t.resp = &resp;

  curl_easy_setopt(e, CURLOPT_SHARE, static_cast<CURLSH*>(pool_->handle()));
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_ms));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(limit_ms, 30000LL)));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // The proxy decided here is the one in use: the library's own reading of
  // the environment (which skips upper-case HTTP_PROXY) is switched off.
  curl_easy_setopt(e, CURLOPT_PROXY, resp.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  if (req.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }

  bool has_body = req.body.has_value() || static_cast<bool>(req.body_source);
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.body_source) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    if (req.body_size >= 0) curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_size));
    if (req.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    if (util::to_lower(name) == "content-type") has_content_type = true;
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  headers = curl_slist_append(headers, "Expect:");
  if (has_body && !has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);

  CURLM* m = impl_->multi;
  NetFailure stopped = NetFailure::kNone;
  std::string stop_text;
  CURLcode rc = CURLE_OK;
  if (CURLMcode mc = curl_multi_add_handle(m, e); mc != CURLM_OK) {
    stopped = NetFailure::kLocal;
    stop_text = curl_multi_strerror(mc);
  } else {
    int running = 1;
    for (;;) {
      CURLMcode mc2 = curl_multi_perform(m, &running);
      if (mc2 != CURLM_OK) {
        stopped = NetFailure::kLocal;
        stop_text = curl_multi_strerror(mc2);
        break;
      }
      if (running == 0) break;
      if (ctx.cancelled()) {
        stopped = NetFailure::kCancelled;
        stop_text = "context canceled";
        break;
      }
      if (ctx.expired()) {
        stopped = NetFailure::kDeadline;
        stop_text = "context deadline exceeded";
        break;
      }
      long long wait_ms = 1000;
      if (auto dl = ctx.deadline()) wait_ms = std::min(wait_ms, ceil_ms(*dl - Clock::now()));
      curl_waitfd wake{};
      int nwake = 0;
      if (ctx.wake_fd() >= 0) {
        wake.fd = ctx.wake_fd();
        wake.events = CURL_WAIT_POLLIN;
        nwake = 1;
      }
      mc2 = curl_multi_poll(m, nwake ? &wake : nullptr, static_cast<unsigned>(nwake), static_cast<int>(wait_ms), nullptr);
      if (mc2 != CURLM_OK) {
        stopped = NetFailure::kLocal;
        stop_text = curl_multi_strerror(mc2);
        break;
      }
    }
    if (stopped == NetFailure::kNone) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
      }
    }
    curl_multi_remove_handle(m, e);
  }
  curl_slist_free_all(headers);
  if (t.callback_error) std::rethrow_exception(t.callback_error);

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);

  if (stopped != NetFailure::kNone) {
    resp.failure = stopped;
    resp.error_text = stop_text;
  } else if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.limit_hit)) {
    resp.failure = NetFailure::kNone;
  } else if (rc == CURLE_WRITE_ERROR && t.sink_refused) {
    resp.failure = NetFailure::kAborted;
    resp.error_text = "the body was not accepted";
  } else {
    resp.failure = classify(rc, !resp.proxy.empty());
    if (resp.failure == NetFailure::kTimeout && ctx.expired()) {
      resp.failure = NetFailure::kDeadline;
      resp.error_text = "context deadline exceeded";
    } else {
      resp.error_text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      while (!resp.error_text.empty() && resp.error_text.back() == '\n') resp.error_text.pop_back();
      long os_errno = 0;
      curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno != 0 && (resp.failure == NetFailure::kConnect || resp.failure == NetFailure::kProxy ||
                            resp.failure == NetFailure::kSend || resp.failure == NetFailure::kReceive)) {
        resp.error_text += " (" + lower_first(std::strerror(static_cast<int>(os_errno))) + ")";
      }
    }
    if (resp.failure == NetFailure::kResolve) {
      if (rc == CURLE_COULDNT_RESOLVE_PROXY) {
        auto pp = parse_url(resp.proxy.find("://") == std::string::npos ? "http://" + resp.proxy : resp.proxy);
        resp.resolve_host = pp ? pp->host : std::string();
      } else {
        char* eff = nullptr;
        curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
        auto ep = eff ? parse_url(eff) : std::nullopt;
        resp.resolve_host = ep ? ep->host : parts->host;
      }
      Lookup l = recheck_name(ctx, resp.resolve_host, resp.error_text);
      resp.name_not_found = l.not_found;
      resp.resolver_text = l.text;
    }
  }
  resp.during_body = resp.failure != NetFailure::kNone && t.headers_done && resp.status > 0;
  return resp;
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
  if (resp.failure == NetFailure::kResolve) err.with_resolution(resp.resolve_host, resp.resolver_text, resp.name_not_found);
  return err;
}

void raise_failure(const util::Context& ctx, const HttpRequest& req, const HttpResponse& resp) {
  if (resp.failure == NetFailure::kCancelled || ctx.cancelled()) throw util::Cancelled();
  if (resp.failure == NetFailure::kDeadline && ctx.expired()) throw util::DeadlineExceeded();
  throw network_error(req, resp);
}

}  // namespace velmor::transport
