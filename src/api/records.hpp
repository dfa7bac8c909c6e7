#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/record.hpp"

// The records the service client sends and receives, each with its one list
// of JSON keys (util/record.hpp). Requests are written in the keys' listed
// order; answers are read leniently (missing keys and nulls read as empty,
// unknown keys ignored) but a value of the wrong type fails the decoding.
// JSON values passed through from the service (parameters, defaults,
// schemas, overrides) stay util::Value, so integers and floats print as
// they came.
namespace velmor::api {

using util::field;
using util::record;

// ---- sign-in ----

struct LoginRequest {
  std::string email;
  std::string password;
  std::string device_id;  // always sent, also when empty

  static constexpr auto fields() {
    using R = LoginRequest;
    return record("LoginRequest", field("email", &R::email), field("password", &R::password),
                  field("device_id", &R::device_id));
  }
};

struct AuthRequest {
  std::string token;  // the Google ID token
  std::string identifier = "google";
  std::string device_id;

  static constexpr auto fields() {
    using R = AuthRequest;
    return record("AuthRequest", field("token", &R::token), field("identifier", &R::identifier),
                  field("device_id", &R::device_id).omit_when_empty());
  }
};

struct CLIExchangeRequest {
  std::string key;
  std::string device_id;

  static constexpr auto fields() {
    using R = CLIExchangeRequest;
    return record("CLIExchangeRequest", field("key", &R::key), field("device_id", &R::device_id));
  }
};

struct RefreshRequest {
  std::string refresh_token;
  std::string device_id;

  static constexpr auto fields() {
    using R = RefreshRequest;
    return record("RefreshRequest", field("refresh_token", &R::refresh_token), field("device_id", &R::device_id));
  }
};

struct Team {
  std::string team_id;
  std::string team_name;

  static constexpr auto fields() {
    using R = Team;
    return record("Team", field("team_id", &R::team_id), field("team_name", &R::team_name));
  }
};

// The answer of every sign-in operation.
struct LoginData {
  std::string token;
  std::string refresh_token;
  std::string user_id;
  std::string session_id;
  std::string device_id;
  std::string expires_at;                // RFC 3339
  std::string refresh_token_expires_at;  // RFC 3339
  std::string username;
  std::string email;
  std::vector<std::string> roles;
  std::string user_type;
  std::optional<std::vector<Team>> teams;  // nothing when the answer had no list
  std::optional<std::string> current_team_id;
  bool is_new_user = false;

  static constexpr auto fields() {
    using R = LoginData;
    return record("LoginData", field("token", &R::token), field("refresh_token", &R::refresh_token),
                  field("user_id", &R::user_id), field("session_id", &R::session_id), field("device_id", &R::device_id),
                  field("expires_at", &R::expires_at), field("refresh_token_expires_at", &R::refresh_token_expires_at),
                  field("username", &R::username), field("email", &R::email), field("roles", &R::roles),
                  field("user_type", &R::user_type), field("teams", &R::teams),
                  field("current_team_id", &R::current_team_id), field("is_new_user", &R::is_new_user));
  }
};

struct PointsBalance {
  std::string user_id;
  int64_t total_points = 0;
  int64_t used_points = 0;
  int64_t available_points = 0;
  int64_t frozen_points = 0;
  std::string plan;
  bool is_yearly = false;

  static constexpr auto fields() {
    using R = PointsBalance;
    return record("PointsBalance", field("user_id", &R::user_id), field("total_points", &R::total_points),
                  field("used_points", &R::used_points), field("available_points", &R::available_points),
                  field("frozen_points", &R::frozen_points), field("plan", &R::plan),
                  field("is_yearly", &R::is_yearly));
  }
};

// ---- model registry ----

struct EndpointModel {
  std::string model_id;
  std::string name;
  std::string description;
  std::string model_type;  // capability name, such as "text-to-image"
  std::string category;
  util::Value request_schema;  // object, null when absent
  util::Value default_params;  // object, null when absent
  int64_t pricing = 0;
  double discount = 0;
  int64_t discounted_points = 0;
  bool is_active = false;

