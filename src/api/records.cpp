#include "api/records.hpp"

#include <limits>

#include "transport/rawjson.hpp"
#include "util/error.hpp"
#include "util/strings.hpp"

namespace velmor::api {

namespace {

using util::Json;
using util::Value;

const char* kind_of(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      return "object";
    case Value::value_t::array:
      return "array";
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::null:
      return "null";
    default:
      return "number";
  }
}

[[noreturn]] void mismatch(const Value& v, const std::string& where, const char* want) {
  std::string got = kind_of(v);
  if (v.is_number()) got = "number " + v.dump();
  throw util::Error(util::format("json: cannot unmarshal %s into %s of type %s", got, where, want));
}

// Each read leaves `out` unchanged for JSON null, as a missing key does.
void read(const Value& v, std::string& out, const std::string& where) {
  if (v.is_null()) return;
  if (!v.is_string()) mismatch(v, where, "string");
  out = v.get<std::string>();
}

void read(const Value& v, int64_t& out, const std::string& where) {
  if (v.is_null()) return;
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) mismatch(v, where, "integer");
    out = static_cast<int64_t>(v.get<uint64_t>());
    return;
  }
  if (!v.is_number_integer()) mismatch(v, where, "integer");
  out = v.get<int64_t>();
}

void read(const Value& v, double& out, const std::string& where) {
  if (v.is_null()) return;
  if (!v.is_number()) mismatch(v, where, "number");
  out = v.get<double>();
}

void read(const Value& v, bool& out, const std::string& where) {
  if (v.is_null()) return;
  if (!v.is_boolean()) mismatch(v, where, "bool");
  out = v.get<bool>();
}

template <class T>
auto read(const Value& v, T& out, const std::string& where) -> decltype(from_json(v, out)) {
  if (v.is_null()) return;
  if (!v.is_object()) mismatch(v, where, "object");
  from_json(v, out);
}

template <class T>
void read(const Value& v, std::vector<T>& out, const std::string& where) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) mismatch(v, where, "list");
  std::vector<T> list;
  list.reserve(v.size());
  for (const auto& e : v) {
    T item{};
    read(e, item, where + "[]");
    list.push_back(std::move(item));
  }
  out = std::move(list);
}

template <class T>
void read(const Value& v, std::optional<T>& out, const std::string& where) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  T item{};
  read(v, item, where);
  out = std::move(item);
}

// The members of one record, read by key.
class Fields {
 public:
  Fields(const Value& j, const char* record) : j_(j), record_(record) {
    if (!j.is_object() && !j.is_null()) mismatch(j, record, "object");
  }

  template <class T>
  Fields& operator()(const char* key, T& out) {
    if (!j_.is_object()) return *this;
    auto it = j_.find(key);
    if (it != j_.end()) read(*it, out, std::string(record_) + "." + key);
    return *this;
  }

  // Any JSON value, kept as it came (null included).
  Fields& any(const char* key, Value& out) {
    if (!j_.is_object()) return *this;
    if (auto it = j_.find(key); it != j_.end()) out = *it;
    return *this;
  }

  // A JSON object of any members, or null.
  Fields& object(const char* key, Value& out) {
    if (!j_.is_object()) return *this;
    if (auto it = j_.find(key); it != j_.end()) {
      if (!it->is_object() && !it->is_null()) mismatch(*it, std::string(record_) + "." + key, "object");
      out = *it;
    }
    return *this;
  }

 private:
  const Value& j_;
  const char* record_;
};

Json as_json(const Value& v) { return Json(v); }

template <class T>
Json list_json(const std::vector<T>& list) {
  Json a = Json::array();
  for (const auto& e : list) a.push_back(Json(e));
  return a;
}

template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// ---- derived operations ----

std::vector<std::string> SubmitResponse::succeeded_task_ids() const {
  std::vector<std::string> ids;
  for (const auto& t : tasks) {
    if (t.success && !t.task_id.empty()) ids.push_back(t.task_id);
  }
  return ids;
}

std::optional<std::map<std::string, Override>> SubmitResponse::overrides() const {
  std::map<std::string, Override> out;
  if (ratio_override) out["ratio"] = *ratio_override;
  if (resolution_override) out["resolution"] = *resolution_override;
  if (duration_override) out["duration"] = *duration_override;
  if (out.empty()) return std::nullopt;
  return out;
}

