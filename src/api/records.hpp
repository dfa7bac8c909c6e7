#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

// The records the service client sends and receives. Requests are written
// as ordered objects in the keys' declared order; answers are read
// leniently (missing keys and nulls read as empty, unknown keys ignored)
// but a value of the wrong type fails the decoding. JSON values passed
// through from the service (parameters, defaults, schemas, overrides) stay
// util::Value, so integers and floats print as they came.
namespace velmor::api {

// ---- sign-in ----

struct LoginRequest {
  std::string email;
  std::string password;
  std::string device_id;  // always sent, also when empty
};

struct AuthRequest {
  std::string token;  // the Google ID token
  std::string identifier = "google";
  std::string device_id;  // left out when empty
};

struct CLIExchangeRequest {
  std::string key;
  std::string device_id;
};

struct RefreshRequest {
  std::string refresh_token;
  std::string device_id;
};

struct Team {
  std::string team_id;
  std::string team_name;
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
  std::vector<Team> teams;
  std::optional<std::string> current_team_id;
  bool is_new_user = false;
};

struct PointsBalance {
  std::string user_id;
  int64_t total_points = 0;
  int64_t used_points = 0;
  int64_t available_points = 0;
  int64_t frozen_points = 0;
  std::string plan;
  bool is_yearly = false;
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
};

struct EndpointModelList {
  std::vector<EndpointModel> models;
  int64_t total = 0;
};

struct ModelPricing {
  double base_price = 0;
  std::string formula;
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
  int64_t quantity = 0;  // left out when 0
  std::string team_id;   // left out when empty: the personal account

  // An independent copy (own parameter map and reference lists).
  GenerationRequest clone() const { return *this; }
};

struct PriceQuote {
  std::string model_id;
  int64_t required_points = 0;  // one item
  double discount = 0;
  int64_t discounted_points = 0;  // one item, 0 when there is no discount

  // The price of one item: the discounted price when there is one.
  int64_t points() const { return discounted_points > 0 ? discounted_points : required_points; }
};

struct Override {
  util::Value from;
  util::Value to;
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
};

// ---- uploads ----

struct UploadTicketFile {
  std::string md5;  // lower-case hex
  std::string content_type;
  int64_t size = 0;
};

struct UploadTicketRequest {
  std::vector<UploadTicketFile> files;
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
};

struct UploadTicketData {
  std::vector<UploadTicket> tickets;
  int64_t max_size = 0;
  std::vector<std::string> allowed_types;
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
  bool succeeded() const { return success && code == 0 && !privacy_retry && !moderation_retry && !data.empty(); }
  bool processing() const { return success && code == 0 && (privacy_retry || moderation_retry || data.empty()); }

  bool not_found() const {
    return terminal_failure() && (error_code == "task_not_found" || error_code == "task_not_found_or_denied");
  }
  // The first non-empty of error, message and error_code; "task failed" otherwise.
  std::string failure_message() const;
};

struct QueryResponse {
  std::vector<QueryTask> tasks;
  int64_t success_count = 0;
  int64_t failed_count = 0;
  int64_t internal_error_count = 0;
  bool has_system_error = false;

  // The first task with exactly that id; nullptr when there is none.
  const QueryTask* find(const std::string& task_id) const;
};

// Decodes a query answer from its raw text, so that each task's outputs
// keep the exact text the service sent.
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
// to_json writes every listed key (requests apply their omission rules);
// from_json throws util::Error when a value has the wrong type.

void to_json(util::Json& j, const LoginRequest& r);
void to_json(util::Json& j, const AuthRequest& r);
void to_json(util::Json& j, const CLIExchangeRequest& r);
void to_json(util::Json& j, const RefreshRequest& r);
void to_json(util::Json& j, const Team& r);
void to_json(util::Json& j, const LoginData& r);
void to_json(util::Json& j, const PointsBalance& r);
void to_json(util::Json& j, const EndpointModel& r);
void to_json(util::Json& j, const EndpointModelList& r);
void to_json(util::Json& j, const ModelPricing& r);
void to_json(util::Json& j, const ModelConfig& r);
void to_json(util::Json& j, const GenerationRequest& r);
void to_json(util::Json& j, const PriceQuote& r);
void to_json(util::Json& j, const Override& r);
void to_json(util::Json& j, const SubmitTask& r);
void to_json(util::Json& j, const SubmitResponse& r);
void to_json(util::Json& j, const UploadTicketFile& r);
void to_json(util::Json& j, const UploadTicketRequest& r);
void to_json(util::Json& j, const UploadTicket& r);
void to_json(util::Json& j, const UploadTicketData& r);
void to_json(util::Json& j, const QueryRequest& r);
void to_json(util::Json& j, const TaskBilling& r);
void to_json(util::Json& j, const QueryTask& r);
void to_json(util::Json& j, const QueryResponse& r);

void from_json(const util::Value& j, LoginRequest& r);
void from_json(const util::Value& j, AuthRequest& r);
void from_json(const util::Value& j, CLIExchangeRequest& r);
void from_json(const util::Value& j, RefreshRequest& r);
void from_json(const util::Value& j, Team& r);
void from_json(const util::Value& j, LoginData& r);
void from_json(const util::Value& j, PointsBalance& r);
void from_json(const util::Value& j, EndpointModel& r);
void from_json(const util::Value& j, EndpointModelList& r);
void from_json(const util::Value& j, ModelPricing& r);
void from_json(const util::Value& j, ModelConfig& r);
void from_json(const util::Value& j, GenerationRequest& r);
void from_json(const util::Value& j, PriceQuote& r);
void from_json(const util::Value& j, Override& r);
void from_json(const util::Value& j, SubmitTask& r);
void from_json(const util::Value& j, SubmitResponse& r);
void from_json(const util::Value& j, UploadTicketFile& r);
void from_json(const util::Value& j, UploadTicketRequest& r);
void from_json(const util::Value& j, UploadTicket& r);
void from_json(const util::Value& j, UploadTicketData& r);
void from_json(const util::Value& j, QueryRequest& r);
void from_json(const util::Value& j, TaskBilling& r);
// A task's "data" read from a parsed value is its compact re-encoding;
// decode_query_response keeps the service's own text instead.
void from_json(const util::Value& j, QueryTask& r);
void from_json(const util::Value& j, QueryResponse& r);

}  // namespace velmor::api
