#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <exception>

#include "transport/http.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"

namespace velmor::transport {

// A status that names another place for the answer.
bool is_redirect_status(int status);

// One transfer's state, shared with the library's callbacks.
struct Transfer {
  const HttpRequest& req;
  HttpResponse& resp;
  CURL* easy;
  bool sends_body;
  bool counts_answer;  // the answer's body is what progress counts
  std::exception_ptr callback_error;  // thrown by the caller's sink, source or progress callback
  size_t received = 0;
  bool limit_hit = false;
  bool sink_refused = false;
  int line_status = 0;
  // The headers of the answer the caller gets are in (not an interim 1xx,
  // a proxy's CONNECT answer or a redirect that is followed).
  bool final_headers = false;
  bool skip_body = false;  // the body of a redirect that is followed
  const util::Context& ctx;  // its clock dates every move
  util::Clock::time_point last_moved;
  int64_t moved_bytes = 0;  // either way, headers included
  int64_t shown_done = -1;
  int64_t shown_expected = -1;

  Transfer(const HttpRequest& r, HttpResponse& out, CURL* e, bool body, bool head, const util::Context& c)
      : req(r), resp(out), easy(e), sends_body(body), counts_answer(!body && !head), ctx(c), last_moved(c.now()) {}

  void moved(size_t bytes = 0) {
    last_moved = ctx.now();
    moved_bytes += static_cast<int64_t>(bytes);
  }

  // Tells the caller's progress callback, once per change.
  bool report(int64_t done, int64_t expected) {
    if (!req.progress || (done == shown_done && expected == shown_expected)) return true;
    shown_done = done;
    shown_expected = expected;
    try {
      req.progress(done, expected);
      return true;
    } catch (...) {
      callback_error = std::current_exception();
      return false;
    }
  }

  int64_t upload_expected() const {
    if (req.body_size >= 0) return req.body_size;
    return req.body ? static_cast<int64_t>(req.body->size()) : -1;
  }
  int64_t download_expected() const {
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length;
  }
  int64_t downloaded() const {
    curl_off_t done = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &done);
    return done;
  }

  bool redirect_followed() const {
    if (req.redirects == RedirectRule::kNone || !is_redirect_status(line_status)) return false;
    return !resp.header("Location").empty();
  }
};

// Points the library's callbacks for the answer and for progress at `t`.
void set_callbacks(CURL* e, Transfer& t);

// Points the library's callbacks for a streamed request body at `t`.
void set_source_callbacks(CURL* e, Transfer& t);

}  // namespace velmor::transport
