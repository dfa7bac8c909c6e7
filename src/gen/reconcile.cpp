/*
 * Checks one ledger record against the service and turns the answer into a finding with a verdict,
 * advice and an outcome. reconcile runs checked, which queries the service by task id, lets
 * apply_answer fill the finding and build an updated record, and appends that record when it
 * differs. The outcome is worked out last, from the server state when there is one and from the
 * local state otherwise. The early returns in checked leave server_state at its default of
 * "unknown", and that default is what sends outcome_of to the local state.
 */
#include "gen/reconcile.hpp"

#include "errors/errors.hpp"
#include "transport/errors.hpp"
#include "util/strings.hpp"

namespace velmor::gen {

namespace {

// The record brought to what the service says of its task; the finding's
// verdict and advice.
ledger::Record apply_answer(Finding& f, const ledger::Record& rec, const api::QueryTask& t) {
  f.consumed_points = t.charged();
  ledger::Record update = rec;
  // The copy brings along the outputs already on record; they are dropped so that a success lists
  // just the URLs of this answer and the other states list none.
  update.outputs.clear();
  // An answer without a charge keeps the points already recorded instead of erasing them.
  if (f.consumed_points) update.points_consumed = f.consumed_points;
  if (t.terminal_failure()) {
    f.server_state = "failed";
    f.advice = "the task exists and failed; it is safe to submit a new one";
    update.state = ledger::kFailed;
    update.error = t.failure_message();
  } else if (t.succeeded()) {
    f.server_state = "succeeded";
    f.outputs = t.data;
    f.advice = "the task exists and finished — collect it with `velmor task get " + rec.task_id +
               "` instead of re-submitting";
    update.state = ledger::kSucceeded;
    for (size_t i = 0; i < t.data.size(); ++i) {
      ledger::Output out;
      out.index = static_cast<int64_t>(i);
      out.url = t.data[i];
      update.outputs.push_back(std::move(out));
    }
  } else {
    // Whatever is neither a terminal failure nor a success counts as still running.
    f.server_state = "processing";
    f.advice = "the task exists and is still running — wait with `velmor task get " + rec.task_id +
               " --wait` instead of re-submitting";
    update.state = ledger::kPolling;
  }
  return update;
}

// The outcome the service's answer leaves unsaid, from the local state.
std::string local_outcome(const std::string& state) {
  if (state == ledger::kPendingSubmit || state == ledger::kDispatchUnknown) return "unknown";
  if (state == ledger::kSubmitted || state == ledger::kPolling) return "submitted";
  return state;  // succeeded, failed, abandoned
}

// A definite server verdict wins over the ledger: a record still "polling" here but finished there
// comes out as succeeded.
std::string outcome_of(const Finding& f) {
  if (f.server_state == "succeeded" || f.server_state == "failed") return f.server_state;
  if (f.server_state == "processing") return "submitted";
  // A task id the service does not know was never created.
  if (f.server_state == "not_found") return "failed";
  return local_outcome(f.local_state);
}

Finding checked(const Reconciliation& r, const ledger::Record& rec);

}  // namespace

std::string overall_outcome(const std::vector<Finding>& findings) {
  if (findings.empty()) return "unknown";
  // Each item is compared with the first, so succeeded, succeeded, failed gives "mixed" at the
  // third.
  for (const auto& f : findings) {
    if (f.outcome != findings.front().outcome) return "mixed";
  }
  return findings.front().outcome;
}

Finding reconcile(const Reconciliation& r, const ledger::Record& rec) {
  Finding f = checked(r, rec);
  f.outcome = outcome_of(f);
  return f;
}

std::vector<ledger::Record> unresolved_records(const ledger::Ledger& ledger, const std::string& endpoint,
                                               const std::string& id) {
  // This lookup stands outside the try, so its exceptions reach the caller; only the fallback by
  // task id treats a failure as no records.
  std::vector<ledger::Record> records = ledger.find_by_client_request_id(endpoint, id);
  if (records.empty()) {
    try {
      if (auto r = ledger.find_task(endpoint, id)) records.push_back(*r);
    } catch (const std::exception&) {
    }
  }
  return records;
}

namespace {

Finding checked(const Reconciliation& r, const ledger::Record& rec) {
  Finding f;
  f.client_request_id = rec.client_request_id;
  f.index = rec.index;
  f.task_id = rec.task_id;
  f.local_state = rec.state;
  // Without a task id there is nothing to query, so the ledger alone decides: an abandoned record
  // stays abandoned, while a pending one comes out as unknown.
  if (rec.task_id.empty()) {
    if (rec.state == ledger::kAbandoned) {
      f.advice = "abandoned by the user: it no longer holds back the same request";
      return f;
    }
    const std::string id = rec.client_request_id;
    f.advice =
        "no task id was ever returned, so the CLI cannot tell whether the task was created. Check the credit history "
        "in the Velmor web app: if the task is there, record it with `velmor task resolve " +
        id + " --attach <task_id>`; once sure nothing was charged, `velmor task resolve " + id +
        " --abandon`. Do not re-run the command blindly.";
    return f;
  }
  if (!r.client) {
    f.advice = "could not reach the server to check: " + r.client_error;
    return f;
  }
  api::QueryResponse answer;
  try {
    answer = r.client->query(r.ctx, {rec.task_id});
  } catch (const std::exception&) {
    // Whatever this check throws leaves the function, so it is not turned into a finding about a
    // failed lookup.
    r.ctx.check();
    f.advice = "server lookup failed: " +
               errors::as_cli_error(transport::to_cli_error(std::current_exception(), r.network_hint)).message();
    return f;
  }
  const api::QueryTask* t = answer.find(rec.task_id);
  if (!t) {
    f.server_state = "not_found";
    f.advice = "the server does not know this task id; it was most likely never created";
    return f;
  }
  // Only a changed state or charge is written. A submitted record answered as processing is
  // appended as polling; asked again with the same answer and points, it adds no line.
  const ledger::Record update = apply_answer(f, rec, *t);
  // The finding is the news; a ledger that cannot keep it is only told.
  if (update.state == rec.state && update.points_consumed == rec.points_consumed) return f;
  if (const auto failure = r.ledger.try_append(update); failure && r.warn) {
    r.warn(util::format("could not write to the task ledger (%s): the state of %s was not recorded", *failure,
                        rec.task_id));
  }
  return f;
}

}  // namespace

}  // namespace velmor::gen