  static constexpr auto fields() {
    using R = EndpointModel;
    return record("EndpointModel", field("model_id", &R::model_id), field("name", &R::name),
                  field("description", &R::description), field("model_type", &R::model_type),
                  field("category", &R::category), field("request_schema", &R::request_schema).object(),
                  field("default_params", &R::default_params).object(), field("pricing", &R::pricing),
                  field("discount", &R::discount), field("discounted_points", &R::discounted_points),
                  field("is_active", &R::is_active));
  }
};

struct EndpointModelList {
  std::vector<EndpointModel> models;
  int64_t total = 0;

  static constexpr auto fields() {
    using R = EndpointModelList;
    return record("EndpointModelList", field("models", &R::models), field("total", &R::total));
  }
};

struct ModelPricing {
  double base_price = 0;
  std::string formula;

  static constexpr auto fields() {
    using R = ModelPricing;
    return record("ModelPricing", field("base_price", &R::base_price), field("formula", &R::formula));
  }
};

struct ModelConfig {
  std::string model_id;
  std::string name;
  std::string type;
  std::string description;
  util::Value default_params;  // object, null when absent
  util::Value request_object;  // object, null when absent
  std::optional<ModelPricing> pricing;
  int64_t sort_order = 0;
  std::string server;
  std::string api_path;

  static constexpr auto fields() {
    using R = ModelConfig;
    return record("ModelConfig", field("model_id", &R::model_id), field("name", &R::name), field("type", &R::type),
                  field("description", &R::description), field("default_params", &R::default_params).object(),
                  field("request_object", &R::request_object).object(), field("pricing", &R::pricing),
                  field("sort_order", &R::sort_order), field("server", &R::server), field("api_path", &R::api_path));
  }
};

// ---- generation ----

// The body of both the price quote and the submit.
struct GenerationRequest {
  std::string model_id;
  std::string request_type;
  std::string prompt;
  util::Value params = util::Value::object();  // values as given
  std::vector<std::string> images;
  std::string end_image;
  std::vector<std::string> videos;
  std::string audio;
  int64_t quantity = 0;
  std::string team_id;  // empty: the personal account

  // An independent copy (own parameter map and reference lists).
  GenerationRequest clone() const { return *this; }

  static constexpr auto fields() {
    using R = GenerationRequest;
    return record("GenerationRequest", field("model_id", &R::model_id), field("request_type", &R::request_type),
                  field("prompt", &R::prompt).omit_when_empty(), field("params", &R::params).object().omit_when_empty(),
                  field("images", &R::images).omit_when_empty(), field("end_image", &R::end_image).omit_when_empty(),
                  field("videos", &R::videos).omit_when_empty(), field("audio", &R::audio).omit_when_empty(),
                  field("quantity", &R::quantity).omit_when_empty(), field("team_id", &R::team_id).omit_when_empty());
  }
};

struct PriceQuote {
  std::string model_id;
  int64_t required_points = 0;  // one item
  double discount = 0;
  int64_t discounted_points = 0;  // one item, 0 when there is no discount

  // The price of one item: the discounted price when there is one.
  int64_t points() const { return discounted_points > 0 ? discounted_points : required_points; }

  static constexpr auto fields() {
    using R = PriceQuote;
    return record("PriceQuote", field("model_id", &R::model_id), field("required_points", &R::required_points),
                  field("discount", &R::discount), field("discounted_points", &R::discounted_points));
  }
};

struct Override {
  util::Value from;
  util::Value to;

  static constexpr auto fields() {
    using R = Override;
    return record("Override", field("from", &R::from), field("to", &R::to));
  }
};

struct SubmitTask {
  int64_t index = 0;
  bool success = false;
  std::string task_id;
  std::string task_url;
  std::string billing_status;
  std::string error;
  std::string error_code;
  std::string error_subcode;
  bool retryable = false;
  bool auto_retry = false;
  int64_t upstream_status = 0;
  int64_t retry_after = 0;

  static constexpr auto fields() {
    using R = SubmitTask;
    return record("SubmitTask", field("index", &R::index), field("success", &R::success), field("task_id", &R::task_id),
                  field("task_url", &R::task_url), field("billing_status", &R::billing_status),
                  field("error", &R::error), field("error_code", &R::error_code),
                  field("error_subcode", &R::error_subcode), field("retryable", &R::retryable),
                  field("auto_retry", &R::auto_retry), field("upstream_status", &R::upstream_status),
                  field("retry_after", &R::retry_after));
  }
};

struct SubmitResponse {
  std::vector<SubmitTask> tasks;
  int64_t quantity = 0;
  int64_t success_count = 0;
  int64_t failed_count = 0;
  int64_t pending_billing_count = 0;
  std::optional<Override> ratio_override;
  std::optional<Override> resolution_override;
  std::optional<Override> duration_override;

