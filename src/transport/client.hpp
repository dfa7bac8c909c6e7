#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/http.hpp"
#include "util/context.hpp"
#include "util/duration.hpp"
#include "util/json.hpp"
#include "util/notify.hpp"

namespace velmor::transport {

// The source of bearer tokens (the run's session).
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // The token to send now; empty means send no Authorization header.
  virtual std::string token(const util::Context& ctx) = 0;
  // Renews after the service rejected the token; throws when it cannot.
  virtual std::string refresh(const util::Context& ctx) = 0;
};

struct RequestOptions {
  bool no_auth = false;                                     // unsigned, never renewed
  std::map<std::string, std::vector<std::string>> query;   // form-encoded, names sorted
  util::Duration timeout{0};                               // one attempt's deadline; 0: 60 s
  bool no_retry = false;                                   // exactly one attempt
  // On a new connection closed afterwards, for a request that must never
  // reach the service twice (see HttpRequest::fresh_connection).
  bool fresh_connection = false;
  int attempts = 0;                                        // the most attempts; below 1: one
};

// The service's answer wrapper.
struct Envelope {
  int64_t code = 0;
  std::string message;
  std::optional<std::string> data;  // raw JSON text of "data", when present
};

// Decodes an answer body as an envelope; nothing when it is not one.
std::optional<Envelope> decode_envelope(std::string_view body);

// Receives the raw JSON text of the answer's "data" member.
using DataDecoder = std::function<void(std::string_view data)>;
using util::Sleeper;

// "velmor-cli/<version> (<os>/<arch>)".
std::string user_agent();

// What a transport is made of. The HTTP client and the sleeper must be
// given (std::logic_error otherwise); without a token provider calls go
// unsigned, without notify/warn notices and warnings are dropped.
struct ClientParts {
  std::string base_url{};
  std::shared_ptr<HttpClient> http{};
  TokenProvider* tokens = nullptr;  // not owned; none for unsigned clients
  util::Notify notify{};            // retry notices
  util::Notify warn{};              // warnings (never silenced by the caller)
  Sleeper sleep{};                  // the backoff wait
};

// The JSON transport to one endpoint: signs, sends, decodes the envelope,
// renews once on an unauthenticated answer and retries with backoff.
class Client {
 public:
  explicit Client(ClientParts parts);

  const std::string& base_url() const { return base_url_; }  // without trailing "/"

  // One service call. On success `decode` (when set) receives the data
  // unless it is absent or null. Throws APIError, the token provider's
  // error, NetworkError, util::Cancelled, util::DeadlineExceeded, or a
  // util::Error "encode request: ...", "read response: ...",
  // "unexpected non-JSON response from <path> (http <status>)",
  // "decode response for <path>: ...".
  void do_call(const util::Context& ctx, const std::string& method, const std::string& path,
               const util::Json* body, const DataDecoder& decode, const RequestOptions& opts) const;

  // The same, with the data kept as a value (null when absent or null).
  util::Value do_call(const util::Context& ctx, const std::string& method, const std::string& path,
                      const util::Json* body, const RequestOptions& opts) const;

 private:
  // A bearer token in clear text on the network is worth one line per
  // client (the run's warning channel drops repeats across clients).
  std::shared_ptr<std::atomic<bool>> cleartext_warned_;

  std::string base_url_;
  std::shared_ptr<HttpClient> http_;
  TokenProvider* tokens_;
  util::Notify notify_;
  util::Notify warn_;
  Sleeper sleep_;

  // One attempt; returns the raw data text on success (nothing when absent).
  std::optional<std::string> attempt(const util::Context& ctx, const std::string& method, const std::string& path,
                                     const std::optional<std::string>& body, const RequestOptions& opts) const;
  void wait_before_retry(const util::Context& ctx, int attempt, const std::string& what, bool network) const;
};

}  // namespace velmor::transport