std::string QueryTask::failure_message() const {
  for (const std::string* s : {&error, &message, &error_code}) {
    if (!s->empty()) return *s;
  }
  return "task failed";
}

const QueryTask* QueryResponse::find(const std::string& task_id) const {
  for (const auto& t : tasks) {
    if (t.task_id == task_id) return &t;
  }
  return nullptr;
}

const std::vector<std::string>& request_types() {
  static const std::vector<std::string> kTypes = {"image", "video", "audio", "text"};
  return kTypes;
}

bool is_request_type(std::string_view word) {
  for (const auto& t : request_types()) {
    if (t == word) return true;
  }
  return false;
}

std::string wire_request_type_for(const std::string& type, const std::vector<std::string>& images,
                                  const std::vector<std::string>& videos) {
  if (type != "text") return type;
  if (!videos.empty()) return "video-to-text";
  if (!images.empty()) return "image-to-text";
  return "llm";
}

// ---- OutputSlice ----

OutputSlice decode_output_slice(std::string_view raw) {
  std::string text = util::trim(raw);
  if (text.empty() || text == "null") return {};
  auto v = Value::parse(text, nullptr, false);
  if (!v.is_discarded()) {
    if (v.is_array()) {
      bool strings = true;
      for (const auto& e : v) strings = strings && (e.is_string() || e.is_null());
      if (strings) {
        OutputSlice out;
        for (const auto& e : v) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
        return out;
      }
    } else if (v.is_string()) {
      return {v.get<std::string>()};
    }
  }
  auto compacted = transport::rawjson::compact(text);
  return {compacted ? *compacted : text};
}

QueryResponse decode_query_response(std::string_view raw) {
  QueryResponse r;
  from_json(Value::parse(raw), r);
  // Each task's outputs from the text the service sent, not a re-encoding.
  if (auto tasks = transport::rawjson::member(raw, "tasks")) {
    auto items = transport::rawjson::elements(*tasks);
    if (items.size() == r.tasks.size()) {
      for (size_t i = 0; i < items.size(); ++i) {
        auto data = transport::rawjson::member(items[i], "data");
        r.tasks[i].data = data ? decode_output_slice(*data) : OutputSlice{};
      }
    }
  }
  return r;
}

// ---- to_json ----

void to_json(Json& j, const LoginRequest& r) {
  j = Json{{"email", r.email}, {"password", r.password}, {"device_id", r.device_id}};
}

void to_json(Json& j, const AuthRequest& r) {
  j = Json{{"token", r.token}, {"identifier", r.identifier}};
  if (!r.device_id.empty()) j["device_id"] = r.device_id;
}

void to_json(Json& j, const CLIExchangeRequest& r) { j = Json{{"key", r.key}, {"device_id", r.device_id}}; }

void to_json(Json& j, const RefreshRequest& r) {
  j = Json{{"refresh_token", r.refresh_token}, {"device_id", r.device_id}};
}

void to_json(Json& j, const Team& r) { j = Json{{"team_id", r.team_id}, {"team_name", r.team_name}}; }

void to_json(Json& j, const LoginData& r) {
  j = Json::object();
  j["token"] = r.token;
  j["refresh_token"] = r.refresh_token;
  j["user_id"] = r.user_id;
  j["session_id"] = r.session_id;
  j["device_id"] = r.device_id;
  j["expires_at"] = r.expires_at;
  j["refresh_token_expires_at"] = r.refresh_token_expires_at;
  j["username"] = r.username;
  j["email"] = r.email;
  j["roles"] = list_json(r.roles);
  j["user_type"] = r.user_type;
  j["teams"] = list_json(r.teams);
  j["current_team_id"] = optional_json(r.current_team_id);
  j["is_new_user"] = r.is_new_user;
}

void to_json(Json& j, const PointsBalance& r) {
  j = Json::object();
  j["user_id"] = r.user_id;
  j["total_points"] = r.total_points;
  j["used_points"] = r.used_points;
  j["available_points"] = r.available_points;
  j["frozen_points"] = r.frozen_points;
  j["plan"] = r.plan;
  j["is_yearly"] = r.is_yearly;
}

