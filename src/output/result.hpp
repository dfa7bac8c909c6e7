#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace velmor::output {

inline constexpr const char* kSchemaVersion = "velmor.cli.v1";

struct ResultOutput {
  int index = 0;
  std::string url;
  std::string local_path;
};

struct ResultUsage {
  int64_t points_estimated = 0;
  std::optional<int64_t> points_consumed;
  std::optional<int64_t> balance_before;
  std::optional<int64_t> balance_remaining;
};

struct ResultError {
  std::string cli_code;
  int http_status = 0;
  int64_t server_code = 0;
  std::string message;
  std::string next_step;
};

// The one result document of a command.
struct Result {
  std::string schema_version = kSchemaVersion;
  std::string status;
  std::string task_id;
  std::vector<std::string> task_ids;
  std::string model_id;
  std::string request_type;
  std::vector<ResultOutput> outputs;
  std::optional<ResultUsage> usage;
  std::map<std::string, util::Value> overrides;
  int64_t elapsed_ms = 0;
  std::vector<std::string> notes;
  std::optional<ResultError> error;
  std::vector<std::string> human_lines;  // human form only
};

Result new_result(std::string status);

// The result as a failed run reports it: status "failed" and the error
// member filled; task_id from the error when the result has none.
Result with_error(Result r, ResultError e, const std::string& task_id = {});

util::Json to_json(const Result& r);
// The human form: a few lines, each ending in a line feed.
std::string render_human(const Result& r);

}  // namespace velmor::output
