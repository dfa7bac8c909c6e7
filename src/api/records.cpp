/*
 * Fills the service records from JSON, writes the requests back out, and derives a few answers
 * from decoded fields. The conversions at the end follow each record's fields() list, so a new key
 * belongs in that list and needs no change here. A query answer is read twice: once as a parsed
 * value for all its fields, then from the raw text to replace each task's outputs.
 */
#include "api/records.hpp"

#include "transport/rawjson.hpp"
#include "util/strings.hpp"

namespace velmor::api {

using util::Value;

// ---- derived operations ----

std::vector<std::string> SubmitResponse::succeeded_task_ids() const {
  std::vector<std::string> ids;
  for (const auto& t : tasks) {
    // A success without an id is skipped too: tasks (success, "a"), (success, ""), (failed, "b")
    // give just "a".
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

// The pointer leads into `tasks`, so it is valid only while this response lives and its list is
// unchanged.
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
  // Without this test "null" would parse, match neither shape below and come back as one entry
  // "null"; QueryTask::succeeded() would then see outputs on a task that has none.
  if (text.empty() || text == "null") return {};
  // With exceptions off, malformed text gives a discarded value and falls through to the last
  // return.
  auto v = Value::parse(text, nullptr, false);
  if (!v.is_discarded()) {
    if (v.is_array()) {
      bool strings = true;
      // A null inside a list keeps its place as an empty string: ["a",null] gives "a" and "". A
      // list such as ["a",1] fails the test and becomes the single entry ["a",1].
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
    // The two lists are matched by position, so on a different count the outputs read by from_json
    // stay as they are.
    if (items.size() == r.tasks.size()) {
      for (size_t i = 0; i < items.size(); ++i) {
        auto data = transport::rawjson::member(items[i], "data");
        r.tasks[i].data = data ? decode_output_slice(*data) : OutputSlice{};
      }
    }
  }
  return r;
}

// ---- JSON ----

void to_json(util::Json& j, const LoginRequest& r) { j = util::write_record(r); }
void to_json(util::Json& j, const AuthRequest& r) { j = util::write_record(r); }
void to_json(util::Json& j, const CLIExchangeRequest& r) { j = util::write_record(r); }
void to_json(util::Json& j, const RefreshRequest& r) { j = util::write_record(r); }
void to_json(util::Json& j, const GenerationRequest& r) { j = util::write_record(r); }
void to_json(util::Json& j, const UploadTicketRequest& r) { j = util::write_record(r); }
void to_json(util::Json& j, const QueryRequest& r) { j = util::write_record(r); }
void to_json(util::Json& j, const EndpointModel& r) { j = util::write_record(r); }

void from_json(const Value& j, LoginData& r) { util::read_record(j, r); }
void from_json(const Value& j, PointsBalance& r) { util::read_record(j, r); }
void from_json(const Value& j, EndpointModel& r) { util::read_record(j, r); }
void from_json(const Value& j, EndpointModelList& r) { util::read_record(j, r); }
void from_json(const Value& j, ModelConfig& r) { util::read_record(j, r); }
void from_json(const Value& j, PriceQuote& r) { util::read_record(j, r); }
void from_json(const Value& j, SubmitResponse& r) { util::read_record(j, r); }
void from_json(const Value& j, UploadTicketData& r) { util::read_record(j, r); }
void from_json(const Value& j, QueryResponse& r) { util::read_record(j, r); }

}  // namespace velmor::api
