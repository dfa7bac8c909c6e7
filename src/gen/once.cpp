#include "gen/once.hpp"

#include <algorithm>
#include <chrono>

#include "api/client.hpp"
#include "errors/errors.hpp"
#include "gen/params.hpp"
#include "gen/wait.hpp"
#include "refs/resolver.hpp"
#include "upload/uploader.hpp"
#include "util/digest.hpp"
#include "util/strings.hpp"

namespace velmor::gen {

namespace {

using errors::CLIError;

// How often a run waiting for another run's submit under the same id looks again.
constexpr auto kLockPoll = std::chrono::milliseconds(200);

// A reference as the fingerprint reads it: a local file by its content,
// so that the same file under another path is the same request, and an
// edited file another; anything else as typed.
std::string canonical_ref(const std::string& ref) {
  const std::string trimmed = util::trim(ref);
  if (trimmed.empty() || refs::classify(trimmed) != refs::Kind::kLocal) return trimmed;
  try {
    return "file:md5:" + upload::file_md5(trimmed);
  } catch (const std::exception&) {
    // Unreadable: the upload reports it; the path stands for it meanwhile.
    return "file:" + trimmed;
  }
}

util::Value canonical_refs(const std::vector<std::string>& refs) {
  util::Value out = util::Value::array();
  for (const auto& r : refs) out.push_back(canonical_ref(r));
  return out;
}

int64_t points_of(const std::vector<ledger::Record>& items) {
  int64_t total = 0;
  for (const auto& r : items) total += r.points_estimated;
  return total;
}

CLIError in_flight(const std::string& id) {
  CLIError err(errors::code::kDispatchUnknown,
               util::format("a submit with this id is in flight in another run (client request id %s)", id));
  // Not unknown yet: the other run is still on it.
  err.with_situation(errors::situation::kIdInFlight).with_member("client_request_id", id);
  err.with_error_member("in_flight", true);
  return err;
}

// Waits for the lock of the run's own id, up to the submit's time limit.
util::HeldLock wait_for_lock(const Generation& g, const std::string& id) {
  const std::filesystem::path path = request_lock_path(g.ports.request_locks, g.ports.endpoint, id);
  const auto deadline = g.ports.ctx.now() + api::kSubmitTimeout;
  bool told = false;
  for (;;) {
    if (auto lock = util::HeldLock::try_take(path)) return std::move(*lock);
    if (g.ports.ctx.now() >= deadline) throw in_flight(id);
    if (!told) {
      g.ports.progress("another run is submitting client request id " + id + "; waiting for it to finish");
      told = true;
    }
    try {
      g.ports.sleep(g.ports.ctx, kLockPoll);
    } catch (const util::DeadlineExceeded&) {
      throw in_flight(id);  // the run may not wait longer than that
    }
  }
}

}  // namespace

bool outcome_unknown(const ledger::Record& r) {
  return r.state == ledger::kPendingSubmit || r.state == ledger::kDispatchUnknown;
}

CLIError request_id_conflict(const std::string& endpoint, const std::string& id) {
  CLIError err(errors::code::kConflict,
               util::format("client request id %s was already used for a different request on %s", id, endpoint));
  err.with_situation(errors::situation::kIdConflict).with_member("client_request_id", id);
  return err;
}

namespace {

// The items of the request whose outcome nobody knows.
std::vector<ledger::Record> unknown_items(const std::vector<ledger::Record>& items) {
  std::vector<ledger::Record> out;
  std::copy_if(items.begin(), items.end(), std::back_inserter(out), outcome_unknown);
  return out;
}

// An earlier request identical to this one, under another id, that may
// have been charged.
struct Duplicate {
  std::string earlier;
  int64_t points_at_risk = 0;
  bool in_flight = false;  // its run is still submitting
};

// Among items with the same fingerprint, the first of another request whose
// outcome nobody knows. An item still pending whose run holds its lock is
// being submitted right now: scripts run identical requests side by side,
// so that counts only when `in_flight_counts`. Its lock is only tried, never
// waited for.
std::optional<Duplicate> unresolved_duplicate(const Generation& g, const std::vector<ledger::Record>& same,
                                              const std::string& own_id, bool in_flight_counts) {
  const std::string& endpoint = g.ports.endpoint;
  for (const auto& item : same) {
    if (!outcome_unknown(item) || item.client_request_id == own_id) continue;
    if (item.state == ledger::kPendingSubmit) {
      const auto lock =
          util::HeldLock::try_take(request_lock_path(g.ports.request_locks, endpoint, item.client_request_id));
      if (!lock && !in_flight_counts) continue;
      // Its run may have recorded the outcome just before letting go.
      const auto open = unknown_items(g.ports.ledger.find_by_client_request_id(endpoint, item.client_request_id));
      if (open.empty()) continue;
      return Duplicate{item.client_request_id, points_of(open), !lock};
    }
    const auto open = unknown_items(g.ports.ledger.find_by_client_request_id(endpoint, item.client_request_id));
    return Duplicate{item.client_request_id, points_of(open), false};
  }
  return std::nullopt;
}

// An identical request whose outcome is unknown is most likely this one
// again, sent by someone who did not read the exit code, under whatever id
// they picked this time: the first may have been charged.
CLIError duplicate_error(const Duplicate& d, const std::string& own_id) {
  const std::string& earlier = d.earlier;
  CLIError err(errors::code::kDispatchUnknown,
               d.in_flight ? util::format("an identical request is being submitted under client request id %s, so "
                                          "this one was not sent",
                                          earlier)
                           : util::format("an identical request (client request id %s) has an unknown outcome: it "
                                          "may have been created and charged, so this one was not sent",
                                          earlier));
  err.with_situation(d.in_flight ? errors::situation::kDuplicateInFlight : errors::situation::kDuplicateUnknown);
  if (d.in_flight) err.with_error_member("in_flight", true);
  err.with_member("client_request_id", own_id);
  err.with_member("earlier_client_request_id", earlier);
  err.with_error_member("points_at_risk", d.points_at_risk);
  return err;
}

// Refuses the run when one of `same` is a request whose outcome is unknown
// (or, for an agent, one still being submitted), unless --allow-duplicate
// says a person checked; an agent's in-flight duplicate is refused always.
void refuse_duplicate(const Generation& g, const GenOptions& o, const std::string& own_id,
                      const std::vector<ledger::Record>& same) {
  if (auto d = unresolved_duplicate(g, same, own_id, o.refuse_in_flight_duplicate)) {
    if (!o.allow_duplicate || d->in_flight) throw duplicate_error(*d, own_id);
  }
}

}  // namespace

void guard_identical(const Generation& g, const GenOptions& o, const std::string& own_id,
                     const std::string& fingerprint) {
  if (o.allow_duplicate && !o.refuse_in_flight_duplicate) return;
  refuse_duplicate(g, o, own_id, g.ports.ledger.find_by_fingerprint(g.ports.endpoint, fingerprint));
}

bool is_duplicate_refusal(const CLIError& e) {
  return e.situation() == errors::situation::kDuplicateUnknown ||
         e.situation() == errors::situation::kDuplicateInFlight;
}

std::string request_fingerprint(const GenOptions& o, const std::optional<util::Value>& params,
                                const std::string& team_id) {
  const util::Value canonical = {
      {"v", 1},
      {"type", o.request_type},
      {"model", o.model_id},
      {"prompt", o.prompt},
      {"images", canonical_refs(o.images)},
      {"end_image", canonical_ref(o.end_image)},
      {"videos", canonical_refs(o.videos)},
      {"audio", canonical_ref(o.audio)},
      {"params", params && params->is_object() ? *params : util::Value::object()},
      {"quantity", o.quantity},
      {"team", team_id},
  };
  // Object keys come out sorted, at every depth.
  return util::sha256_hex(canonical.dump());
}

std::string submit_fingerprint(const api::GenerationRequest& req) {
  // Parsed into sorted objects: the same body whatever order it was built in.
  const util::Value sorted = util::Value::parse(util::to_json(util::Json(req), false));
  return util::sha256_hex(sorted.dump());
}

void guard_submit(const Generation& g, const GenOptions& o, const std::string& own_id,
                  const std::string& submit_fingerprint) {
  if (o.allow_duplicate && !o.refuse_in_flight_duplicate) return;
  refuse_duplicate(g, o, own_id, g.ports.ledger.find_by_submit_fingerprint(g.ports.endpoint, submit_fingerprint));
}

std::filesystem::path request_lock_path(const std::filesystem::path& folder, const std::string& endpoint,
                                        const std::string& client_request_id) {
  return folder / ("request-" + util::sha256_prefix_hex(endpoint + "\n" + client_request_id, 16) + ".lock");
}

Claim claim_request(const Generation& g, const GenOptions& o, const std::string& fingerprint) {
  Claim claim;
  if (!o.client_request_id_given) {
    claim.client_request_id = new_client_request_id(g.ports.now);
    guard_identical(g, o, claim.client_request_id, fingerprint);
    // A fresh id is nobody else's; held so that the guard above, in other
    // runs, can tell this submit is alive.
    claim.lock =
        util::HeldLock::try_take(request_lock_path(g.ports.request_locks, g.ports.endpoint, claim.client_request_id));
    return claim;
  }
  const std::string& id = o.client_request_id;
  claim.client_request_id = id;
  claim.lock = wait_for_lock(g, id);
  std::vector<ledger::Record> items = g.ports.ledger.find_by_client_request_id(g.ports.endpoint, id);
  if (items.empty()) {
    guard_identical(g, o, id, fingerprint);
    return claim;
  }
  // Lines written before fingerprints were kept cannot be shown to be this request.
  if (std::any_of(items.begin(), items.end(), [&](const ledger::Record& r) { return r.fingerprint != fingerprint; })) {
    throw request_id_conflict(g.ports.endpoint, id);
  }
  const std::vector<ledger::Record> open = unknown_items(items);
  if (!open.empty()) {
    throw unknown_outcome_error("an earlier run with this client request id recorded it as " + open.front().state, id,
                                points_of(open));
  }
  // Refused or abandoned throughout: nothing was created, so a submit is what a retry means.
  const bool any_task =
      std::any_of(items.begin(), items.end(), [](const ledger::Record& r) { return !r.task_id.empty(); });
  if (any_task) {
    claim.recorded = std::move(items);
    // Nothing is submitted under the id now, and following the recorded
    // tasks may take long: another run with the id must not wait for that.
    claim.lock.reset();
  } else {
    guard_identical(g, o, id, fingerprint);
  }
  return claim;
}

namespace {

std::vector<ledger::Record> recorded_tasks(const std::vector<ledger::Record>& items) {
  std::vector<ledger::Record> tasks;
  std::copy_if(items.begin(), items.end(), std::back_inserter(tasks),
               [](const ledger::Record& r) { return !r.task_id.empty(); });
  std::sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return tasks;
}

}  // namespace

void answer_from_ledger(const Generation& g, const GenOptions& o, const std::vector<ledger::Record>& items,
                        util::WallTime start) {
  std::vector<std::string> ids;
  for (const auto& t : recorded_tasks(items)) ids.push_back(t.task_id);
  g.ports.progress(util::format("client request id %s is on record with task id(s) %s: on record, nothing sent",
                                items.front().client_request_id, util::join(ids, ", ")));
  follow_recorded(g, o, items, start);
}

void follow_recorded(const Generation& g, const GenOptions& o, const std::vector<ledger::Record>& items,
                     util::WallTime start) {
  const std::vector<ledger::Record> tasks = recorded_tasks(items);
  if (tasks.empty()) throw errors::internal_error("no task of this request is on record");
  const std::string& id = tasks.front().client_request_id;
  std::vector<std::string> ids;
  for (const auto& t : tasks) ids.push_back(t.task_id);

  if (std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t.state == ledger::kFailed; })) {
    const std::string code = tasks.front().cli_code.empty() ? errors::code::kGenerationFailed : tasks.front().cli_code;
    std::vector<std::string> failures;
    for (const auto& t : tasks) failures.push_back(t.task_id + ": " + t.error);
    const std::string text = util::join(failures, "; ");
    CLIError err(code, code == errors::code::kGenerationFailed ? "generation failed: " + text : text);
    err.with_situation(errors::situation::kRecordedFailure).with_member("client_request_id", id);
    err.with_task_id(tasks.front().task_id);
    throw err;
  }

  output::Result result = output::new_result("submitted");
  result.replayed = true;
  result.client_request_id = id;
  result.model_id = tasks.front().model_id;
  result.request_type = tasks.front().request_type;
  result.task_id = tasks.front().task_id;
  result.task_ids = ids;
  result.usage.emplace();
  result.usage->points_estimated = points_of(items);
  for (const auto& r : items) {
    // Refused at the submit: nothing to follow, but part of the request's story.
    if (r.state == ledger::kFailed && r.task_id.empty()) {
      result.failures.push_back({.item_index = r.index,
                                 .task_id = {},
                                 .cli_code = r.cli_code.empty() ? errors::code::kGenerationFailed : r.cli_code,
                                 .message = r.error,
                                 .points_consumed = {}});
    }
  }
  if (!o.wait_set) {
    result.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(g.ports.now() - start).count();
    result.next_step = "collect the result with `velmor task get " + result.task_id + " --wait`";
    result.human_lines.push_back("not waiting; run `velmor task get " + result.task_id +
                                 " --wait` to collect the result");
    g.ports.emit(result);
    return;
  }
  ledger::Record base = tasks.front();
  base.outputs.clear();
  base.error.clear();
  base.cli_code.clear();
  base.points_consumed.reset();
  Collection c{
      .ports = g.ports,
      .base = base,
      .tasks = {},
      .wait = o.wait > util::Duration::zero() ? o.wait : kDefaultWait,
      .output_dir = o.output_dir,
      .download = !o.no_download,
      .start = start,
  };
  for (const auto& t : tasks) c.tasks.push_back({t.task_id, t.index});
  wait_and_collect(c, std::move(result));
}