  // The ids of the accepted items that have one, in answer order.
  std::vector<std::string> succeeded_task_ids() const;
  // "ratio", "resolution", "duration" for the overrides present; nothing
  // when the service changed none.
  std::optional<std::map<std::string, Override>> overrides() const;

  static constexpr auto fields() {
    using R = SubmitResponse;
    return record("SubmitResponse", field("tasks", &R::tasks), field("quantity", &R::quantity),
                  field("success_count", &R::success_count), field("failed_count", &R::failed_count),
                  field("pending_billing_count", &R::pending_billing_count),
                  field("ratio_override", &R::ratio_override), field("resolution_override", &R::resolution_override),
                  field("duration_override", &R::duration_override));
  }
};

// ---- uploads ----

struct UploadTicketFile {
  std::string md5;  // lower-case hex
  std::string content_type;
  int64_t size = 0;

  static constexpr auto fields() {
    using R = UploadTicketFile;
    return record("UploadTicketFile", field("md5", &R::md5), field("content_type", &R::content_type),
                  field("size", &R::size));
  }
};

struct UploadTicketRequest {
  std::vector<UploadTicketFile> files;

  static constexpr auto fields() {
    using R = UploadTicketRequest;
    return record("UploadTicketRequest", field("files", &R::files));
  }
};

struct UploadTicket {
  std::string md5;
  std::string key;
  std::string upload_url;
  std::string url;
  std::string method;
  std::string content_type;
  int64_t size = 0;
  std::string expires_at;

  static constexpr auto fields() {
    using R = UploadTicket;
    return record("UploadTicket", field("md5", &R::md5), field("key", &R::key), field("upload_url", &R::upload_url),
                  field("url", &R::url), field("method", &R::method), field("content_type", &R::content_type),
                  field("size", &R::size), field("expires_at", &R::expires_at));
  }
};

struct UploadTicketData {
  std::vector<UploadTicket> tickets;
  int64_t max_size = 0;
  std::vector<std::string> allowed_types;

  static constexpr auto fields() {
    using R = UploadTicketData;
    return record("UploadTicketData", field("tickets", &R::tickets), field("max_size", &R::max_size),
                  field("allowed_types", &R::allowed_types));
  }
};

// ---- task query ----

// A task's outputs: URLs or inline results, from whatever shape "data" had.
using OutputSlice = std::vector<std::string>;

// Never fails: a list of strings is taken as is, one string as a list of
// one, null or nothing as empty, anything else as one entry holding the
// compact JSON text.
OutputSlice decode_output_slice(std::string_view raw);

struct QueryRequest {
  std::vector<std::string> task_ids;

  static constexpr auto fields() {
    using R = QueryRequest;
    return record("QueryRequest", field("task_ids", &R::task_ids));
  }
};

struct TaskBilling {
  std::string billing_status;
  int64_t consumed_points = 0;
  int64_t required_points = 0;
  int64_t retry_count = 0;
  std::string task_id;
  std::string task_status;
  std::string back_url;
  std::string updated_at;

  static constexpr auto fields() {
    using R = TaskBilling;
    return record("TaskBilling", field("billing_status", &R::billing_status),
                  field("consumed_points", &R::consumed_points), field("required_points", &R::required_points),
                  field("retry_count", &R::retry_count), field("task_id", &R::task_id),
                  field("task_status", &R::task_status), field("back_url", &R::back_url),
                  field("updated_at", &R::updated_at));
  }
};

struct QueryTask {
  std::string task_id;
  bool success = false;
  int64_t code = 0;
  std::string message;
  OutputSlice data;
  bool privacy_retry = false;
  bool moderation_retry = false;
  std::string error;
  std::string error_code;
  std::string error_subcode;
  bool retryable = false;
  bool auto_retry = false;
  std::optional<bool> continue_polling;
  std::optional<TaskBilling> billing;

