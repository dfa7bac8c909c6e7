#include "output/result.hpp"

#include "util/strings.hpp"

namespace velmor::output {

Result new_result(std::string status) {
  Result r;
  r.status = std::move(status);
  return r;
}

Result with_error(Result r, ResultError e, const std::string& task_id) {
  r.status = "failed";
  r.error = std::move(e);
  if (r.task_id.empty()) r.task_id = task_id;
  return r;
}

util::Json to_json(const Result& r) {
  util::Json j = util::Json::object();
  j["schema_version"] = r.schema_version;
  j["status"] = r.status;
  if (!r.task_id.empty()) j["task_id"] = r.task_id;
  if (!r.task_ids.empty()) j["task_ids"] = r.task_ids;
  if (!r.model_id.empty()) j["model_id"] = r.model_id;
  if (!r.request_type.empty()) j["request_type"] = r.request_type;
  if (!r.outputs.empty()) {
    util::Json outs = util::Json::array();
    for (const auto& o : r.outputs) {
      util::Json oj = util::Json::object();
      oj["index"] = o.index;
      oj["url"] = o.url;
      if (!o.local_path.empty()) oj["local_path"] = o.local_path;
      outs.push_back(std::move(oj));
    }
    j["outputs"] = std::move(outs);
  }
  if (r.usage) {
    util::Json u = util::Json::object();
    if (r.usage->points_estimated != 0) u["points_estimated"] = r.usage->points_estimated;
    if (r.usage->points_consumed) u["points_consumed"] = *r.usage->points_consumed;
    if (r.usage->balance_before) u["balance_before"] = *r.usage->balance_before;
    if (r.usage->balance_remaining) u["balance_remaining"] = *r.usage->balance_remaining;
    j["usage"] = std::move(u);
  }
  if (!r.overrides.empty()) {
    util::Json o = util::Json::object();
    for (const auto& [k, v] : r.overrides) o[k] = util::Json(v);
    j["overrides"] = std::move(o);
  }
  if (r.elapsed_ms != 0) j["elapsed_ms"] = r.elapsed_ms;
  if (!r.notes.empty()) j["notes"] = r.notes;
  if (r.error) {
    util::Json e = util::Json::object();
    e["cli_code"] = r.error->cli_code;
    if (r.error->http_status != 0) e["http_status"] = r.error->http_status;
    if (r.error->server_code != 0) e["server_code"] = r.error->server_code;
    e["message"] = r.error->message;
    if (!r.error->next_step.empty()) e["next_step"] = r.error->next_step;
    j["error"] = std::move(e);
  }
  return j;
}

std::string render_human(const Result& r) {
  std::string out;
  auto line = [&](const std::string& s) {
    out += s;
    out += '\n';
  };
  line("status: " + r.status);
  if (!r.task_id.empty()) line("task_id: " + r.task_id);
  for (const auto& id : r.task_ids) {
    if (id != r.task_id) line("task_id: " + id);
  }
  if (!r.model_id.empty()) line("model: " + r.model_id);
  for (const auto& o : r.outputs) {
    line(util::format("output[%d]: %s", o.index, o.url));
    if (!o.local_path.empty()) line(std::string(11, ' ') + o.local_path);
  }
  if (r.usage) {
    const auto& u = *r.usage;
    if (u.points_consumed) {
      line(util::format("points consumed: %lld", static_cast<long long>(*u.points_consumed)));
    } else if (u.points_estimated > 0) {
      line(util::format("points estimated: %lld", static_cast<long long>(u.points_estimated)));
    }
    if (u.balance_remaining) {
      line(util::format("balance: %lld", static_cast<long long>(*u.balance_remaining)));
    } else if (u.balance_before) {
      line(util::format("balance before this run: %lld", static_cast<long long>(*u.balance_before)));
    }
  }
  for (const auto& h : r.human_lines) line(h);
  if (r.error) {
    line(util::format("error: %s (%s)", r.error->message, r.error->cli_code));
    if (!r.error->next_step.empty()) line("next step: " + r.error->next_step);
  }
  return out;
}

}  // namespace velmor::output
