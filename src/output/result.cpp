/*
 * Builds the run's result record and renders it as JSON or as human lines. A result starts from
 * new_result, may pass through with_error, and ends in to_json, which follows Result::fields(), or
 * in render_human, which picks its own subset and order.
 */
#include "output/result.hpp"

#include "util/strings.hpp"

namespace velmor::output {

Result new_result(std::string status) {
  Result r;
  r.status = std::move(status);
  return r;
}

Result with_error(Result r, ResultError e, const std::string& task_id) {
  // Overwrites whatever status the result carried; failed_result puts the old one back afterwards
  // when the error asks for that.
  r.status = "failed";
  r.error = std::move(e);
  if (r.task_id.empty()) r.task_id = task_id;
  return r;
}

util::Json to_json(const Result& r) { return util::write_record(r); }

std::string render_human(const Result& r) {
  std::string out;
  auto line = [&](const std::string& s) {
    out += s;
    out += '\n';
  };
  line("status: " + r.status);
  if (r.replayed == true) line("replayed: on record, nothing was sent or charged by this run");
  if (!r.task_id.empty()) line("task_id: " + r.task_id);
  for (const auto& id : r.task_ids) {
    if (id != r.task_id) line("task_id: " + id);
  }
  if (!r.model_id.empty()) line("model: " + r.model_id);
  for (const auto& o : r.outputs) {
    line(util::format("output[%d]: %s", o.index, o.url));
    // Eleven spaces match the width of "output[0]: ", so the path lines up under the URL for
    // one-digit indexes.
    if (!o.local_path.empty()) line(std::string(11, ' ') + o.local_path);
    // An unset optional does not equal false, so an output without a saved state prints nothing
    // here.
    if (o.saved == false) line(std::string(11, ' ') + "not saved: " + o.next_step);
  }
  for (const auto& f : r.failures) {
    line(util::format("failed item %lld%s: %s (%s)", static_cast<long long>(f.item_index),
                      f.task_id.empty() ? "" : (" (" + f.task_id + ")").c_str(), f.message, f.cli_code));
  }
  if (r.usage) {
    const auto& u = *r.usage;
    // A known charge wins over the estimate and is printed even when it is 0; an estimate of 0 is
    // left out.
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
