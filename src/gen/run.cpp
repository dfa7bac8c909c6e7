#include "gen/run.hpp"

#include <algorithm>

#include "errors/errors.hpp"
#include "gen/params.hpp"
#include "transport/errors.hpp"
#include "util/strings.hpp"

namespace velmor::gen {

namespace {

using errors::CLIError;

constexpr size_t kRecordedPromptBytes = 300;

int64_t elapsed_ms(const Generation& g, util::WallTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(g.now() - start).count();
}

api::GenerationRequest build_request(const Generation& g, const GenOptions& o, std::optional<util::Value> params,
                                     const std::string& model_id) {
  api::GenerationRequest req;
  req.model_id = model_id;
  req.prompt = o.prompt;
  req.images = g.resolver.resolve_all(g.ctx, o.images);
  req.videos = g.resolver.resolve_all(g.ctx, o.videos);
  if (!o.end_image.empty()) req.end_image = g.resolver.resolve(g.ctx, o.end_image);
  if (!o.audio.empty()) req.audio = g.resolver.resolve(g.ctx, o.audio);
  req.request_type = api::wire_request_type_for(o.request_type, req.images, req.videos);
  req.quantity = o.quantity;
  req.team_id = g.team_id;
  if (params) req.params = std::move(*params);
  // A text model reads its one reference from a parameter too.
  if (o.request_type == "text" && (!req.images.empty() || !req.videos.empty())) {
    const std::string key = req.request_type == "video-to-text" ? "video_url" : "image_url";
    if (!req.params.contains(key)) req.params[key] = req.images.empty() ? req.videos.front() : req.images.front();
  }
  return req;
}

// The balance of the personal wallet; nothing for a team (checked by the
// service) or when it cannot be read.
std::optional<int64_t> read_balance(const Generation& g) {
  if (!g.team_id.empty()) {
    g.progress("the team's balance is checked server-side; `velmor whoami` shows the personal wallet only");
    return std::nullopt;
  }
  try {
    return g.client.balance(g.ctx).available_points;
  } catch (const std::exception&) {
    g.ctx.check();
    g.warn("could not read the credit balance: " +
           errors::as_cli_error(transport::to_cli_error(std::current_exception())).message());
    return std::nullopt;
  }
}

std::string user_id_of(const Generation& g) {
  if (!g.user_id) return {};
  try {
    return g.user_id();
  } catch (const std::exception&) {
    return {};
  }
}

// The lines that record how a submit ended. The submit happened whatever the
// ledger does now, so a failed write never changes the run's outcome: it is
// reported once, with what the ledger could not keep.
void record_outcome(const Generation& g, const std::vector<ledger::Record>& lines) {
  std::string failure;
  for (const auto& r : lines) {
    try {
      g.ledger.append(r);
    } catch (const std::exception& e) {
      if (failure.empty()) failure = e.what();
    }
  }
  if (failure.empty() || lines.empty()) return;
  std::vector<std::string> ids;
  for (const auto& r : lines) {
    if (!r.task_id.empty()) ids.push_back(r.task_id);
  }
  const std::string request = lines.front().client_request_id;
  g.warn(ids.empty() ? util::format("could not write to the task ledger (%s): the outcome of request %s was not "
                                    "recorded",
                                    failure, request)
                     : util::format("could not write to the task ledger (%s): task id(s) %s of request %s were not "
                                    "recorded; keep them to collect the results",
                                    failure, util::join(ids, ", "), request));
}

// One line per item of the request: the submit was one request for all of them.
std::vector<ledger::Record> every_item(const ledger::Record& base, const char* state, const std::string& error) {
  std::vector<ledger::Record> lines;
  for (int64_t i = 0; i < std::max<int64_t>(base.quantity, 1); ++i) {
    ledger::Record r = base;
    r.index = i;
    r.state = state;
    r.error = error;
    lines.push_back(std::move(r));
  }
  return lines;
}

// A submit the service answered with an error of its own and certainly did
// not carry out. A server error is no such answer: the service may have
// created and charged the task before it failed.
bool refused(const transport::APIError& e) { return e.http_status() < 500 && e.code() != 50001; }

CLIError unknown_outcome(const std::string& why, const ledger::Record& base) {
  return CLIError(errors::code::kDispatchUnknown,
                  util::format("the submit outcome is unknown (%s): the task may or may not have been created and "
                               "charged",
                               why),
                  "DO NOT retry this command automatically — a replay can generate and charge twice. Run `velmor "
                  "task resolve " +
                      base.client_request_id + "` and check the credit history first");
}

constexpr const char* kNoTaskId = "the server accepted the item without a task id";

}  // namespace

std::string recorded_prompt(std::string_view prompt) { return util::cut_with_ellipsis(prompt, kRecordedPromptBytes); }

std::string submit_item_error(const api::SubmitTask& t) {
  std::string text = util::trim(t.error);
  if (text.empty()) text = "unspecified submit failure";
  if (!t.error_code.empty()) text += " [" + t.error_code + "]";
  return text;
}

CLIError handle_submit_error(const Generation& g, const std::exception& e, const ledger::Record& base) {
  if (const auto* renewal = dynamic_cast<const transport::RenewalFailed*>(&e)) {
    // The service refused the submit itself; only the renewal meant to cure
    // that failed, so nothing was created and the renewal's failure is the news.
    record_outcome(g, every_item(base, ledger::kFailed,
                                 renewal->refused().what() + std::string("; the session could not be renewed: ") +
                                     e.what()));
    if (auto mapped = transport::cli_error_for(e)) return *mapped;
    if (const auto* known = util::find_in_chain<CLIError>(e)) return *known;
    return errors::network_error(
        util::format("could not renew the session: %s", e.what()),
        "the service refused the submit for an expired session, so nothing was created or charged — "
        "check the network, then run the command again",
        util::capture(e));
  }
  const auto* api_error = dynamic_cast<const transport::APIError*>(&e);
  if (api_error && refused(*api_error)) {
    record_outcome(g, every_item(base, ledger::kFailed, api_error->what()));
    if (!g.team_id.empty() && api_error->code() == 40301) {
      return transport::refusal_as(
          *api_error, errors::code::kForbidden, api_error->api_message(),
          "this account is not a member of team " + g.team_id +
              " according to its access token — run `velmor whoami` for the teams it does belong to, "
              "or `velmor config set-team --clear` to bill the personal account. A membership granted "
              "after sign-in needs a fresh `velmor login`");
    }
    return errors::as_cli_error(transport::to_cli_error(std::make_exception_ptr(*api_error)));
  }
  // No answer, a broken one, a gateway's page or a server error: the task
  // may exist.
  record_outcome(g, every_item(base, ledger::kDispatchUnknown, e.what()));
  return unknown_outcome(e.what(), base);
}

void generate(const Generation& g, const GenOptions& o, std::optional<util::Value> params,
                        util::WallTime start) {
  const ChosenModel model = resolve_model(g.models, o);
  api::GenerationRequest req = build_request(g, o, std::move(params), model.model_id);
  if (!g.team_id.empty()) {
    g.progress(util::format("billing team %s (%s); the server rejects a team this account does not belong to",
                            g.team_id, g.team_source));
  }
  const api::PriceQuote quote = quote_with_fallback(g.models, g.ctx, g.client, req, o, model.source);
  const int64_t per_item = quote.points();
  const int64_t estimate = per_item * o.quantity;

  const std::optional<int64_t> balance = read_balance(g);
  const std::string times = o.quantity > 1 ? util::format(" (%d x %lld)", o.quantity, static_cast<long long>(per_item)) : "";
  if (balance) {
    g.progress(util::format("estimated %lld point(s)%s, balance %lld", static_cast<long long>(estimate), times,
                            static_cast<long long>(*balance)));
  } else {
    g.progress(util::format("estimated %lld point(s)%s", static_cast<long long>(estimate), times));
  }
  g.progress("the estimate is indicative; the charged amount is usage.points_consumed in the result, from the "
             "task's billing record");

  output::Result result;
  result.model_id = req.model_id;
  result.request_type = o.request_type;
  result.usage.emplace();
  result.usage->points_estimated = estimate;
  if (balance) result.usage->balance_before = *balance;
  if (o.dry_run) {
    result.status = "estimated";
    if (balance) result.usage->balance_remaining = *balance;
    result.elapsed_ms = elapsed_ms(g, start);
    result.human_lines.push_back("dry run: nothing was submitted, so no credits were spent");
    return g.emit(result);
  }
  if (balance && *balance < estimate) {
    throw CLIError(errors::code::kPointsInsufficient,
                   util::format("insufficient points: estimated %lld, available %lld", static_cast<long long>(estimate),
                                static_cast<long long>(*balance)),
                   "top up the account, or lower -n / choose a cheaper model, then retry");
  }

  ledger::Record base;
  base.state = ledger::kPendingSubmit;
  base.endpoint = g.endpoint;
  base.client_request_id = new_client_request_id(g.now);
  base.model_id = req.model_id;
  base.request_type = o.request_type;
  base.prompt = recorded_prompt(o.prompt);
  base.quantity = o.quantity;
  base.user_id = user_id_of(g);
  base.points_estimated = per_item;
  for (int i = 0; i < o.quantity; ++i) {
    ledger::Record r = base;
    r.index = i;
    g.ledger.append(r);
  }

  api::SubmitResponse answer;
  try {
    answer = g.client.submit(g.ctx, req);
  } catch (const std::exception& e) {
    throw handle_submit_error(g, e, base);
  }
  const auto overrides = answer.overrides();
  if (overrides) {
    for (const auto& [key, o] : *overrides) {
      g.warn("the server rewrote " + key + ": " + util::value_text(o.from) + " -> " + util::value_text(o.to));
    }
  }
  const std::vector<std::string> accepted = answer.succeeded_task_ids();
  if (answer.tasks.empty()) {
    const std::string why = "the server accepted no task";
    record_outcome(g, every_item(base, ledger::kFailed, why));
    throw CLIError(errors::code::kGenerationFailed, "submit rejected: " + why,
                   "no credits were charged for a rejected submit; try another model or adjust parameters");
  }
  std::vector<ledger::Record> lines;
  std::vector<int64_t> unknown;  // accepted, but with no id to follow them by
  for (const auto& t : answer.tasks) {
    ledger::Record r = base;
    r.index = t.index;
    if (t.success && !t.task_id.empty()) {
      r.state = ledger::kSubmitted;
      r.task_id = t.task_id;
    } else if (t.success) {
      r.state = ledger::kDispatchUnknown;
      r.error = kNoTaskId;
      unknown.push_back(t.index);
    } else {
      r.state = ledger::kFailed;
      r.error = submit_item_error(t);
    }
    lines.push_back(std::move(r));
  }
  record_outcome(g, lines);
  if (accepted.empty() && !unknown.empty()) throw unknown_outcome(kNoTaskId, base);
  if (accepted.empty()) {
    throw CLIError(errors::code::kGenerationFailed, "submit rejected: " + submit_item_error(answer.tasks.front()),
                   "no credits were charged for a rejected submit; try another model or adjust parameters");
  }
  for (int64_t index : unknown) {
    g.warn(util::format("item %lld was accepted without a task id, so its outcome is unknown — check it with "
                        "`velmor task resolve %s` before submitting it again",
                        static_cast<long long>(index), base.client_request_id));
  }

  g.progress("submitted task_id=" + util::join(accepted, ", "));
  result.status = "submitted";
  result.task_id = accepted.front();
  result.task_ids = accepted;
  if (overrides) {
    for (const auto& [key, o] : *overrides) result.overrides[key] = util::Value{{"from", o.from}, {"to", o.to}};
  }
  if (o.wait_set) {
    std::vector<FollowedTask> tasks;
    for (const auto& t : answer.tasks) {
      if (t.success && !t.task_id.empty()) tasks.push_back({t.task_id, t.index});
    }
    const Collection c{
        .ctx = g.ctx,
        .client = g.client,
        .ledger = g.ledger,
        .downloader = g.downloader,
        .base = base,
        .tasks = std::move(tasks),
        .wait = o.wait > util::Duration::zero() ? o.wait : kDefaultWait,
        .output_dir = o.output_dir,
        .configured_output_dir = g.configured_output_dir,
        .download = !o.no_download,
        .start = start,
        .now = g.now,
        .sleep = g.sleep,
        .progress = g.progress,
        .warn = g.warn,
        .emit = g.emit,
    };
    return wait_and_collect(c, std::move(result));
  }
  result.elapsed_ms = elapsed_ms(g, start);
  result.human_lines.push_back("not waiting; run `velmor task get " + accepted.front() +
                               " --wait` to collect the result");
  if (answer.failed_count > 0) {
    g.warn(util::format("%lld of %lld items were rejected", static_cast<long long>(answer.failed_count),
                        static_cast<long long>(answer.quantity)));
  }
  g.emit(result);
}

}  // namespace velmor::gen
