// Price quotes, submits and the task lifecycle seen through queries.
#include <algorithm>

#include "artifacts.hpp"
#include "errors.hpp"
#include "state.hpp"

namespace velmor::emulator {
namespace {

// Prices requests, turns accepted ones into stored tasks with points frozen in a wallet, and moves
// those tasks along when they are queried. There is no background worker: a task only reaches a
// final state while a query is being answered, and that is also when its frozen points are settled
// or refunded. Scripts can replace the normal lifecycle; they are attached to a known task, kept
// for an id not seen yet, or queued for the next submits. Tasks, wallets and both script stores
// are shared state, so the public operations that touch them hold mu_ and the helpers ending in
// _locked rely on it.
const char* const kStates[] = {"processing", "privacy_retry", "moderation_retry", "succeeded", "failed", "not_found"};

bool known_state(const std::string& s) {
  return std::find(std::begin(kStates), std::end(kStates), s) != std::end(kStates);
}

// Scripts arrive as one step or a list; each step is a state name or an
// object with "state" and the answer members to override.
nlohmann::json normalise_script(const nlohmann::json& script) {
  // A single step is wrapped, so "failed" becomes ["failed"] and callers can treat the result as a
  // list. An empty list is refused because an empty script on a task means that it follows the
  // normal lifecycle.
  nlohmann::json steps = script.is_array() ? script : nlohmann::json::array({script});
  if (steps.empty()) throw std::invalid_argument("a script needs at least one step");
  // Every step is checked before anything is returned, so a bad step late in the list stops the
  // whole script from being stored. An object without "state" counts as "processing", which lets a
  // step override answer members alone.
  for (const auto& step : steps) {
    std::string state;
    if (step.is_string()) state = step.get<std::string>();
    else if (step.is_object() && step.value("state", nlohmann::json("processing")).is_string()) state = step.value("state", "processing");
    else throw std::invalid_argument("a script step is a state name or an object with \"state\"");
    if (!known_state(state)) throw std::invalid_argument("unknown task state " + state);
  }
  return steps;
}

// Has the same members as an ordinary answer, so clients can read both alike. The error_code tells
// an unknown id from one the user may not see.
nlohmann::json not_found_answer(const std::string& task_id, const std::string& error_code) {
  return {{"task_id", task_id},       {"success", false},      {"code", 0},
          {"message", ""},            {"data", nullptr},       {"privacy_retry", false},
          {"moderation_retry", false}, {"error", "task not found"}, {"error_code", error_code},
          {"error_subcode", ""},      {"retryable", false},    {"auto_retry", false},
          {"continue_polling", false}, {"billing", nullptr}};
}

}  // namespace

nlohmann::json State::quote(const Json& request) {
  Price p = registry_.price(request);
  return {{"model_id", p.model->model_id},
          {"required_points", p.required_points},
          {"discount", p.discount},
          {"discounted_points", p.discounted_points}};
}

// Finds the wallet that pays for the task: the team's if it has a team_id, otherwise the user's.
// Returns null when that team or account is gone, so callers must check. The pointer refers into
// shared state and must not outlive the lock.
Wallet* State::wallet_locked(const Task& t) {
  if (!t.team_id.empty()) {
    auto it = teams_.find(t.team_id);
    return it == teams_.end() ? nullptr : &it->second.wallet;
  }
  Account* a = account_locked(t.user_id);
  return a ? &a->wallet : nullptr;
}

// Checks everything first and changes state only after the balance check has passed, so a refused
// request leaves no task, no frozen points and no consumed script behind.
nlohmann::json State::submit(const std::string& user_id, const Json& request, const std::string& base_url) {
  Price p = registry_.price(request);
  int64_t quantity = int_field(request, "quantity");
  // A zero quantity counts as one item; negative values and values above 9 are refused below.
  if (quantity == 0) quantity = 1;
  if (quantity < 1 || quantity > 9) throw ApiError(kInvalid, "quantity must be between 1 and 9");
  std::string prompt = string_field(request, "prompt");
  std::string team_id = string_field(request, "team_id");
  std::vector<std::string> references = string_list_field(request, "images");
  for (const auto& v : string_list_field(request, "videos")) references.push_back(v);
  for (const char* key : {"end_image", "audio"}) {
    if (auto v = string_field(request, key); !v.empty()) references.push_back(v);
  }

  // The lock is held from the balance check to the last freeze, so two submits cannot both spend
  // the same available points.
  std::lock_guard lk(mu_);
  Account* account = account_locked(user_id);
  if (!account) throw ApiError(kUnauthenticated, "account no longer exists");
  Wallet* wallet = &account->wallet;
  if (!team_id.empty()) {
    bool member = std::find(account->team_ids.begin(), account->team_ids.end(), team_id) != account->team_ids.end();
    if (!member || !teams_.count(team_id)) {
      throw ApiError(kForbidden, "this account is not a member of team " + team_id);
    }
    // Membership and existence were both checked above, so the subscript finds an existing team
    // and never inserts one.
    wallet = &teams_[team_id].wallet;
  }
  if (contains_ci(prompt, "nsfw")) throw ApiError(kContentViolation, "the prompt was refused by content moderation");
  std::string storage_prefix = base_url + "/storage/";
  for (const auto& url : references) {
    // Only URLs under this server's own storage can be looked up; the rest of the URL after the
    // prefix is the object key. References elsewhere are accepted without a check.
    if (starts_with(url, storage_prefix) && !object_exists_locked(url.substr(storage_prefix.size()))) {
      throw ApiError(kInvalid, "reference " + url + " is not reachable");
    }
  }

  // A prompt asking to be rejected loses its last item at the upstream queue.
  bool reject_last = contains_ci(prompt, "reject");
  // Only items that will really start are charged. With quantity 3, 10 points per item and
  // "reject" in the prompt, accepted is 2 and the request needs 20 points. With quantity 1 nothing
  // starts and only the failed entry comes back.
  int64_t accepted = quantity - (reject_last ? 1 : 0);
  int64_t per_item = p.per_item();
  if (per_item * accepted > wallet->available()) {
    throw ApiError(team_id.empty() ? kPointsInsufficient : kTeamPointsInsufficient,
                   "insufficient points: this request needs " + std::to_string(per_item * accepted) +
                       ", the balance is " + std::to_string(wallet->available()));
  }

  Json tasks = Json::array();
  auto now = Clock::now();
  for (int64_t i = 0; i < quantity; ++i) {
    Json entry = {{"index", i},         {"success", true},       {"task_id", ""},
                  {"task_url", ""},     {"billing_status", ""},  {"error", ""},
                  {"error_code", ""},   {"error_subcode", ""},   {"retryable", false},
                  {"auto_retry", false}, {"upstream_status", 0}, {"retry_after", 0}};
    // The rejected item still gets an entry, so the list has one per requested index. It skips the
    // rest of the loop, so it creates no task, freezes nothing and uses up no queued script.
    if (reject_last && i == quantity - 1) {
      entry["success"] = false;
      entry["error"] = "the upstream queue is full; this item was not started";
      entry["error_code"] = "upstream_busy";
      entry["error_subcode"] = "queue_full";
      entry["retryable"] = true;
      entry["upstream_status"] = 429;
      entry["retry_after"] = 30;
      tasks.push_back(entry);
      continue;
    }
    Task t;
    t.task_id = next_id_locked("task");
    t.user_id = user_id;
    t.team_id = team_id;
    t.model_id = p.model->model_id;
    t.capability = p.capability->model_type;
    t.cli_type = p.cli_type;
    t.prompt = prompt;
    t.index = static_cast<int>(i);
    t.points = per_item;
    t.created_at = t.updated_at = now;
    // Each queue element holds how many more tasks it serves and the steps they get. With a count
    // of 2, the next two tasks each take a copy, then the element is dropped and the one behind it
    // serves the third.
    if (!next_scripts_.empty()) {
      t.script = next_scripts_.front().second;
      if (--next_scripts_.front().first <= 0) next_scripts_.pop_front();
    }
    // Runs once per accepted item, so the total frozen equals the amount checked against the
    // balance. finish_locked later releases the same t.points.
    wallet->frozen += per_item;
    entry["task_id"] = t.task_id;
    entry["task_url"] = base_url + "/tasks/" + t.task_id;
    entry["billing_status"] = t.billing_status;
    entry["upstream_status"] = 200;
    // The task is moved away here, so the entry has to take its id and billing status beforehand.
    tasks_[t.task_id] = std::move(t);
    tasks.push_back(entry);
  }

  Json ratio_override = nullptr;
  // The override is only reported in the answer; the stored tasks are not changed by it. A missing
  // ratio reads as null and does not match.
  if (p.cli_type == "video" && request.contains("params") && request["params"].is_object() &&
      request["params"].value("ratio", Json()) == "21:9") {
    ratio_override = {{"from", "21:9"}, {"to", "16:9"}};
  }
  return {{"tasks", tasks},
          {"quantity", quantity},
          {"success_count", accepted},
          {"failed_count", quantity - accepted},
          {"pending_billing_count", 0},
          {"ratio_override", ratio_override},
          {"resolution_override", nullptr},
          {"duration_override", nullptr}};
}

// Answers ids in the order asked. Querying is what drives tasks forward, so this call can change
// task status and wallets.
nlohmann::json State::query(const std::string& user_id, const Json& request, const std::string& base_url) {
  if (!request.is_object()) throw ApiError(kInvalid, "the request body must be a JSON object");
  auto ids = string_list_field(request, "task_ids");
  if (ids.empty()) throw ApiError(kInvalid, "task_ids is required");
  if (ids.size() > 50) throw ApiError(kInvalid, "at most 50 task ids per query");

  std::lock_guard lk(mu_);
  const Account* account = account_locked(user_id);
  Json answers = Json::array();
  // These count answers by their "success" member, not finished tasks: a task still processing
  // counts as a success.
  int64_t succeeded = 0, failed = 0;
  // An id listed twice is answered twice, and each answer counts as a query and may use up a
  // script step.
  for (const auto& id : ids) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) {
      auto orphan = orphan_scripts_.find(id);
      if (orphan == orphan_scripts_.end()) {
        answers.push_back(not_found_answer(id, "task_not_found"));
        ++failed;
        continue;
      }
      // A scripted id that no submit created: it becomes this user's image task.
      Task t;
      t.task_id = id;
      t.user_id = user_id;
      t.model_id = "bytedance/seedream-v5.0-lite";
      t.capability = "text-to-image";
      t.cli_type = "image";
      t.created_at = t.updated_at = Clock::now();
      t.script = orphan->second;
      // The steps now belong to the task, so the waiting entry is removed; later queries find the
      // id in tasks_.
      orphan_scripts_.erase(orphan);
      it = tasks_.emplace(id, std::move(t)).first;
    }
    Task& t = it->second;
    // Visible to the owner, and to current members of the task's team. If the account no longer
    // exists, only the owner test can pass.
    bool visible = t.user_id == user_id ||
                   (!t.team_id.empty() && account &&
                    std::find(account->team_ids.begin(), account->team_ids.end(), t.team_id) !=
                        account->team_ids.end());
    // An invisible task never reaches answer_locked, so a stranger's query neither raises its
    // query count nor uses up a script step.
    Json answer = visible ? answer_locked(t, base_url) : not_found_answer(id, "task_not_found_or_denied");
    (answer.value("success", false) ? succeeded : failed)++;
    answers.push_back(std::move(answer));
  }
  return {{"tasks", answers},
          {"success_count", succeeded},
          {"failed_count", failed},
          {"internal_error_count", 0},
          {"has_system_error", false}};
}

