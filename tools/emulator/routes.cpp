// The service's operations, its storage and the fake Google, as HTTP routes.
#include <vector>

#include "artifacts.hpp"
#include "errors.hpp"
#include "server.hpp"

namespace velmor::emulator {
namespace {

// The false argument makes the parser return a discarded value instead of throwing, so malformed
// JSON, an empty body and a valid list or scalar all give the same ApiError.
nlohmann::json body_of(const httplib::Request& req) {
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) throw ApiError(kInvalid, "the request body must be a JSON object");
  return body;
}

std::string page(const std::string& title, const std::string& text) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body><p>" + text +
         "</p></body></html>\n";
}

// A positive pattern_size means the content is generated while it is being sent, and body is then
// ignored. Otherwise body is sent as it stands.
void send_storage(httplib::Response& res, const State::StorageAnswer& a) {
  res.status = a.status;
  if (!a.etag.empty()) res.set_header("ETag", a.etag);
  if (a.pattern_size > 0) {
    res.set_content_provider(a.pattern_size, a.content_type,
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               // The library calls this repeatedly with the next offset and the
                               // bytes still due. Capping a chunk at 256 KiB keeps memory flat for
                               // any object size: 600 KiB go out as 256, 256 and 88. Passing the
                               // offset on lets each chunk continue the pattern where the last one
                               // ended.
                               std::vector<char> chunk(std::min<size_t>(length, 256 * 1024));
                               fill_pattern(offset, chunk.data(), chunk.size());
                               return sink.write(chunk.data(), chunk.size());
                             });
  } else {
    res.set_content(a.body, a.content_type);
  }
}

}  // namespace

void Emulator::install_service() {
  // Handlers run long after this function has returned, so they must capture user_of by value; a
  // reference to this local would dangle.
  auto user_of = [this](const httplib::Request& req) { return state_.authenticate(req.get_header_value("Authorization")); };

  route("POST", "/api/users/login", "Login", [this](const auto& req, auto& res) {
    auto b = body_of(req);
    send_data(res, state_.login(string_field(b, "email"), string_field(b, "password"), string_field(b, "device_id")));
  });
  route("POST", "/api/users/auth", "AuthWithGoogle", [this](const auto& req, auto& res) {
    auto b = body_of(req);
    if (string_field(b, "identifier") != "google") throw ApiError(kInvalid, "identifier must be \"google\"");
    send_data(res, state_.sign_in_google(string_field(b, "token"), string_field(b, "device_id")));
  });
  route("POST", "/api/users/cli/exchange", "ExchangeCLIKey", [this](const auto& req, auto& res) {
    auto b = body_of(req);
    send_data(res, state_.exchange_cli_key(string_field(b, "key"), string_field(b, "device_id")));
  });
  route("POST", "/api/users/refresh", "RefreshSession", [this](const auto& req, auto& res) {
    auto b = body_of(req);
    send_data(res, state_.refresh(string_field(b, "refresh_token"), string_field(b, "device_id")));
  });
  route("GET", "/api/v1/points/balance", "Balance",
        [this, user_of](const auto& req, auto& res) { send_data(res, state_.balance(user_of(req))); });
  route("GET", "/api/pipeline/models/endpoint", "EndpointModels", [this, user_of](const auto& req, auto& res) {
    // The user is not needed for the answer; the call is there to run authentication before
    // anything is sent.
    user_of(req);
    send_data(res, registry_.endpoint_models());
  });
  route("GET", "/api/pipeline/models/config", "ModelConfig", [this, user_of](const auto& req, auto& res) {
    user_of(req);
    auto params = query_params(req);
    auto it = params.find("model_id");
    if (it == params.end() || it->second.empty()) throw ApiError(kInvalid, "model_id is required");
    // Answers for inactive models too, unlike the pricing route, because model_config does not
    // look at that flag.
    auto config = registry_.model_config(it->second);
    if (!config) throw ApiError(kNotFound, "model " + it->second + " does not exist");
    send_data(res, *config);
  });
  route("POST", "/api/pipeline/pricing/calculate", "Quote", [this, user_of](const auto& req, auto& res) {
    user_of(req);
    send_data(res, state_.quote(body_of(req)));
  });
  route("POST", "/api/pipeline/agents/flexible/batch-process", "Submit", [this, user_of](const auto& req, auto& res) {
    // A separate statement fixes the order: the user is authenticated before the body is parsed.
    // As two arguments of one call, their order would be unspecified. The upload and query routes
    // below do the same.
    std::string user = user_of(req);
    send_data(res, state_.submit(user, body_of(req), base_url_));
  });
  route("POST", "/api/pipeline/assets/upload-ticket", "UploadTickets", [this, user_of](const auto& req, auto& res) {
    std::string user = user_of(req);
    send_data(res, state_.upload_tickets(user, body_of(req), base_url_));
  });
  route("POST", "/api/pipeline/agents/flexible/batch-query", "Query", [this, user_of](const auto& req, auto& res) {
    std::string user = user_of(req);
    send_data(res, state_.query(user, body_of(req), base_url_));
  });
  // Other paths under /api answer the way the service answers unknown operations.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    // Must stay after the specific /api routes. httplib tries handlers in the order they were
    // registered and takes the first match, so an earlier catch-all would swallow them.
    route(method, "/api/.*", "Unknown", [](const auto& req, auto& res) {
      send_error(res, kNotFound, "no operation " + req.method + " " + req.path);
    });
  }
  // Registered directly on the server rather than through route, and without authentication. The
  // pattern takes exactly one path segment as the task id.
  http_.Get("/tasks/([^/]+)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(page("Task " + req.matches[1].str(), "Task " + req.matches[1].str() +
                                                             " runs on the velmor emulator; query it with the CLI."),
                    "text/html; charset=utf-8");
  });
}

void Emulator::install_storage() {
  // The capture accepts slashes, so an object key may have several segments; GET uses the same
  // pattern and therefore reads back the same key.
  route("PUT", "/storage/(.+)", "StoragePut", [this](const auto& req, auto& res) {
    send_storage(res, state_.storage_put(req.matches[1].str(), query_params(req), req.get_header_value("Content-Type"),
                                         req.body));
  });
  route("GET", "/storage/(.+)", "StorageGet",
        [this](const auto& req, auto& res) { send_storage(res, state_.storage_get(req.matches[1].str())); });
}

void Emulator::install_google() {
  route("GET", "/_google/o/oauth2/v2/auth", "GoogleAuthorize", [this](const auto& req, auto& res) {
    State::Redirect r = state_.google_authorize(query_params(req));
    // Errors are shown as an HTML page with status 400 and no redirect. The return is needed,
    // since falling through would replace the page's status with 302.
    if (!r.error.empty()) {
      res.status = 400;
      res.set_content(page("Sign in - Google Accounts", "Error 400: " + r.error), "text/html; charset=utf-8");
      return;
    }
    res.set_redirect(r.location, 302);
  });
  route("POST", "/_google/token", "GoogleToken", [this](const auto& req, auto& res) {
    httplib::Params form;
    // Compared in lower case and as a prefix because media types ignore case and may carry a
    // suffix such as "; charset=utf-8". With another content type the form stays empty, and
    // google_token still decides the answer.
    if (starts_with(to_lower(req.get_header_value("Content-Type")), "application/x-www-form-urlencoded")) {
      for (auto& [k, v] : parse_form(req.body)) form.emplace(k, v);
    }
    // The second argument is the base under which both Google routes are mounted, so it must
    // change along with their paths.
    auto [status, body] = state_.google_token(form, base_url_ + "/_google");
    send_json(res, status, body);
  });
}

}  // namespace velmor::emulator
