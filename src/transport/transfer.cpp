/*
 * Holds the callbacks through which libcurl hands over one transfer's headers, body and progress
 * and fetches its request body. They share a Transfer, passed as the user pointer: on_header
 * decides whether the coming body belongs to a followed redirect, and on_body and on_progress act
 * on that. Exceptions from the caller's functions must not cross the C library, so they are stored
 * in callback_error and the transfer is stopped by the return value.
 */
#include "transport/transfer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/strings.hpp"

namespace velmor::transport {

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

namespace {

size_t on_body(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  t->moved(len);
  if (t->skip_body) return len;
  // `received` must not pass max_body, or this unsigned subtraction wraps. With a limit of 10, 8
  // received and 5 arriving, 2 are delivered and the transfer stops; a body of exactly 10 passes.
  size_t room = t->req.max_body - t->received;
  size_t take = std::min(len, room);
  if (take > 0) {
    if (t->req.body_sink) {
      bool accepted = false;
      try {
        accepted = t->req.body_sink(std::string_view(data, take));
      } catch (...) {
        t->callback_error = std::current_exception();
      }
      if (!accepted) {
        // Also set when the sink threw; callback_error tells the two apart.
        t->sink_refused = true;
        return 0;
      }
    } else {
      t->resp.body.append(data, take);
    }
    t->received += take;
  }
  if (take < len) {
    // The rest is not read: stopping here closes the connection.
    t->limit_hit = true;
    t->resp.truncated = true;
    return 0;
  }
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  t->moved(len);
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (util::starts_with(line, "HTTP/")) {
    // A new answer (after a redirect, an interim 1xx or a proxy's CONNECT).
    t->resp.headers.clear();
    t->final_headers = false;
    t->skip_body = false;
    t->line_status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) t->line_status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    if (t->line_status >= 200) {
      // Decided at the blank line, because the check needs the Location header to have been
      // stored.
      t->skip_body = t->redirect_followed();
      t->final_headers = !t->skip_body;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->resp.headers.emplace_back(std::string(line.substr(0, colon)), util::trim(line.substr(colon + 1)));
  }
  return len;
}

size_t on_read(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  t->moved();
  try {
    size_t got = t->req.body_source(buf, size * n);
    // A count above the buffer's size cannot be true, so the upload is aborted.
    if (got > size * n) return CURL_READFUNC_ABORT;
    t->moved(got);
    return got;
  } catch (...) {
    t->callback_error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

int on_seek(void* userp, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userp);
  // Only a return to the start is possible, as when libcurl must send the body again. CANTSEEK
  // leaves it free to find another way, while FAIL ends the transfer.
  if (offset != 0 || origin != SEEK_SET || !t->req.body_rewind) return CURL_SEEKFUNC_CANTSEEK;
  try {
    return t->req.body_rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
  } catch (...) {
    t->callback_error = std::current_exception();
    return CURL_SEEKFUNC_FAIL;
  }
}

int on_progress(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userp);
  bool ok = true;
  if (t->sends_body) {
    ok = t->report(ulnow, t->upload_expected());
  } else if (t->counts_answer && t->final_headers) {
    ok = t->report(dlnow, t->download_expected());
  }
  // A nonzero result makes libcurl abort.
  return ok ? 0 : 1;
}

}  // namespace

// libcurl keeps the address of `t`, so it must stay in place until the transfer ends.
void set_callbacks(CURL* e, Transfer& t) {
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  // Progress is off by default, and on_progress would not be called without this.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
}

void set_source_callbacks(CURL* e, Transfer& t) {
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
  curl_easy_setopt(e, CURLOPT_READDATA, &t);
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &on_seek);
  curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
}

}  // namespace velmor::transport