std::vector<ledger::Record> abandon_request(const ledger::Ledger& ledger, const std::filesystem::path& locks,
                                            const std::string& endpoint, const std::string& client_request_id) {
  const auto lock = util::HeldLock::try_take(request_lock_path(locks, endpoint, client_request_id));
  if (!lock) throw in_flight(client_request_id);
  std::vector<ledger::Record> marked = unknown_items(ledger.find_by_client_request_id(endpoint, client_request_id));
  for (auto& r : marked) {
    r.state = ledger::kAbandoned;
    r.error = "abandoned by the user: the outcome was never known";
    ledger.append(r);
  }
  return marked;
}

namespace {

// The unknown item of the request that a found task is recorded on.
ledger::Record item_to_attach(const std::vector<ledger::Record>& items, const std::string& id,
                              std::optional<int64_t> item) {
  const std::vector<ledger::Record> open = unknown_items(items);
  if (open.empty()) {
    throw errors::invalid_argument("no item of client request id " + id + " has an unknown outcome",
                                   "`velmor task resolve " + id + "` shows what is on record");
  }
  if (!item) return open.front();
  for (const auto& r : open) {
    if (r.index == *item) return r;
  }
  throw errors::invalid_argument(
      util::format("item %lld of client request id %s has no unknown outcome", static_cast<long long>(*item), id),
      "give --item one of the items that `velmor task resolve " + id + "` lists as unknown");
}

}  // namespace

