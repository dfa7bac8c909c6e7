/*
 * Turns a failed HttpResponse into the exception its caller sees. raise_failure() tests for
 * cancellation first, then for the context's own deadline, and leaves the rest to network_error(),
 * which builds the text, decides whether a retry makes sense and attaches a cause.
 */
#include "transport/http.hpp"

#include <memory>
#include <string>

#include "util/strings.hpp"

namespace velmor::transport {

namespace {

std::string without_query(const std::string& url) {
  auto cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

std::string op_name(const std::string& method) {
  // "GET" becomes "get" and then "Get".
  std::string op = util::to_lower(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

}  // namespace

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
  // Kinds not listed below, such as kTimeout, kProxy and kDeadline, stay retryable. A failed
  // lookup does too, unless the resolver said that the name does not exist.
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
  // A cancelled context wins over whatever failure was recorded.
  if (resp.failure == NetFailure::kCancelled || ctx.cancelled()) throw util::Cancelled();
  // When ctx itself has not expired, the deadline was a narrower one and falls through to
  // network_error().
  if (resp.failure == NetFailure::kDeadline && ctx.expired()) throw util::DeadlineExceeded();
  throw network_error(req, resp);
}

}  // namespace velmor::transport
