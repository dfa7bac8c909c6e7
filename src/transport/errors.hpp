#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.hpp"
#include "util/error.hpp"

namespace velmor::transport {

// The service's own error codes that the client acts on.
namespace service_code {
inline constexpr int64_t kBadRequest = 40001;
inline constexpr int64_t kUnauthorized = 40101;
inline constexpr int64_t kForbidden = 40301;
inline constexpr int64_t kNotFound = 40401;
inline constexpr int64_t kConflict = 40901;
inline constexpr int64_t kServerError = 50001;
inline constexpr int64_t kPointsShort = 60001;
inline constexpr int64_t kPointsShortOther = 60002;  // the same refusal, as some routes word it
inline constexpr int64_t kContentViolation = 60004;
inline constexpr int64_t kUpstreamFailed = 60005;
}  // namespace service_code


// A failed service answer: an envelope with a non-zero code, or an answer
// whose status was not 2xx.
class APIError : public util::ErrorBase<APIError> {
 public:
  APIError(int http_status, int64_t code, std::string message, std::string path);

  int http_status() const { return http_status_; }
  // The envelope's code; 0 when the answer had none or was not an envelope.
  int64_t code() const { return code_; }
  // The envelope's message or the status message; what() adds the code or status.
  const std::string& api_message() const { return api_message_; }
  // The request path, without base URL and query.
  const std::string& path() const { return path_; }

  bool is_unauthenticated() const;
  // The model is not registered here or refused for this account.
  bool is_model_unavailable() const;
  // A temporary server failure worth another attempt.
  bool retryable() const;

 private:
  int http_status_;
  int64_t code_;
  std::string api_message_;
  std::string path_;
};

// The service refused a call as unauthenticated and the renewal that would
// have cured it failed: without a verdict (it could not reach the service),
// or refused with the session's own reason (a revoked key, nothing left to
// renew with). Reads as the renewal's failure, which is its cause; the
// refused answer is kept, so that a caller for whom the refusal matters (a
// submit is then known not to have happened) can tell.
class RenewalFailed : public util::ErrorBase<RenewalFailed> {
 public:
  RenewalFailed(const APIError& refused, const std::exception& renewal);
  const APIError& refused() const { return refused_; }

 private:
  APIError refused_;
};

// How an HTTP exchange failed before a complete answer was read.
enum class NetFailure {
  kNone,
  kResolve,    // a host name (of the URL or of the proxy) did not resolve
  kConnect,    // refused or unreachable
  kProxy,      // the proxy failed or refused the tunnel
  kTLS,        // handshake or certificate verification
  kTimeout,    // the HTTP client's own time limit
  kSend,       // the connection broke while sending
  kReceive,    // ... or while receiving
  kDeadline,   // the context's deadline passed
  kCancelled,  // the context was cancelled
  kAborted,    // the caller's body sink stopped the transfer
  kRedirect,   // a redirect that is not followed: a loop, another origin, not http(s)
  kLocal,      // the request could not be made (bad URL, unsupported scheme, ...)
};

// A failure of the HTTP client below the service's answer.
class NetworkError : public util::ErrorBase<NetworkError> {
 public:
  NetworkError(NetFailure kind, std::string message, bool retryable,
               std::shared_ptr<const util::Error> cause = nullptr)
      : ErrorBase(std::move(message), std::move(cause)), kind_(kind), retryable_(retryable) {}

  NetFailure kind() const { return kind_; }
  bool retryable() const { return retryable_; }

  // For kResolve: the name asked for, the resolver's answer, and whether
  // the answer was that the name does not exist (permanent, not retried).
  NetworkError& with_resolution(std::string host, std::string resolver_text, bool not_found) {
    host_ = std::move(host);
    resolver_text_ = std::move(resolver_text);
    name_not_found_ = not_found;
    return *this;
  }
  bool name_not_found() const { return kind_ == NetFailure::kResolve && name_not_found_; }
  // What failed, without the request's method and URL that the message
  // begins with; the whole message when it was not set.
  NetworkError& with_detail(std::string detail) {
    detail_ = std::move(detail);
    return *this;
  }
  const std::string& detail() const { return detail_.empty() ? message_ : detail_; }
  const std::string& host() const { return host_; }
  const std::string& resolver_text() const { return resolver_text_; }

 private:
  NetFailure kind_;
  bool retryable_;
  std::string host_;
  std::string resolver_text_;
  bool name_not_found_ = false;
  std::string detail_;
};

// The standard reason phrase of an HTTP status; empty for an unknown one.
std::string status_text(int status);

// The text an error shows for a status and a raw body: "HTTP 502: <body>"
// with the body scrubbed of credentials, trimmed and cut to 400 bytes, or
// "HTTP 502 Bad Gateway" when nothing remains of the body.
std::string status_message(int status, std::string_view body);

// A service refusal in its caller's terms (a code, message and advice that
// only the caller can know), keeping the answer's status, server code and
// the refusal itself as the general mapping below does.
errors::CLIError refusal_as(const APIError& e, const std::string& code, std::string message, std::string next_step);

// The user-facing form of a failed call: a CLIError for an APIError (the
// error itself, not one found inside another) and for a name that does not
// resolve; nothing when the error should reach the user unchanged. The
// network hint (the run's proxy choice) ends the next step of a name that
// does not resolve.
std::optional<errors::CLIError> cli_error_for(const std::exception& e, const std::string& network_hint = {});

// The same over an exception pointer: the mapped CLIError, or `e` unchanged.
std::exception_ptr to_cli_error(std::exception_ptr e, const std::string& network_hint = {});

}  // namespace velmor::transport
