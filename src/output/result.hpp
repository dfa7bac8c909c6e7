#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/record.hpp"

namespace velmor::output {

inline constexpr const char* kSchemaVersion = "velmor.cli.v1";

// One artifact of the run. `index` counts the outputs of the document;
// `task_id` and `item_index` say which item of the request made it (the
// ledger's task id and index).
struct ResultOutput {
  int index = 0;
  std::string task_id;
  int64_t item_index = 0;
  std::string url;
  std::string text;  // the answer of a text result, which `url` holds too
  std::string local_path;
  std::optional<bool> saved;  // false: it was to be saved and was not
  std::string next_step;      // how to save one that was not

  static constexpr auto fields() {
    using R = ResultOutput;
    using util::field;
    return util::record("ResultOutput", field("index", &R::index), field("task_id", &R::task_id).omit_when_empty(),
                        field("item_index", &R::item_index), field("url", &R::url),
                        field("text", &R::text).omit_when_empty(),
                        field("local_path", &R::local_path).omit_when_empty(),
                        field("saved", &R::saved).omit_when_empty(),
                        field("next_step", &R::next_step).omit_when_empty());
  }
};

// One item of the request that failed, at the submit or later.
struct ResultFailure {
  int64_t item_index = 0;
  std::string task_id;  // none when the submit refused the item
  std::string cli_code;
  std::string message;
  std::optional<int64_t> points_consumed;  // 0 when the service refunded it

  static constexpr auto fields() {
    using R = ResultFailure;
    using util::field;
    return util::record("ResultFailure", field("item_index", &R::item_index),
                        field("task_id", &R::task_id).omit_when_empty(), field("cli_code", &R::cli_code),
                        field("message", &R::message), field("points_consumed", &R::points_consumed).omit_when_empty());
  }
};

struct ResultUsage {
  int64_t points_estimated = 0;
  std::optional<int64_t> points_consumed;
  std::optional<int64_t> balance_before;
  std::optional<int64_t> balance_remaining;

  static constexpr auto fields() {
    using R = ResultUsage;
    using util::field;
    return util::record("ResultUsage", field("points_estimated", &R::points_estimated).omit_when_empty(),
                        field("points_consumed", &R::points_consumed).omit_when_empty(),
                        field("balance_before", &R::balance_before).omit_when_empty(),
                        field("balance_remaining", &R::balance_remaining).omit_when_empty());
  }
};

struct ResultError {
  std::string cli_code;
  int http_status = 0;
  int64_t server_code = 0;
  std::string message;
  std::string next_step;

  static constexpr auto fields() {
    using R = ResultError;
    using util::field;
    return util::record("ResultError", field("cli_code", &R::cli_code),
                        field("http_status", &R::http_status).omit_when_empty(),
                        field("server_code", &R::server_code).omit_when_empty(), field("message", &R::message),
                        field("next_step", &R::next_step).omit_when_empty());
  }
};

// The one result document of a command.
struct Result {
  std::string schema_version = kSchemaVersion;
  std::string status;
  std::optional<bool> replayed;  // answered from the ledger: nothing was sent or charged by this run
  std::string client_request_id;
  std::string task_id;
  std::vector<std::string> task_ids;
  std::string model_id;
  std::string requested_model_id;  // when model_id replaced the model asked for
  std::string fallback_reason;     // why it was replaced
  std::string request_type;
  std::vector<ResultOutput> outputs;
  std::vector<ResultFailure> failures;
  std::optional<ResultUsage> usage;
  std::optional<bool> balance_sufficient;  // a dry run that read the balance: would the run be affordable
  std::map<std::string, util::Value> overrides;
  int64_t elapsed_ms = 0;
  std::vector<std::string> notes;
  std::vector<std::string> warnings;  // every warning the run printed
  std::string next_step;              // of a run that is not over: how to go on
  std::optional<ResultError> error;
  std::vector<std::string> human_lines;  // human form only

  // Empty members are left out; usage and error when present are written
  // even when all they hold is zero.
  static constexpr auto fields() {
    using R = Result;
    using util::field;
    return util::record(
        "Result", field("schema_version", &R::schema_version), field("status", &R::status),
        field("replayed", &R::replayed).omit_when_empty(),
        field("client_request_id", &R::client_request_id).omit_when_empty(),
        field("task_id", &R::task_id).omit_when_empty(), field("task_ids", &R::task_ids).omit_when_empty(),
        field("model_id", &R::model_id).omit_when_empty(),
        field("requested_model_id", &R::requested_model_id).omit_when_empty(),
        field("fallback_reason", &R::fallback_reason).omit_when_empty(),
        field("request_type", &R::request_type).omit_when_empty(), field("outputs", &R::outputs).omit_when_empty(),
        field("failures", &R::failures).omit_when_empty(), field("usage", &R::usage).omit_when_empty(),
        field("balance_sufficient", &R::balance_sufficient).omit_when_empty(),
        field("overrides", &R::overrides).omit_when_empty(), field("elapsed_ms", &R::elapsed_ms).omit_when_empty(),
        field("notes", &R::notes).omit_when_empty(), field("warnings", &R::warnings).omit_when_empty(),
        field("next_step", &R::next_step).omit_when_empty(), field("error", &R::error).omit_when_empty());
  }
};

Result new_result(std::string status);

// The result as a failed run reports it: status "failed" and the error
// member filled; task_id from the error when the result has none.
Result with_error(Result r, ResultError e, const std::string& task_id = {});

util::Json to_json(const Result& r);
// The human form: a few lines, each ending in a line feed.
std::string render_human(const Result& r);

}  // namespace velmor::output