// Settles a task once: the first final state wins, and later calls return at the check. For 10
// points, success takes 10 off frozen and adds 10 to used; failure only takes 10 off frozen. If
// the wallet is gone, the task still gets its final status.
void State::finish_locked(Task& t, const std::string& status) {
  if (t.status != "processing") return;
  t.status = status;
  t.updated_at = Clock::now();
  if (Wallet* w = wallet_locked(t)) {
    w->frozen -= t.points;
    if (status == "succeeded") w->used += t.points;
  }
  t.billing_status = status == "succeeded" ? "settled" : "refunded";
}

// Yields a single URL whose object key is built from the task id and the type's extension.
std::vector<std::string> State::artifact_urls_locked(const Task& t, const std::string& base_url) const {
  return {base_url + "/storage/artifacts/" + t.task_id + "/0" + artifact_extension(t.cli_type)};
}

// Picks the state from the script, the stored final status or the elapsed progress, in that order.
// It then settles if the state is final and builds the answer.
nlohmann::json State::answer_locked(Task& t, const std::string& base_url) {
  ++t.queries;
  std::string state;
  Json overrides = Json::object();
  if (!t.script.empty()) {
    Json step = t.script.front();
    // The last step is never removed, so it repeats: ["processing", "failed"] answers processing
    // once and failed from then on. The step is copied first because erasing destroys it.
    if (t.script.size() > 1) t.script.erase(t.script.begin());
    if (step.is_string()) {
      state = step.get<std::string>();
    } else {
      state = step.value("state", "processing");
      overrides = step;
      // What remains is copied into the answer as it stands, so the control member has to go.
      overrides.erase("state");
    }
  } else if (t.status != "processing") {
    state = t.status;
  } else {
    // Both conditions must hold. With processing_queries at 2, the first two queries answer
    // processing, and the third can finish only if processing_seconds have also passed since
    // creation.
    bool ready = t.queries > config_.processing_queries &&
                 Clock::now() - t.created_at >= std::chrono::seconds(config_.processing_seconds);
    state = !ready ? "processing" : contains_ci(t.prompt, "fail") ? "failed" : "succeeded";
  }
  // Returns before finish_locked, so a scripted not_found leaves the status and the frozen points
  // as they were.
  if (state == "not_found") {
    Json answer = not_found_answer(t.task_id, "task_not_found");
    for (const auto& [k, v] : overrides.items()) answer[k] = v;
    return answer;
  }
  // Must run before the answer is built, because the billing block reads the status,
  // billing_status and updated_at that it sets.
  if (state == "succeeded" || state == "failed") finish_locked(t, state);

  // Starts as the answer of a task in progress; the blocks below change only what differs for
  // other states. Both retry states keep continue_polling true.
  Json answer = {{"task_id", t.task_id},
                 {"success", true},
                 {"code", 0},
                 {"message", "processing"},
                 {"data", Json::array()},
                 {"privacy_retry", state == "privacy_retry"},
                 {"moderation_retry", state == "moderation_retry"},
                 {"error", ""},
                 {"error_code", ""},
                 {"error_subcode", ""},
                 {"retryable", false},
                 {"auto_retry", state == "privacy_retry" || state == "moderation_retry"},
                 {"continue_polling", true},
                 {"billing", {{"billing_status", t.billing_status},
                              {"consumed_points", t.billing_status == "settled" ? t.points : 0},
                              {"required_points", t.points},
                              {"retry_count", 0},
                              {"task_id", t.task_id},
                              {"task_status", t.status},
                              {"back_url", ""},
                              {"updated_at", rfc3339(t.updated_at)}}}};
  if (state == "privacy_retry") answer["message"] = "re-registering the reference material upstream";
  if (state == "moderation_retry") answer["message"] = "content moderation retry in progress";
  if (state == "succeeded") {
    answer["message"] = "succeeded";
    answer["continue_polling"] = false;
    // Text tasks return their data as one string, other types as a list of URLs.
    if (t.cli_type == "text") {
      answer["data"] = "Emulated answer from " + t.model_id + " (task " + t.task_id + ").\n\nYou asked: " +
                       t.prompt + "\n";
    } else {
      answer["data"] = artifact_urls_locked(t, base_url);
    }
  }
  if (state == "failed") {
    answer["success"] = false;
    answer["code"] = kGenerationFailed;
    answer["message"] = "generation failed";
    answer["error"] = "the upstream provider could not generate this item";
    answer["error_code"] = "generation_failed";
    answer["error_subcode"] = "upstream_rejected";
    answer["continue_polling"] = false;
  }
  // Applied last, so a script can replace any member computed above. This affects the answer only,
  // not the task or the wallet.
  for (const auto& [k, v] : overrides.items()) answer[k] = v;
  return answer;
}