void to_json(Json& j, const EndpointModel& r) {
  j = Json::object();
  j["model_id"] = r.model_id;
  j["name"] = r.name;
  j["description"] = r.description;
  j["model_type"] = r.model_type;
  j["category"] = r.category;
  j["request_schema"] = as_json(r.request_schema);
  j["default_params"] = as_json(r.default_params);
  j["pricing"] = r.pricing;
  j["discount"] = r.discount;
  j["discounted_points"] = r.discounted_points;
  j["is_active"] = r.is_active;
}

void to_json(Json& j, const EndpointModelList& r) {
  j = Json::object();
  j["models"] = list_json(r.models);
  j["total"] = r.total;
}

void to_json(Json& j, const ModelPricing& r) { j = Json{{"base_price", r.base_price}, {"formula", r.formula}}; }

void to_json(Json& j, const ModelConfig& r) {
  j = Json::object();
  j["model_id"] = r.model_id;
  j["name"] = r.name;
  j["type"] = r.type;
  j["description"] = r.description;
  j["default_params"] = as_json(r.default_params);
  j["request_object"] = as_json(r.request_object);
  j["pricing"] = optional_json(r.pricing);
  j["sort_order"] = r.sort_order;
  j["server"] = r.server;
  j["api_path"] = r.api_path;
}

void to_json(Json& j, const GenerationRequest& r) {
  j = Json::object();
  j["model_id"] = r.model_id;
  j["request_type"] = r.request_type;
  if (!r.prompt.empty()) j["prompt"] = r.prompt;
  if (r.params.is_object() && !r.params.empty()) j["params"] = as_json(r.params);
  if (!r.images.empty()) j["images"] = list_json(r.images);
  if (!r.end_image.empty()) j["end_image"] = r.end_image;
  if (!r.videos.empty()) j["videos"] = list_json(r.videos);
  if (!r.audio.empty()) j["audio"] = r.audio;
  if (r.quantity != 0) j["quantity"] = r.quantity;
  if (!r.team_id.empty()) j["team_id"] = r.team_id;
}

void to_json(Json& j, const PriceQuote& r) {
  j = Json::object();
  j["model_id"] = r.model_id;
  j["required_points"] = r.required_points;
  j["discount"] = r.discount;
  j["discounted_points"] = r.discounted_points;
}

void to_json(Json& j, const Override& r) { j = Json{{"from", as_json(r.from)}, {"to", as_json(r.to)}}; }

void to_json(Json& j, const SubmitTask& r) {
  j = Json::object();
  j["index"] = r.index;
  j["success"] = r.success;
  j["task_id"] = r.task_id;
  j["task_url"] = r.task_url;
  j["billing_status"] = r.billing_status;
  j["error"] = r.error;
  j["error_code"] = r.error_code;
  j["error_subcode"] = r.error_subcode;
  j["retryable"] = r.retryable;
  j["auto_retry"] = r.auto_retry;
  j["upstream_status"] = r.upstream_status;
  j["retry_after"] = r.retry_after;
}

void to_json(Json& j, const SubmitResponse& r) {
  j = Json::object();
  j["tasks"] = list_json(r.tasks);
  j["quantity"] = r.quantity;
  j["success_count"] = r.success_count;
  j["failed_count"] = r.failed_count;
  j["pending_billing_count"] = r.pending_billing_count;
  j["ratio_override"] = optional_json(r.ratio_override);
  j["resolution_override"] = optional_json(r.resolution_override);
  j["duration_override"] = optional_json(r.duration_override);
}

void to_json(Json& j, const UploadTicketFile& r) {
  j = Json{{"md5", r.md5}, {"content_type", r.content_type}, {"size", r.size}};
}

void to_json(Json& j, const UploadTicketRequest& r) { j = Json{{"files", list_json(r.files)}}; }

void to_json(Json& j, const UploadTicket& r) {
  j = Json::object();
  j["md5"] = r.md5;
  j["key"] = r.key;
  j["upload_url"] = r.upload_url;
  j["url"] = r.url;
  j["method"] = r.method;
  j["content_type"] = r.content_type;
  j["size"] = r.size;
  j["expires_at"] = r.expires_at;
}

