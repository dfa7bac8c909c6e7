// The control interface tests drive the emulator with; JSON under /_emulator/.
#include <algorithm>
#include <stdexcept>

#include "errors.hpp"
#include "server.hpp"

namespace velmor::emulator {
namespace {

// fault_from accepts only these exact spellings, so a mistyped name is refused at once and does
// not become a fault that never fires.
const char* const kOperations[] = {"Login",         "AuthWithGoogle", "ExchangeCLIKey", "RefreshSession",
                                   "Balance",       "EndpointModels", "ModelConfig",    "Quote",
                                   "Submit",        "UploadTickets",  "Query",          "StoragePut",
                                   "StorageGet",    "StorageHead",    "GoogleAuthorize", "GoogleToken",
                                   "*"};
const char* const kKinds[] = {"http_status", "envelope", "delay", "drop", "reset", "truncate"};

// Supplies the words for the default error page in fault_from; a status not listed here gets the
// plain word Error.
const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Error";
  }
}

// An empty body counts as an empty object, so a request without one falls back on the defaults of
// field(). Parsing runs with exceptions off and marks bad text as discarded, which lets one check
// refuse both broken JSON and valid JSON that is no object, such as a list.
nlohmann::json control_body(const httplib::Request& req) {
  if (req.body.empty()) return nlohmann::json::object();
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) throw std::invalid_argument("the body must be a JSON object");
  return body;
}

// A missing key and an explicit null both give the fallback. A value of the wrong type throws an
// error that names the key, so text given for count is reported as a bad value for count.
template <typename T>
T field(const nlohmann::json& body, const char* key, T fallback) {
  // The key has to be looked up before it is read, because indexing a const JSON object with a
  // missing key is undefined.
  if (!body.contains(key) || body[key].is_null()) return fallback;
  try {
    return body[key].get<T>();
  } catch (const nlohmann::json::exception&) {
    throw std::invalid_argument(std::string("bad value for ") + key);
  }
}

// Turns a request body into a checked Fault or throws invalid_argument at the first bad field.
// Operation and kind are required without a test of their own: they default to the empty string,
// which is in neither list.
Fault fault_from(const nlohmann::json& body) {
  Fault f;
  f.operation = field<std::string>(body, "operation", "");
  f.kind = field<std::string>(body, "kind", "");
  if (std::find(std::begin(kOperations), std::end(kOperations), f.operation) == std::end(kOperations)) {
    throw std::invalid_argument("unknown operation \"" + f.operation + "\"");
  }
  if (std::find(std::begin(kKinds), std::end(kKinds), f.kind) == std::end(kKinds)) {
    throw std::invalid_argument("unknown fault kind \"" + f.kind + "\"");
  }
  f.remaining = field<int>(body, "count", 1);
  if (f.remaining < 1) throw std::invalid_argument("count must be at least 1");
  f.delay_ms = field<int>(body, "delay_ms", 0);
  if (f.delay_ms < 0) throw std::invalid_argument("delay_ms must not be negative");
  // The default delay of 0 is fine for the other kinds, but a delay fault would do nothing with
  // it.
  if (f.kind == "delay" && f.delay_ms == 0) throw std::invalid_argument("a delay fault needs delay_ms");
  f.process = field<bool>(body, "process", false);
  f.code = field<int>(body, "code", 0);
  f.message = field<std::string>(body, "message", "");
  if (f.kind == "envelope" && f.code == 0) throw std::invalid_argument("an envelope fault needs a code");
  // The default status depends on kind and code, so both must be read before this line. An
  // envelope fault gets the status that belongs to its code, the other kinds get 502.
  f.status = field<int>(body, "status", f.kind == "envelope" ? http_status_for(f.code) : 502);
  if (f.status < 100 || f.status > 599) throw std::invalid_argument("status must be an HTTP status");
  std::string reason = reason_phrase(f.status);
  // The default page repeats the final status, so 503 gives the heading "503 Service Unavailable".
  // It is built even when the request brings its own body, which then replaces it.
  f.body = field<std::string>(body, "body",
                              "<html>\r\n<head><title>" + std::to_string(f.status) + " " + reason +
                                  "</title></head>\r\n<body>\r\n<center><h1>" + std::to_string(f.status) + " " +
                                  reason + "</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n");
  f.content_type = field<std::string>(body, "content_type", "text/html");
  return f;
}

}  // namespace