ledger::Record attach_task(const ledger::Ledger& ledger, const std::filesystem::path& locks, const api::Client& client,
                           const util::Context& ctx, const std::string& endpoint, const std::string& client_request_id,
                           const std::string& task_id, std::optional<int64_t> item) {
  const auto lock = util::HeldLock::try_take(request_lock_path(locks, endpoint, client_request_id));
  if (!lock) throw in_flight(client_request_id);
  ledger::Record line =
      item_to_attach(ledger.find_by_client_request_id(endpoint, client_request_id), client_request_id, item);
  if (const auto other = ledger.find_task(endpoint, task_id); other && ledger::key(*other) != ledger::key(line)) {
    throw CLIError(errors::code::kConflict,
                   util::format("task %s is already on record for item %lld of client request id %s", task_id,
                                static_cast<long long>(other->index),
                                other->client_request_id.empty() ? "(none)" : other->client_request_id),
                   "a task is the outcome of one item only: check the task id in the web app");
  }
  const api::QueryResponse answer = client.query(ctx, {task_id});
  const api::QueryTask* found = answer.find(task_id);
  if (!found || found->not_found()) {
    throw errors::not_found("the service knows no task " + task_id + " for this account on " + endpoint,
                            "copy the task id from the web app's task list of the account signed in here");
  }
  line.state = ledger::kSubmitted;
  line.task_id = task_id;
  line.error.clear();
  line.cli_code.clear();
  ledger.append(line);
  return line;
}

}  // namespace velmor::gen
