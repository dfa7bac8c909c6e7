/*
 * Translates the way a curl transfer ended into a failure kind and a readable text on the
 * HttpResponse. classify_end tests the outcomes in order of precedence: a stop by the transfer
 * loop, success, a refused body, oversized headers, and last the curl code through classify and
 * failure_text. It reads resp.proxy and resp.status, so both must be filled in before the call,
 * and the curl handle must still hold the finished transfer's information. A name that did not
 * resolve gets a further lookup.
 */
#include "transport/curl_errors.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "transport/message.hpp"
#include "transport/origin.hpp"
#include "transport/resolve.hpp"
#include "util/strings.hpp"
#include "util/url.hpp"

namespace velmor::transport {

namespace {

// With a proxy in use, curl's connection goes to the proxy, so a failed connect is blamed on it.
// Codes not listed, such as CURLE_RECV_ERROR or CURLE_GOT_NOTHING, count as failures while
// receiving.
NetFailure classify(CURLcode rc, bool via_proxy, bool redirected) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NetFailure::kResolve;
    case CURLE_COULDNT_CONNECT:
      return via_proxy ? NetFailure::kProxy : NetFailure::kConnect;
#if LIBCURL_VERSION_NUM >= 0x074900
    // The guard 0x074900 stands for libcurl 7.73.0; older headers do not define this code.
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

// The library's own words for a failure, with the system's reason where it has one.
std::string failure_text(CURL* e, CURLcode rc, NetFailure kind, const char* errbuf) {
  if (kind == NetFailure::kRedirect) {
    if (rc == CURLE_TOO_MANY_REDIRECTS) return util::format("stopped after %d redirects", kMaxRedirects);
    char* target = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &target);
    // Names only the origin of the target, which keeps its path and query out of the message.
    return "refused a redirect to " + origin_of(target ? target : "") + ": only http and https are followed";
  }
  // errbuf must not be null; when it is empty, curl's generic text for the code is used.
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  long os_errno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  // The system's reason is added only for connection-level kinds, giving for example "...
  // (connection refused)".
  if (os_errno != 0 && (kind == NetFailure::kConnect || kind == NetFailure::kProxy || kind == NetFailure::kSend ||
                        kind == NetFailure::kReceive)) {
    text += " (" + lower_first(std::strerror(static_cast<int>(os_errno))) + ")";
  }
  return text;
}

// From libcurl 8.6.0 (0x080600) there is a code of its own for this; the out-of-memory code is
// tested as well. Once the final headers are in, neither code is read as a header problem, and
// running out of memory becomes kLocal.
bool headers_too_large(CURLcode rc, const Transfer& t) {
#if LIBCURL_VERSION_NUM >= 0x080600
  if (rc == CURLE_TOO_LARGE) return !t.final_headers;
#endif
  return rc == CURLE_OUT_OF_MEMORY && !t.final_headers;
}

// Whether the library stopped the transfer at the overall limit it was
// given, and that limit was the context's deadline: the deadline passed as
// the library measures time, whatever the context's clock says yet.
bool ran_out_at_deadline(CURL* e, CURLcode rc, const HopSetup& hop) {
  if (rc != CURLE_OPERATION_TIMEDOUT || !hop.ends_at_deadline) return false;
  curl_off_t spent_us = 0;
  curl_easy_getinfo(e, CURLINFO_TOTAL_TIME_T, &spent_us);
  // Compares microseconds: a limit of 1500 ms needs at least 1,500,000 spent. A timeout that
  // struck earlier was some other limit and stays kTimeout. The cast comes before the
  // multiplication so that the product is computed in curl_off_t.
  return spent_us >= static_cast<curl_off_t>(hop.limit_ms) * 1000;
}

}  // namespace

void classify_end(const util::Context& ctx, CURL* e, const LoopEnd& end, const Transfer& t, const HopSetup& hop,
                  HttpResponse& resp) {
  const std::string& url = hop.url;
  const char* errbuf = hop.errbuf;
  CURLcode rc = end.rc;
  // A stop decided by the loop outranks curl's code, which then says nothing about the reason.
  if (end.stopped != NetFailure::kNone) {
    resp.failure = end.stopped;
    resp.error_text = end.text;
  } else if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.limit_hit)) {
    // A write error with limit_hit set is a deliberate stop at the size limit, so it counts as
    // success even though curl reports an error.
    resp.failure = NetFailure::kNone;
  } else if (rc == CURLE_WRITE_ERROR && t.sink_refused) {
    resp.failure = NetFailure::kAborted;
    resp.error_text = "the body was not accepted";
  } else if (headers_too_large(rc, t)) {
    // The library refuses a header past its limit as if memory ran out,
    // which would send the user hunting for a local problem.
    char* eff = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
    // After a redirect the effective URL names the host that really answered; the hop's own URL is
    // the fallback.
    const std::optional<UrlParts> at = url_parts(eff ? eff : url);
    resp.failure = NetFailure::kReceive;
    resp.error_text = "the answer's headers from " + (at ? at->host : origin_of(url)) + " were too large";
  } else {
    long redirects = 0;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_COUNT, &redirects);
    resp.failure = classify(rc, !resp.proxy.empty(), redirects > 0);
    // The deadline may show first on the context's clock or in curl's own timing, and either one
    // is enough.
    if (resp.failure == NetFailure::kTimeout && (ctx.expired() || ran_out_at_deadline(e, rc, hop))) {
      resp.failure = NetFailure::kDeadline;
      resp.error_text = "context deadline exceeded";
    } else {
      resp.error_text = failure_text(e, rc, resp.failure, errbuf);
    }
    if (resp.failure == NetFailure::kResolve) {
      std::optional<UrlParts> named;
      if (rc == CURLE_COULDNT_RESOLVE_PROXY) {
        // A proxy may be given without a scheme, as in "cache:3128"; a scheme is put in front so
        // that it can be read as a URL.
        named = url_parts(resp.proxy.find("://") == std::string::npos ? "http://" + resp.proxy : resp.proxy);
        if (!named) {
          named.emplace();
          // A proxy value that does not read as a URL: its host, never its user information.
          named->host = util::split_proxy(resp.proxy).host();
        }
      } else {
        char* eff = nullptr;
        curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
        named = url_parts(eff ? eff : url);
      }
      resp.resolve_host = named ? named->host : std::string();
      // Curl's code does not tell a name that does not exist from a resolver that failed for the
      // moment. The recheck supplies that verdict, and cli_error_for relies on it later.
      Lookup l = recheck_name(ctx, resp.resolve_host, resp.error_text);
      resp.name_not_found = l.not_found;
      resp.resolver_text = l.text;
    }
  }
  // Set only when the final headers had arrived before the failure. Client::attempt uses it to
  // report "read response" instead of a failed request.
  resp.during_body = resp.failure != NetFailure::kNone && resp.failure != NetFailure::kRedirect && t.final_headers &&
                     resp.status > 0;
}

}  // namespace velmor::transport