void to_json(Json& j, const UploadTicketData& r) {
  j = Json::object();
  j["tickets"] = list_json(r.tickets);
  j["max_size"] = r.max_size;
  j["allowed_types"] = list_json(r.allowed_types);
}

void to_json(Json& j, const QueryRequest& r) { j = Json{{"task_ids", list_json(r.task_ids)}}; }

void to_json(Json& j, const TaskBilling& r) {
  j = Json::object();
  j["billing_status"] = r.billing_status;
  j["consumed_points"] = r.consumed_points;
  j["required_points"] = r.required_points;
  j["retry_count"] = r.retry_count;
  j["task_id"] = r.task_id;
  j["task_status"] = r.task_status;
  j["back_url"] = r.back_url;
  j["updated_at"] = r.updated_at;
}

void to_json(Json& j, const QueryTask& r) {
  j = Json::object();
  j["task_id"] = r.task_id;
  j["success"] = r.success;
  j["code"] = r.code;
  j["message"] = r.message;
  j["data"] = list_json(r.data);
  j["privacy_retry"] = r.privacy_retry;
  j["moderation_retry"] = r.moderation_retry;
  j["error"] = r.error;
  j["error_code"] = r.error_code;
  j["error_subcode"] = r.error_subcode;
  j["retryable"] = r.retryable;
  j["auto_retry"] = r.auto_retry;
  j["continue_polling"] = optional_json(r.continue_polling);
  j["billing"] = optional_json(r.billing);
}

void to_json(Json& j, const QueryResponse& r) {
  j = Json::object();
  j["tasks"] = list_json(r.tasks);
  j["success_count"] = r.success_count;
  j["failed_count"] = r.failed_count;
  j["internal_error_count"] = r.internal_error_count;
  j["has_system_error"] = r.has_system_error;
}

// ---- from_json ----

void from_json(const Value& j, LoginRequest& r) {
  Fields(j, "LoginRequest")("email", r.email)("password", r.password)("device_id", r.device_id);
}

void from_json(const Value& j, AuthRequest& r) {
  Fields(j, "AuthRequest")("token", r.token)("identifier", r.identifier)("device_id", r.device_id);
}

void from_json(const Value& j, CLIExchangeRequest& r) { Fields(j, "CLIExchangeRequest")("key", r.key)("device_id", r.device_id); }

void from_json(const Value& j, RefreshRequest& r) {
  Fields(j, "RefreshRequest")("refresh_token", r.refresh_token)("device_id", r.device_id);
}

void from_json(const Value& j, Team& r) { Fields(j, "Team")("team_id", r.team_id)("team_name", r.team_name); }

void from_json(const Value& j, LoginData& r) {
  Fields(j, "LoginData")("token", r.token)("refresh_token", r.refresh_token)("user_id", r.user_id)(
      "session_id", r.session_id)("device_id", r.device_id)("expires_at", r.expires_at)(
      "refresh_token_expires_at", r.refresh_token_expires_at)("username", r.username)("email", r.email)(
      "roles", r.roles)("user_type", r.user_type)("teams", r.teams)("current_team_id", r.current_team_id)(
      "is_new_user", r.is_new_user);
}

void from_json(const Value& j, PointsBalance& r) {
  Fields(j, "PointsBalance")("user_id", r.user_id)("total_points", r.total_points)("used_points", r.used_points)(
      "available_points", r.available_points)("frozen_points", r.frozen_points)("plan", r.plan)("is_yearly",
                                                                                                 r.is_yearly);
}

void from_json(const Value& j, EndpointModel& r) {
  Fields(j, "EndpointModel")("model_id", r.model_id)("name", r.name)("description", r.description)(
      "model_type", r.model_type)("category", r.category)
      .object("request_schema", r.request_schema)
      .object("default_params", r.default_params)("pricing", r.pricing)("discount", r.discount)(
          "discounted_points", r.discounted_points)("is_active", r.is_active);
}

void from_json(const Value& j, EndpointModelList& r) {
  Fields(j, "EndpointModelList")("models", r.models)("total", r.total);
}

void from_json(const Value& j, ModelPricing& r) {
  Fields(j, "ModelPricing")("base_price", r.base_price)("formula", r.formula);
}

