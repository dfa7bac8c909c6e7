/*
 * Decides what a failed call means and how it is shown to the user. APIError classifies a refusal
 * by the envelope's code first and the HTTP status second, and the retry loop and from_api_error
 * follow the same precedence. status_message turns a raw body into short, scrubbed text for such
 * errors. On the way out, cli_error_for maps refusals, failed renewals and unresolvable names to a
 * CLIError, and to_cli_error does the same for an exception pointer.
 */
#include "transport/errors.hpp"

#include "netenv/proxy.hpp"
#include "transport/redact.hpp"
#include "util/strings.hpp"

namespace velmor::transport {

namespace {

// A non-zero code replaces the status: "denied (code 40301)" against "denied (http 403)".
std::string api_error_text(int status, int64_t code, const std::string& message) {
  if (code != 0) return util::format("%s (code %lld)", message, static_cast<long long>(code));
  return util::format("%s (http %d)", message, status);
}

// Length of the Unicode white-space character at s[i], 0 when there is none.
size_t space_at(std::string_view s, size_t i) {
  // Reads past the end as 0, which matches no byte tested below, so a sequence cut off at the end
  // of the text is not taken for white space.
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c0 = b(0);
  // The range from tab to carriage return covers 0x09 to 0x0D.
  if (c0 == ' ' || (c0 >= '\t' && c0 <= '\r')) return 1;
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // NEL, NBSP
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
  if (c0 == 0xE2 && b(1) == 0x80) {
    unsigned c2 = b(2);
    // The range stops at 0x8A, so the zero-width space U+200B (E2 80 8B) is not trimmed.
    if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Trims white space as Unicode defines it (a body may pad with NBSP and the like).
std::string_view trim_space(std::string_view s) {
  size_t n;
  while (!s.empty() && (n = space_at(s, 0)) > 0) s.remove_prefix(n);
  for (;;) {
    size_t cut = 0;
    // UTF-8 cannot simply be read backwards, so this tries a start 1, 2 and 3 bytes before the end
    // and accepts it only if the space found there reaches exactly to the end. For "ok" followed
    // by C2 A0, one byte back finds nothing and two bytes back finds a space of length 2, which is
    // cut. The outer loop repeats until no space is left.
    for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      if (space_at(s, s.size() - back) == back) {
        cut = back;
        break;
      }
    }
    if (cut == 0) break;
    s.remove_suffix(cut);
  }
  return s;
}

constexpr const char* kServerNext = "server-side error; retry in a moment";

// Looks up the envelope's code first and falls back to the status for code 0 or a code without a
// row. An empty situation or next step means that the row has none.
errors::CLIError from_api_error(const APIError& e) {
  // The situation words the next step where the error is shown; a row with
  // a step of its own says something no situation covers.
  struct Row {
    const char* code;
    const char* situation;
    std::string next;
  };
  namespace sit = errors::situation;
  auto pick = [&]() -> Row {
    switch (e.code()) {
      case service_code::kBadRequest:
        return {errors::code::kInvalidArgument, sit::kServiceBadRequest, ""};
      case service_code::kUnauthorized:
        return {errors::code::kUnauthenticated, sit::kSignIn, ""};
      case service_code::kForbidden:
        return {errors::code::kForbidden, sit::kModelRefused, ""};
      case service_code::kNotFound:
        return {errors::code::kNotFound, sit::kModelMissing, ""};
      case service_code::kConflict:
        return {errors::code::kConflict, "",
                "the request conflicts with existing state; re-read current state and retry"};
      case service_code::kServerError:
        return {errors::code::kServiceUnavailable, "", kServerNext};
      case service_code::kPointsShort:
      case service_code::kPointsShortOther:
        return {errors::code::kPointsInsufficient, sit::kServicePoints, ""};
      case service_code::kContentViolation:
        return {errors::code::kContentViolation, sit::kContentRefused, ""};
      case service_code::kUpstreamFailed:
        return {errors::code::kGenerationFailed, "",
                "the upstream task failed terminally; change parameters or model and submit again"};
      // Leaves the switch, not the lambda, so the status tests below decide.
      default:
        break;
    }
    // The specific statuses must be tested before the general 4xx range, which would otherwise
    // swallow them.
    int s = e.http_status();
    if (s >= 500) return {errors::code::kServiceUnavailable, "", kServerNext};
    if (s == 401) return {errors::code::kUnauthenticated, sit::kSignIn, ""};
    if (s == 402) {
      return {errors::code::kPointsInsufficient, sit::kServicePoints,
              "run `velmor whoami` to check the balance, then top up before retrying"};
    }
    // A bare 404 is read as a missing endpoint, unlike the service's own not-found code above,
    // which is about a model.
    if (s == 404) return {errors::code::kNotFound, "", "this endpoint is not available on the configured server"};
    if (s >= 400) {
      return {errors::code::kInvalidArgument, sit::kServiceBadRequest,
              "the server rejected the request; check the flags against `velmor <cmd> -h`"};
    }
    // Reached with a status below 400, for instance a 200 answer whose envelope carries a code
    // with no row here.
    return {errors::code::kInternal, "", "retry once; if it persists, report the message above"};
  };
  Row row = pick();
  errors::CLIError err = refusal_as(e, row.code, e.api_message(), row.next);
  err.with_situation(row.situation);
  return err;
}

}  // namespace

// Clones the refusal as the cause, so the result does not depend on the lifetime of e, which is
// often an exception still being handled.
errors::CLIError refusal_as(const APIError& e, const std::string& code, std::string message, std::string next_step) {
  auto err = errors::make_error(code, std::move(message), std::move(next_step), e.clone());
  err.with_http(e.http_status(), e.code());
  return err;
}

// The base class is initialized first, so api_error_text reads message before it is moved into
// api_message_.
APIError::APIError(int http_status, int64_t code, std::string message, std::string path)
    : ErrorBase(api_error_text(http_status, code, message)),
      http_status_(http_status),
      code_(code),
      api_message_(std::move(message)),
      path_(std::move(path)) {}

// A 401 status counts only without an envelope code: 401 with code 40301 is a refusal that a new
// token would not cure, so do_call does not renew for it.
bool APIError::is_unauthenticated() const {
  return code_ == service_code::kUnauthorized || (code_ == 0 && http_status_ == 401);
}

bool APIError::is_model_unavailable() const {
  return code_ == service_code::kNotFound || code_ == service_code::kForbidden;
}

// The code outranks the status: a 200 answer with code 50001 is retried, a 503 with code 40001 is
// not. Without a code only the listed statuses qualify, so 501 or 505 fails at once.
bool APIError::retryable() const {
  if (code_ == service_code::kServerError) return true;
  if (code_ != 0) return false;
  switch (http_status_) {
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

std::string status_text(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_message(int status, std::string_view body) {
  constexpr size_t kMaxShown = 400;
  // Scrubbed before the cut, so that a credential lying across the 400-byte mark is seen whole
  // instead of leaving its first part in the message.
  std::string scrubbed = redact_secrets(body);
  std::string_view text = trim_space(scrubbed);
  if (text.empty()) return util::format("HTTP %d %s", status, status_text(status));
  std::string shown(text.substr(0, kMaxShown));
  // The ellipsis comes on top of the limit: a text of 401 bytes is shown as 400 bytes plus the
  // three of the ellipsis, while one of exactly 400 stays as it is.
  if (text.size() > kMaxShown) shown += "\xE2\x80\xA6";  // …
  return util::format("HTTP %d: %s", status, shown);
}

// Takes its text and cause from the renewal and keeps its own copy of the refusal, since both
// arguments may be exceptions that end with their handlers.
RenewalFailed::RenewalFailed(const APIError& refused, const std::exception& renewal)
    : ErrorBase(renewal.what(), util::capture(renewal)), refused_(refused) {}

// Only the outermost exception is tested for being an APIError or a RenewalFailed, whereas a
// NetworkError is searched for through the whole chain.
std::optional<errors::CLIError> cli_error_for(const std::exception& e, const std::string& network_hint) {
  if (auto* api = dynamic_cast<const APIError*>(&e)) return from_api_error(*api);
  // Reported as the renewal's own failure would be.
  if (auto* renewal = dynamic_cast<const RenewalFailed*>(&e); renewal && renewal->cause()) {
    // Each step moves down to a cause, so the recursion ends. If that cause is already a CLIError
    // and no unresolved name lies behind it, nothing is returned and the error stands as it is.
    return cli_error_for(*renewal->cause(), network_hint);
  }
  // Applies only when the resolver said that the name does not exist; other network failures keep
  // their own text.
  if (auto* net = util::find_in_chain<NetworkError>(e); net && net->name_not_found()) {
    auto err = errors::make_error(
        errors::code::kNetwork, util::format("cannot resolve %s (%s)", net->host(), net->resolver_text()),
        "confirm the endpoint with `velmor whoami`, then check name resolution for that host \xE2\x80\x94 " +
            (network_hint.empty() ? netenv::hint_for("", "") : network_hint));
    err.with_cause(util::capture(e));
    return err;
  }
  return std::nullopt;
}

std::exception_ptr to_cli_error(std::exception_ptr e, const std::string& network_hint) {
  // Rethrowing a null pointer is undefined, so it is handed back before the try.
  if (!e) return e;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    // Exceptions without a mapping, and those not derived from std::exception, fall through to the
    // return of the original pointer.
    if (auto mapped = cli_error_for(ex, network_hint)) return std::make_exception_ptr(*mapped);
  } catch (...) {
  }
  return e;
}

}  // namespace velmor::transport
