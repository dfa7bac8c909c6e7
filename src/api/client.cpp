/*
 * Turns each service operation into one transport call and its answer into a typed record. A
 * method fills a request record, takes its options from unsigned_call or signed_call, and hands
 * both to call, which serialises the request and decodes the raw data inside the transport's
 * callback; reads without a body get there through get. Nothing here catches exceptions, so a
 * decoding failure is left to the transport that runs the callback.
 */
#include "api/client.hpp"

#include <chrono>
#include <type_traits>

namespace velmor::api {

namespace {

using std::chrono::seconds;
using transport::RequestOptions;

// Attempts stay at 1 whatever no_retry says; the flag is passed on separately.
RequestOptions unsigned_call(bool no_retry) {
  RequestOptions o;
  o.no_auth = true;
  o.no_retry = no_retry;
  o.attempts = 1;
  o.timeout = seconds(60);
  return o;
}

RequestOptions signed_call(int attempts, util::Duration timeout = seconds(60)) {
  RequestOptions o;
  o.attempts = attempts;
  o.timeout = timeout;
  return o;
}

template <class T>
void decode_into(std::string_view raw, T& out) {
  from_json(util::Value::parse(raw), out);
}

// Overload resolution prefers this non-template to the template above. It has to be declared
// before call, or QueryResponse would silently go through from_json instead.
void decode_into(std::string_view raw, QueryResponse& out) { out = decode_query_response(raw); }

template <class T, class Req>
T call(const transport::Client& t, const util::Context& ctx, const char* method, const std::string& path,
       const Req* req, const RequestOptions& opts) {
  T out{};
  // Owns the serialised request until do_call returns, because json only points into it.
  std::optional<util::Json> body;
  // Stays null when req is null, so a GET hands the transport no body.
  const util::Json* json = nullptr;
  if constexpr (std::is_same_v<Req, util::Json>) {
    json = req;  // already a value: not copied again
  } else if (req) {
    json = &body.emplace(*req);
  }
  // The callback is the only place out is written; without it the caller would get the
  // value-initialised T.
  t.do_call(ctx, method, path, json, [&](std::string_view raw) { decode_into(raw, out); }, opts);
  return out;
}

template <class T>
T get(const transport::Client& t, const util::Context& ctx, const std::string& path, const RequestOptions& opts) {
  // Both types are spelled out because Req can't be deduced from nullptr.
  return call<T, util::Json>(t, ctx, "GET", path, nullptr, opts);
}

}  // namespace

LoginData Client::login(const util::Context& ctx, const std::string& email, const std::string& password,
                        const std::string& device_id) const {
  LoginRequest req{email, password, device_id};
  return call<LoginData>(transport_, ctx, "POST", "/api/users/login", &req, unsigned_call(false));
}

LoginData Client::auth_with_google(const util::Context& ctx, const std::string& id_token,
                                   const std::string& device_id) const {
  AuthRequest req;
  req.token = id_token;
  req.device_id = device_id;
  RequestOptions opts = unsigned_call(true);
  // A new connection rules out the HTTP library's resend after a dead kept-alive one, which
  // attempts = 1 alone doesn't cover.
  opts.fresh_connection = true;
  return call<LoginData>(transport_, ctx, "POST", "/api/users/auth", &req, opts);
}

LoginData Client::exchange_cli_key(const util::Context& ctx, const std::string& key,
                                   const std::string& device_id) const {
  CLIExchangeRequest req{key, device_id};
  // One attempt, but on the pooled connection: an exchange the HTTP library
  // sends again after a dead kept-alive connection costs nothing.
  return call<LoginData>(transport_, ctx, "POST", "/api/users/cli/exchange", &req, unsigned_call(true));
}

LoginData Client::refresh_session(const util::Context& ctx, const std::string& refresh_token,
                                  const std::string& device_id) const {
  RefreshRequest req{refresh_token, device_id};
  return call<LoginData>(transport_, ctx, "POST", "/api/users/refresh", &req, unsigned_call(false));
}

PointsBalance Client::balance(const util::Context& ctx) const {
  return get<PointsBalance>(transport_, ctx, "/api/v1/points/balance", signed_call(3));
}

EndpointModelList Client::endpoint_models(const util::Context& ctx) const {
  return get<EndpointModelList>(transport_, ctx, "/api/pipeline/models/endpoint", signed_call(3));
}

ModelConfig Client::model_config(const util::Context& ctx, const std::string& model_id) const {
  RequestOptions opts = signed_call(3);
  opts.query["model_id"] = {model_id};
  return get<ModelConfig>(transport_, ctx, "/api/pipeline/models/config", opts);
}

PriceQuote Client::quote(const util::Context& ctx, const GenerationRequest& req) const {
  // Priced per item (the caller multiplies): the request without its
  // quantity, taken from the request itself rather than a copy of it.
  util::Json priced(req);
  priced.erase("quantity");
  return call<PriceQuote>(transport_, ctx, "POST", "/api/pipeline/pricing/calculate", &priced, signed_call(2));
}

SubmitResponse Client::submit(const util::Context& ctx, const GenerationRequest& req) const {
  // Three settings work together to keep a submission from going out twice: a single attempt and
  // no_retry for the transport, a fresh connection for the HTTP library's own resend. Loosening
  // one could submit the same batch again after a lost answer.
  RequestOptions opts = signed_call(1, kSubmitTimeout);
  opts.no_retry = true;
  opts.fresh_connection = true;
  return call<SubmitResponse>(transport_, ctx, "POST", "/api/pipeline/agents/flexible/batch-process", &req, opts);
}

UploadTicketData Client::upload_tickets(const util::Context& ctx, const std::vector<UploadTicketFile>& files) const {
  UploadTicketRequest req{files};
  return call<UploadTicketData>(transport_, ctx, "POST", "/api/pipeline/assets/upload-ticket", &req, signed_call(2));
}

QueryResponse Client::query(const util::Context& ctx, const std::vector<std::string>& task_ids) const {
  // The ids travel in the body, so this lookup is a POST, yet it gets three attempts where submit
  // gets one.
  QueryRequest req{task_ids};
  return call<QueryResponse>(transport_, ctx, "POST", "/api/pipeline/agents/flexible/batch-query", &req,
                             signed_call(3));
}

}  // namespace velmor::api