void from_json(const Value& j, ModelConfig& r) {
  Fields(j, "ModelConfig")("model_id", r.model_id)("name", r.name)("type", r.type)("description", r.description)
      .object("default_params", r.default_params)
      .object("request_object", r.request_object)("pricing", r.pricing)("sort_order", r.sort_order)(
          "server", r.server)("api_path", r.api_path);
}

void from_json(const Value& j, GenerationRequest& r) {
  Fields(j, "GenerationRequest")("model_id", r.model_id)("request_type", r.request_type)("prompt", r.prompt)
      .object("params", r.params)("images", r.images)("end_image", r.end_image)("videos", r.videos)(
          "audio", r.audio)("quantity", r.quantity)("team_id", r.team_id);
  if (r.params.is_null()) r.params = Value::object();
}

void from_json(const Value& j, PriceQuote& r) {
  Fields(j, "PriceQuote")("model_id", r.model_id)("required_points", r.required_points)("discount", r.discount)(
      "discounted_points", r.discounted_points);
}

void from_json(const Value& j, Override& r) { Fields(j, "Override").any("from", r.from).any("to", r.to); }

void from_json(const Value& j, SubmitTask& r) {
  Fields(j, "SubmitTask")("index", r.index)("success", r.success)("task_id", r.task_id)("task_url", r.task_url)(
      "billing_status", r.billing_status)("error", r.error)("error_code", r.error_code)(
      "error_subcode", r.error_subcode)("retryable", r.retryable)("auto_retry", r.auto_retry)(
      "upstream_status", r.upstream_status)("retry_after", r.retry_after);
}

void from_json(const Value& j, SubmitResponse& r) {
  Fields(j, "SubmitResponse")("tasks", r.tasks)("quantity", r.quantity)("success_count", r.success_count)(
      "failed_count", r.failed_count)("pending_billing_count", r.pending_billing_count)(
      "ratio_override", r.ratio_override)("resolution_override", r.resolution_override)("duration_override",
                                                                                          r.duration_override);
}

void from_json(const Value& j, UploadTicketFile& r) {
  Fields(j, "UploadTicketFile")("md5", r.md5)("content_type", r.content_type)("size", r.size);
}

void from_json(const Value& j, UploadTicketRequest& r) { Fields(j, "UploadTicketRequest")("files", r.files); }

void from_json(const Value& j, UploadTicket& r) {
  Fields(j, "UploadTicket")("md5", r.md5)("key", r.key)("upload_url", r.upload_url)("url", r.url)(
      "method", r.method)("content_type", r.content_type)("size", r.size)("expires_at", r.expires_at);
}

void from_json(const Value& j, UploadTicketData& r) {
  Fields(j, "UploadTicketData")("tickets", r.tickets)("max_size", r.max_size)("allowed_types", r.allowed_types);
}

void from_json(const Value& j, QueryRequest& r) { Fields(j, "QueryRequest")("task_ids", r.task_ids); }

void from_json(const Value& j, TaskBilling& r) {
  Fields(j, "TaskBilling")("billing_status", r.billing_status)("consumed_points", r.consumed_points)(
      "required_points", r.required_points)("retry_count", r.retry_count)("task_id", r.task_id)(
      "task_status", r.task_status)("back_url", r.back_url)("updated_at", r.updated_at);
}

void from_json(const Value& j, QueryTask& r) {
  Fields(j, "QueryTask")("task_id", r.task_id)("success", r.success)("code", r.code)("message", r.message)(
      "privacy_retry", r.privacy_retry)("moderation_retry", r.moderation_retry)("error", r.error)(
      "error_code", r.error_code)("error_subcode", r.error_subcode)("retryable", r.retryable)(
      "auto_retry", r.auto_retry)("continue_polling", r.continue_polling)("billing", r.billing);
  if (j.is_object()) {
    if (auto it = j.find("data"); it != j.end()) r.data = decode_output_slice(util::to_json(*it, false));
  }
}

void from_json(const Value& j, QueryResponse& r) {
  Fields(j, "QueryResponse")("tasks", r.tasks)("success_count", r.success_count)("failed_count", r.failed_count)(
      "internal_error_count", r.internal_error_count)("has_system_error", r.has_system_error);
}

}  // namespace velmor::api