// Registers one handler for each method and path. Most follow the same course: read the body with
// control_body, pick values with field, act on state_, and answer with send_json. They report bad
// input by throwing invalid_argument before state_ is touched. The handlers capture this, so they
// must not run once the Emulator is gone.
void Emulator::install_control() {
  control("GET", "/_emulator/info", [this](const auto&, auto& res) { send_json(res, 200, startup_info_); });
  control("POST", "/_emulator/reset", [this](const auto&, auto& res) {
    state_.reset();
    send_json(res, 200, {{"ok", true}});
  });

  control("POST", "/_emulator/faults", [this](const auto& req, auto& res) {
    // The fault is fully checked before it is added, so a refused request leaves the list as it
    // was.
    int id = state_.add_fault(fault_from(control_body(req)));
    send_json(res, 200, {{"id", id}});
  });
  control("GET", "/_emulator/faults", [this](const auto&, auto& res) { send_json(res, 200, {{"faults", state_.faults()}}); });
  control("DELETE", "/_emulator/faults", [this](const auto&, auto& res) {
    state_.clear_faults();
    send_json(res, 200, {{"ok", true}});
  });

  control("POST", "/_emulator/release", [this](const auto&, auto& res) {
    release_pause();
    send_json(res, 200, {{"ok", true}});
  });
  control("GET", "/_emulator/held", [this](const auto&, auto& res) {
    nlohmann::json held = nlohmann::json::object();
    {
      // held_ is shared with other code under stop_mu_. The counts are copied into the reply
      // inside this block, so the lock is already released when the answer is sent.
      std::lock_guard lk(stop_mu_);
      for (const auto& [operation, counts] : held_) held[operation] = {{"now", counts.first}, {"most", counts.second}};
    }
    send_json(res, 200, {{"held", held}});
  });

  control("POST", "/_emulator/tasks/script", [this](const auto& req, auto& res) {
    auto body = control_body(req);
    if (!body.contains("script")) throw std::invalid_argument("script is required");
    std::string task_id = field<std::string>(body, "task_id", "");
    int next = field<int>(body, "next_tasks", 0);
    // Both sides are true when neither was given and both are false when both were, so equality
    // means the request did not choose exactly one target.
    if (task_id.empty() == (next == 0)) throw std::invalid_argument("give either task_id or next_tasks");
    // With a task_id the script goes to that one task; otherwise it is handed over for the given
    // number of tasks still to come.
    if (!task_id.empty()) state_.set_task_script(task_id, body["script"]);
    else state_.script_next_tasks(next, body["script"]);
    send_json(res, 200, {{"ok", true}});
  });
  control("GET", "/_emulator/tasks", [this](const auto&, auto& res) { send_json(res, 200, {{"tasks", state_.tasks()}}); });

  control("POST", "/_emulator/balance", [this](const auto& req, auto& res) {
    auto body = control_body(req);
    // The amount has to be given, as its fallback of 0 would otherwise empty the balance without a
    // word. The two ids may be left out and are then passed on as empty strings.
    if (!body.contains("available_points")) throw std::invalid_argument("available_points is required");
    state_.set_balance(field<std::string>(body, "user_id", ""), field<std::string>(body, "team_id", ""),
                       field<int64_t>(body, "available_points", 0));
    send_json(res, 200, {{"ok", true}});
  });

  control("POST", "/_emulator/tokens/expire", [this](const auto& req, auto& res) {
    auto body = control_body(req);
    // This flag wins over a token in the same body, and the early return keeps the single-token
    // path from running too.
    if (field<bool>(body, "all_access_tokens", false)) {
      state_.expire_all_access_tokens();
      send_json(res, 200, {{"expired", true}});
      return;
    }
    std::string token = field<std::string>(body, "token", "");
    if (token.empty()) throw std::invalid_argument("token is required");
    // An unknown token is answered with 404 and not with a false success, so a test with a stale
    // or mistyped token notices.
    if (!state_.expire(token)) {
      send_json(res, 404, {{"error", "unknown token"}});
      return;
    }
    send_json(res, 200, {{"expired", true}});
  });

  control("GET", "/_emulator/config", [this](const auto&, auto& res) { send_json(res, 200, state_.config()); });
  control("POST", "/_emulator/config", [this](const auto& req, auto& res) {
    // The reply is read back from state_ after the change, so the caller sees the settings now in
    // force and not an echo of its request.
    state_.configure(control_body(req));
    send_json(res, 200, state_.config());
  });

  control("GET", "/_emulator/requests", [this](const auto&, auto& res) {
    send_json(res, 200, {{"requests", state_.requests()}});
  });
  control("DELETE", "/_emulator/requests", [this](const auto&, auto& res) {
    state_.clear_requests();
    send_json(res, 200, {{"ok", true}});
  });
  control("GET", "/_emulator/connections", [this](const auto&, auto& res) {
    // The two numbers come from different places: connections is kept by state_, accepted by the
    // HTTP server itself.
    send_json(res, 200, {{"connections", state_.connections()}, {"accepted", http_.accepted()}});
  });

  control("POST", "/_emulator/objects/remove", [this](const auto& req, auto& res) {
    auto body = control_body(req);
    std::string key = field<std::string>(body, "key", "");
    std::string url = field<std::string>(body, "url", "");
    std::string prefix = base_url_ + "/storage/";
    // An explicit key wins over a url. From a url the key is what lies between the storage prefix
    // and the query, so a path ending in /storage/a/b.png?x=1 gives a/b.png. Without a question
    // mark the length is huge and substr cuts it at the end of the text.
    if (key.empty() && starts_with(url, prefix)) key = url.substr(prefix.size(), url.find('?') - prefix.size());
    // A url that does not start with the storage prefix leaves the key empty and ends here, as
    // does a request with neither field.
    if (key.empty()) throw std::invalid_argument("give the key, or a url on this emulator's storage");
    send_json(res, 200, {{"removed", state_.remove_object(key)}});
  });
}

}  // namespace velmor::emulator
