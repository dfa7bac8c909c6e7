#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/errors.hpp"
#include "transport/pool.hpp"
#include "transport/proxy_env.hpp"
#include "transport/trust.hpp"
#include "util/context.hpp"
#include "util/duration.hpp"

namespace velmor::transport {

inline constexpr size_t kMaxResponseBody = 8u << 20;  // 8 MiB
inline constexpr int kMaxRedirects = 10;

// Which redirects an exchange follows.
enum class RedirectRule {
  // Service calls: only to the same scheme, host and port, at most
  // kMaxRedirects times; any other redirect fails (kRedirect) before a byte
  // goes there, so a body or a bearer token never reaches another host.
  kSameOrigin,
  // Storage transfers: to any http or https URL, at most kMaxRedirects times.
  kAnyWeb,
  // None: the redirect answer is the answer.
  kNone,
};

// The slowest a transfer may move for long: below `bytes_per_second` on
// average over `over`, it counts as stalled. Zero in either: no floor.
struct SpeedFloor {
  int64_t bytes_per_second = 0;
  util::Duration over{0};
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // The request body, sent as is with a declared length.
  std::optional<std::string> body;
  // Streams the request body instead: fills up to len bytes and returns the
  // count, 0 at the end. body_size declares the length (-1: unknown).
  // set_body_from_file() fills these three from a file.
  std::function<size_t(char* buf, size_t len)> body_source;
  int64_t body_size = -1;
  // Starts the streamed body again from its first byte, for a redirect that
  // asks for it again; false when it cannot. Without it such a redirect is
  // not followed and its answer is returned.
  std::function<bool()> body_rewind;
  // Receives the answer's body instead of HttpResponse::body; returning
  // false stops the transfer (failure kAborted). An exception thrown by the
  // sink, the source or the progress callback stops the transfer and leaves
  // perform().
  std::function<bool(std::string_view chunk)> body_sink;
  // Told the bytes moved so far and the bytes expected (-1 when unknown):
  // of the request body when there is one, else of the answer's body.
  std::function<void(int64_t done, int64_t expected)> progress;
  // The most bytes of the answer's body that are read; the rest is not.
  size_t max_body = kMaxResponseBody;
  // Fails the exchange as a time-out when no byte moves either way for this
  // long, however much of the client's overall limit is left. Zero: no limit.
  util::Duration idle_limit{0};
  // Fails the exchange as a time-out when fewer bytes than the floor allows
  // move either way, headers included, from the last moment the average
  // kept up to the floor until `over` later: a trickle never trips the idle
  // limit, but it would hold the run for as long as the overall limit.
  SpeedFloor speed_floor;
  RedirectRule redirects = RedirectRule::kSameOrigin;
  // Sent on a new connection that is closed afterwards. The HTTP library
  // silently sends a request again when the kept-alive connection it reused
  // turns out dead, and a request that must never be sent twice (a submit
  // that charges) cannot allow that.
  bool fresh_connection = false;
};

// Streams `size` bytes of the open file `fd`, from its first byte, as the
// request body (with its length declared; rewound for a redirect that asks
// for the body again). The descriptor stays the caller's and must stay open
// until the exchange ends. A file that ends early fails the exchange with a
// util::Error naming `label`.
void set_body_from_fd(HttpRequest& req, int fd, int64_t size, std::string label = "request body");

// Opens the regular file at `path` and streams all of it as the request
// body; the request keeps the file open. Throws util::Error naming the file
// when it cannot be opened or is not a regular file.
void set_body_from_file(HttpRequest& req, const std::string& path);

struct HttpResponse {
  int status = 0;  // 0 when no answer arrived
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool truncated = false;  // the body was longer than max_body

  NetFailure failure = NetFailure::kNone;
  bool during_body = false;  // the failure came after the answer's headers
  std::string error_text;    // the library's description of the failure
  // For kResolve: the name that did not resolve, and the resolver's verdict.
  std::string resolve_host;
  std::string resolver_text;
  bool name_not_found = false;
  std::string proxy;  // the proxy the request went through, empty when direct

  bool ok() const { return failure == NetFailure::kNone; }
  // The first header of that name (case-insensitive), empty when absent.
  std::string header(std::string_view name) const;
};

// An HTTP client for one flow of control: it always verifies TLS (against
// `trust`), picks the proxy per URL from the environment, bounds each exchange
// (redirects included) by its own time limit and by the context's deadline
// (the earlier wins), and aborts at once when the context is cancelled.
class HttpClient {
 public:
  explicit HttpClient(util::Duration timeout = std::chrono::seconds(60),
                      std::shared_ptr<ConnectionPool> pool = ConnectionPool::process(), ProxyEnvironment proxies = {},
                      TrustStore trust = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  util::Duration timeout() const { return timeout_; }
  const std::shared_ptr<ConnectionPool>& pool() const { return pool_; }

  // Performs one exchange, following redirects by the request's rule. Never
  // throws for a network failure: the result says what failed (only the
  // request's own callbacks may throw).
  HttpResponse perform(const util::Context& ctx, const HttpRequest& req);

 private:
  struct Impl;
  struct Hop;
  // One request and its answer, without following a redirect by hand.
  HttpResponse exchange(const util::Context& ctx, const HttpRequest& req, const Hop& hop,
                        util::Clock::time_point end, std::string& redirect_to);
  util::Duration timeout_;
  std::shared_ptr<ConnectionPool> pool_;
  ProxyEnvironment proxies_;
  TrustStore trust_;
  std::unique_ptr<Impl> impl_;
  std::mutex mu_;
};

// The error for a failed exchange, as the caller of `ctx` should see it:
// util::Cancelled when ctx was cancelled, util::DeadlineExceeded when ctx's
// own deadline passed, else a NetworkError ("Get \"<url>\": <what failed>",
// the URL without its query). A deadline of a narrower context than ctx is
// a retryable NetworkError that carries util::DeadlineExceeded as cause.
[[noreturn]] void raise_failure(const util::Context& ctx, const HttpRequest& req, const HttpResponse& resp);

// The same error as a value (for failures that are not cancellation).
NetworkError network_error(const HttpRequest& req, const HttpResponse& resp);

// "scheme://host:port" of a URL, for messages; only "scheme://" when it has no host.
std::string origin_of(const std::string& url);
// The parse error of a URL that does not parse, empty when it does.
std::string url_error(const std::string& url);

}  // namespace velmor::transport