  // Exactly one of these three holds for every task.
  bool terminal_failure() const { return code != 0 || !success; }
  // What the task cost, as its billing record says: a positive charge, or 0
  // for a failed task that billed nothing (refunded); nothing otherwise.
  std::optional<int64_t> charged() const {
    if (!billing) return std::nullopt;
    if (billing->consumed_points > 0) return billing->consumed_points;
    if (billing->consumed_points == 0 && terminal_failure()) return int64_t{0};
    return std::nullopt;
  }
  bool succeeded() const { return success && code == 0 && !privacy_retry && !moderation_retry && !data.empty(); }
  bool processing() const { return success && code == 0 && (privacy_retry || moderation_retry || data.empty()); }

  bool not_found() const {
    return terminal_failure() && (error_code == "task_not_found" || error_code == "task_not_found_or_denied");
  }
  // The first non-empty of error, message and error_code; "task failed" otherwise.
  std::string failure_message() const;

  static constexpr auto fields() {
    using R = QueryTask;
    return record("QueryTask", field("task_id", &R::task_id), field("success", &R::success), field("code", &R::code),
                  field("message", &R::message), field("data", &R::data).decode_with(decode_output_slice),
                  field("privacy_retry", &R::privacy_retry), field("moderation_retry", &R::moderation_retry),
                  field("error", &R::error), field("error_code", &R::error_code),
                  field("error_subcode", &R::error_subcode), field("retryable", &R::retryable),
                  field("auto_retry", &R::auto_retry), field("continue_polling", &R::continue_polling),
                  field("billing", &R::billing));
  }
};

struct QueryResponse {
  std::vector<QueryTask> tasks;
  int64_t success_count = 0;
  int64_t failed_count = 0;
  int64_t internal_error_count = 0;
  bool has_system_error = false;

  // The first task with exactly that id; nullptr when there is none.
  const QueryTask* find(const std::string& task_id) const;

  static constexpr auto fields() {
    using R = QueryResponse;
    return record("QueryResponse", field("tasks", &R::tasks), field("success_count", &R::success_count),
                  field("failed_count", &R::failed_count), field("internal_error_count", &R::internal_error_count),
                  field("has_system_error", &R::has_system_error));
  }
};

// Decodes a query answer from its raw text, so that each task's outputs
// keep the exact text the service sent (from_json, reading a parsed value,
// sees a compact re-encoding instead).
QueryResponse decode_query_response(std::string_view raw);

// ---- generation types ----

// "image", "video", "audio", "text", in this order.
const std::vector<std::string>& request_types();
bool is_request_type(std::string_view word);
// The "request_type" sent for a generation type: a text request is
// "video-to-text" with a reference video, else "image-to-text" with a
// reference image, else "llm"; any other type is sent as itself.
std::string wire_request_type_for(const std::string& type, const std::vector<std::string>& images,
                                  const std::vector<std::string>& videos);

// ---- JSON ----
// The conversions the program uses, each derived from the record's field
// list: requests are written, answers read; registry rows go both ways for
// the catalog cache. Any other record converts with util::write_record and
// util::read_record. from_json throws util::Error when a value has the
// wrong type.

void to_json(util::Json& j, const LoginRequest& r);
void to_json(util::Json& j, const AuthRequest& r);
void to_json(util::Json& j, const CLIExchangeRequest& r);
void to_json(util::Json& j, const RefreshRequest& r);
void to_json(util::Json& j, const GenerationRequest& r);
void to_json(util::Json& j, const UploadTicketRequest& r);
void to_json(util::Json& j, const QueryRequest& r);
void to_json(util::Json& j, const EndpointModel& r);

void from_json(const util::Value& j, LoginData& r);
void from_json(const util::Value& j, PointsBalance& r);
void from_json(const util::Value& j, EndpointModel& r);
void from_json(const util::Value& j, EndpointModelList& r);
void from_json(const util::Value& j, ModelConfig& r);
void from_json(const util::Value& j, PriceQuote& r);
void from_json(const util::Value& j, SubmitResponse& r);
void from_json(const util::Value& j, UploadTicketData& r);
void from_json(const util::Value& j, QueryResponse& r);

}  // namespace velmor::api
