/*
 * Carries a service call from a JSON body to decoded response data. do_call encodes the body once
 * and loops over attempt, which signs and sends one request, unwraps the envelope and throws
 * unless the code is 0 and the status 2xx. Those exceptions steer the loop: an unauthenticated
 * answer leads to a token renewal and a replay, a transient failure to wait_before_retry, and the
 * rest go to the caller. The call's context bounds the whole loop, while attempt derives a shorter
 * one for its own exchange.
 */
#include "transport/client.hpp"

#include <atomic>
#include <limits>
#include <stdexcept>

#include "transport/errors.hpp"
#include "transport/proxy_env.hpp"
#include "transport/rawjson.hpp"
#include "transport/redact.hpp"
#include "transport/retry.hpp"
#include "util/build_info.hpp"
#include "util/form.hpp"
#include "util/strings.hpp"
#include "util/url.hpp"

namespace velmor::transport {

namespace {

constexpr auto kDefaultAttemptTimeout = std::chrono::seconds(60);

// A base URL that does not parse counts as not clear text, and plain http to a loopback host is
// exempt because it stays on this machine.
bool is_cleartext_remote(const std::string& base_url) {
  auto parts = util::parse_url(base_url);
  return parts && parts->scheme == "http" && !parts->host.empty() && !is_loopback_host(parts->host);
}

// An APIError judges itself by its code and status; other exceptions depend on the context as
// well.
bool is_transient(const std::exception& e, const util::Context& ctx) {
  if (auto* api = dynamic_cast<const APIError*>(&e)) return api->retryable();
  return is_retryable(e, ctx);
}

// Rounds to the nearest millisecond, halves away from zero: 1,499,999 becomes 1,000,000, 1,500,000
// becomes 2,000,000 and -1,500,000 becomes -2,000,000. Negative values are negated first because
// integer division truncates toward zero.
util::Duration round_ms(util::Duration d) {
  constexpr int64_t ms = 1000000;
  int64_t n = d.count();
  int64_t r = n >= 0 ? (n + ms / 2) / ms * ms : -((-n + ms / 2) / ms * ms);
  return util::Duration(r);
}

bool is_2xx(int status) { return status >= 200 && status < 300; }

bool is_null_text(std::string_view raw) { return raw == "null"; }

}  // namespace

std::string user_agent() { return util::format("velmor-cli/%s (%s)", build::kVersion, build::kPlatform); }

std::optional<Envelope> decode_envelope(std::string_view body_in) {
  // Invalid UTF-8 inside strings reads as U+FFFD rather than failing the answer.
  const std::string sanitized = util::to_valid_utf8(body_in);
  std::string_view body = sanitized;
  auto parsed = rawjson::parse(body);
  if (!parsed) return std::nullopt;
  const util::Value& v = *parsed;
  Envelope env;
  // A bare JSON null is an empty envelope with code 0, so with a 2xx status it counts as success
  // without data.
  if (v.is_null()) return env;
  if (!v.is_object()) return std::nullopt;
  if (auto it = v.find("code"); it != v.end() && !it->is_null()) {
    if (it->is_number_unsigned()) {
      // A code such as 9223372036854775808 does not fit int64_t, so the answer is rejected here
      // instead of being converted to a negative code.
      if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      env.code = static_cast<int64_t>(it->get<uint64_t>());
    } else if (it->is_number_integer()) {
      env.code = it->get<int64_t>();
    } else {
      // A fraction or a quoted number as code means that the whole answer is not an envelope.
      return std::nullopt;
    }
  }
  if (auto it = v.find("message"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    env.message = it->get<std::string>();
  }
  if (v.contains("data")) {
    // Copied into a string because body views the local sanitized text, which ends with this
    // function. A null member is kept as the text "null", which do_call filters out.
    if (auto raw = rawjson::member(body, "data")) env.data = std::string(*raw);
  }
  return env;
}

// The warning flag sits behind a shared_ptr, so copies of a client warn once between them.
// Trailing slashes are dropped because attempt joins base and path by plain concatenation:
// "host/api//" becomes "host/api".
Client::Client(ClientParts parts)
    : cleartext_warned_(std::make_shared<std::atomic<bool>>(false)),
      base_url_(std::move(parts.base_url)),
      http_(std::move(parts.http)),
      tokens_(parts.tokens),
      notify_(std::move(parts.notify)),
      warn_(std::move(parts.warn)),
      sleep_(std::move(parts.sleep)) {
  // A forgotten fake must fail here, not turn into a real wait or a real connection.
  if (!http_ || !sleep_) throw std::logic_error("a service transport needs an HTTP client and a sleeper");
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::optional<std::string> Client::attempt(const util::Context& ctx, const std::string& method,
                                           const std::string& path, const std::optional<std::string>& body,
                                           const RequestOptions& opts) const {
  HttpRequest req;
  req.method = method;
  req.url = base_url_ + path;
  req.redirects = RedirectRule::kSameOrigin;
  req.fresh_connection = opts.fresh_connection;
  // The query goes into the URL only; path stays as given for error texts. A path must not bring
  // its own "?", since one is added here.
  if (!opts.query.empty()) req.url += "?" + util::form_encode(opts.query);
  // A zero or negative timeout selects the default.
  util::Duration limit = opts.timeout > util::Duration::zero() ? opts.timeout : util::Duration(kDefaultAttemptTimeout);
  util::Context attempt_ctx = ctx.with_timeout(limit);

  // Checked before a token is requested, so a malformed URL cannot set off a renewal.
  if (std::string bad = url_error(req.url); !bad.empty()) throw util::Error("build request: " + bad);
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("User-Agent", user_agent());
  if (body) {
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!opts.no_auth && tokens_) {
    // The call's context, not the attempt's: a renewal may take its own time.
    std::string token = tokens_->token(ctx);
    if (!token.empty()) {
      req.headers.emplace_back("Authorization", "Bearer " + token);
      // The exchange comes last so that the flag is set only when a warning is really due; of
      // several threads, just the one that reads false warns.
      if (warn_ && is_cleartext_remote(base_url_) && !cleartext_warned_->exchange(true)) {
        warn_(util::format("sending credentials to %s over unencrypted http", base_url_));
      }
    }
  }

  HttpResponse resp = http_->perform(attempt_ctx, req);
  if (!resp.ok()) {
    // Tells the end of the whole call from the end of this attempt. If the 60 s attempt limit
    // passes while ctx still has minutes left, ctx is not expired and the call may go on.
    bool call_over = resp.failure == NetFailure::kCancelled || ctx.cancelled() ||
                     (resp.failure == NetFailure::kDeadline && ctx.expired());
    if (resp.during_body && !call_over) {
      std::string detail = resp.failure == NetFailure::kDeadline ? "context deadline exceeded" : resp.error_text;
      std::shared_ptr<const util::Error> inner;
      if (resp.failure == NetFailure::kDeadline) inner = std::make_shared<util::DeadlineExceeded>();
      // Marked retryable and attached as the cause, so that a search of the error chain can find
      // it behind the "read response" text.
      NetworkError cause(resp.failure, detail, true, inner);
      throw util::Error("read response: " + detail, cause.clone());
    }
    // Must not return, because the code below treats resp as a complete answer.
    raise_failure(ctx, req, resp);
  }

  auto env = decode_envelope(resp.body);
  if (!env) {
    if (is_2xx(resp.status)) {
      throw util::Error(util::format("unexpected non-JSON response from %s (http %d)", path, resp.status));
    }
    throw APIError(resp.status, 0, status_message(resp.status, resp.body), path);
  }
  // The envelope's code is looked at before the status, so a 200 answer with code 40101 is still a
  // failure.
  if (env->code != 0) {
    std::string message = env->message.empty() ? status_message(resp.status, resp.body) : env->message;
    throw APIError(resp.status, env->code, message, path);
  }
  if (!is_2xx(resp.status)) throw APIError(resp.status, 0, status_message(resp.status, resp.body), path);
  return std::move(env->data);
}

// attempt is the 1-based number of the try that just failed. Only the notice shows the rounded
// delay; the sleep uses the exact one. The context is checked after the sleep so that a call
// cancelled meanwhile does not send again.
void Client::wait_before_retry(const util::Context& ctx, int attempt, const std::string& what, bool network) const {
  util::Duration d = backoff(attempt, ctx);
  if (notify_) {
    std::string wait = util::format_duration(round_ms(d));
    notify_(network ? util::format("network error (%s), retrying in %s", what, wait)
                   : util::format("server returned %s, retrying in %s", what, wait));
  }
  sleep_(ctx, d);
  ctx.check();
}

void Client::do_call(const util::Context& ctx, const std::string& method, const std::string& path,
                     const util::Json* body, const DataDecoder& decode, const RequestOptions& opts) const {
  std::optional<std::string> body_bytes;
  if (body) {
    try {
      // Encoded once, outside the loop: replays send identical bytes, and an encoding failure is
      // not retried.
      body_bytes = util::to_json(*body, false);
    } catch (const std::exception& e) {
      throw util::Error(std::string("encode request: ") + e.what(), util::capture(e));
    }
  }
  // no_retry wins over attempts, and the default of 0 attempts still sends once.
  int allowed = (opts.no_retry || opts.attempts < 1) ? 1 : opts.attempts;
  bool renewal_tried = false;
  for (int i = 1; i <= allowed; ++i) {
    std::optional<std::string> data;
    bool retry = false;
    std::string retry_text;
    bool network = false;
    try {
      data = attempt(ctx, method, path, body_bytes, opts);
    } catch (const APIError& e) {
      std::exception_ptr renewal_failure;
      if (e.is_unauthenticated() && !opts.no_auth && !renewal_tried && tokens_) {
        renewal_tried = true;
        try {
          tokens_->refresh(ctx);
          // Undoes the loop's increment: at i = 1 it drops to 0 and comes back as 1, so even a
          // call allowed one attempt is replayed after a renewal. renewal_tried stays true, which
          // keeps repeated refusals from looping forever.
          --i;  // the replay is not counted
          continue;
        } catch (const std::exception& re) {
          // A renewal that could not reach the service is that failure, and
          // may be tried again with the next attempt. A refused one says why
          // the session is over (a revoked key, a session past renewal),
          // which the expired token's answer does not.
          if (is_transient(re, ctx)) {
            renewal_tried = false;
            renewal_failure = std::current_exception();
            retry_text = re.what();
            network = util::find_in_chain<NetworkError>(re) != nullptr;
          } else if (util::find_in_chain<errors::CLIError>(re)) {
            throw RenewalFailed(e, re);
          }
        }
      }
      if (renewal_failure) {
        if (i == allowed) {
          try {
            std::rethrow_exception(renewal_failure);
          } catch (const std::exception& re) {
            throw RenewalFailed(e, re);
          }
        }
        retry = true;
      } else {
        // Also reached when a renewal failed for good without a CLIError in its chain. The inner
        // handler has ended by then, so this rethrows the service's original refusal.
        if (i == allowed || !e.retryable()) throw;
        retry = true;
        retry_text = e.what();
      }
    } catch (const std::exception& e) {
      if (i == allowed || !is_retryable(e, ctx)) throw;
      retry = true;
      retry_text = e.what();
      network = true;
    }
    // retry is set only while i is below allowed, so the loop cannot run out without a result or
    // an exception.
    if (retry) {
      wait_before_retry(ctx, i, retry_text, network);
      continue;
    }
    // Runs outside the try above, so a decoder that throws does not cause a request that already
    // succeeded to be sent again.
    if (decode && data && !is_null_text(*data)) {
      try {
        decode(*data);
      } catch (const std::exception& e) {
        throw util::Error(util::format("decode response for %s: %s", path, e.what()), util::capture(e));
      }
    }
    return;
  }
}

util::Value Client::do_call(const util::Context& ctx, const std::string& method, const std::string& path,
                            const util::Json* body, const RequestOptions& opts) const {
  // Stays null when the decoder is not called, which is how absent or null data reaches the
  // caller.
  util::Value out;
  do_call(
      ctx, method, path, body, [&](std::string_view raw) { out = util::Value::parse(raw); }, opts);
  return out;
}

}  // namespace velmor::transport