// Replaces the remaining steps of a known task. For an unknown id the steps wait until a query
// asks for it, and query then creates the task.
void State::set_task_script(const std::string& task_id, const Json& script) {
  Json steps = normalise_script(script);
  std::lock_guard lk(mu_);
  if (auto it = tasks_.find(task_id); it != tasks_.end()) {
    it->second.script = steps;
  } else {
    orphan_scripts_[task_id] = steps;
  }
}

void State::script_next_tasks(int count, const Json& script) {
  if (count < 1) throw std::invalid_argument("next_tasks must be at least 1");
  Json steps = normalise_script(script);
  std::lock_guard lk(mu_);
  // Appended behind earlier requests, which submit uses up first.
  next_scripts_.emplace_back(count, steps);
}

nlohmann::json State::tasks() const {
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (const auto& [id, t] : tasks_) {
    // The script member shows only the steps still to come, since answered ones are removed, apart
    // from the last.
    out.push_back({{"task_id", t.task_id},
                   {"user_id", t.user_id},
                   {"team_id", t.team_id},
                   {"model_id", t.model_id},
                   {"capability", t.capability},
                   {"type", t.cli_type},
                   {"prompt", t.prompt},
                   {"index", t.index},
                   {"points", t.points},
                   {"status", t.status},
                   {"billing_status", t.billing_status},
                   {"queries", t.queries},
                   {"script", t.script}});
  }
  return out;
}

}  // namespace velmor::emulator
