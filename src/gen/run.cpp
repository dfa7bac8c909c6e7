#include "gen/run.hpp"

#include <algorithm>

#include "errors/errors.hpp"
#include "gen/model_choice.hpp"
#include "gen/once.hpp"
#include "gen/params.hpp"
#include "gen/wait.hpp"
#include "output/error.hpp"
#include "transport/errors.hpp"
#include "util/strings.hpp"

namespace velmor::gen {

const char* const kEstimateCaveat =
    "the estimate is indicative; the charged amount is usage.points_consumed in the result, from the task's billing "
    "record";

namespace {

using errors::CLIError;

constexpr size_t kRecordedPromptBytes = 300;

int64_t elapsed_ms(const Generation& g, util::WallTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(g.ports.now() - start).count();
}

api::GenerationRequest build_request(const Generation& g, const refs::Resolver& resolver, const GenOptions& o,
                                     std::optional<util::Value> params, const std::string& model_id) {
  const util::Context& ctx = g.ports.ctx;
  api::GenerationRequest req;
  req.model_id = model_id;
  req.prompt = o.prompt;
  req.images = resolver.resolve_all(ctx, o.images);
  req.videos = resolver.resolve_all(ctx, o.videos);
  if (!o.end_image.empty()) req.end_image = resolver.resolve(ctx, o.end_image);
  if (!o.audio.empty()) req.audio = resolver.resolve(ctx, o.audio);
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
    g.ports.progress("the team's balance is checked server-side; `velmor whoami` shows the personal wallet only");
    return std::nullopt;
  }
  try {
    return g.ports.client.balance(g.ports.ctx).available_points;
  } catch (const std::exception&) {
    g.ports.ctx.check();
    g.ports.warn("could not read the credit balance: " +
                 errors::as_cli_error(transport::to_cli_error(std::current_exception())).message());
    return std::nullopt;
  }
}

std::string user_id_of(const Generation& g) {
  if (!g.ports.user_id) return {};
  try {
    return g.ports.user_id();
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
    // Waited for as the submit was: only the abort gives up on recording it,
    // and then what the ledger holds (pending) already reads as unknown.
    std::optional<std::string> failed;
    try {
      failed = g.ports.ledger.try_append(r, g.ports.ctx.shielded());
    } catch (const util::Cancelled&) {
      failed = "abandoned before it could be written";
    }
    if (failed && failure.empty()) failure = std::move(*failed);
  }
  if (failure.empty() || lines.empty()) return;
  std::vector<std::string> ids;
  for (const auto& r : lines) {
    if (!r.task_id.empty()) ids.push_back(r.task_id);
  }
  const std::string request = lines.front().client_request_id;
  g.ports.warn(ids.empty()
                   ? util::format("could not write to the task ledger (%s): the outcome of request %s was not "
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
bool refused(const transport::APIError& e) {
  return e.http_status() < 500 && e.code() != transport::service_code::kServerError;
}

// `items` is how many items of the request may have been created.
CLIError unknown_outcome(const std::string& why, const ledger::Record& base, int64_t items) {
  return unknown_outcome_error(why, base.client_request_id, base.points_estimated * items);
}

int64_t items_of(const ledger::Record& base) { return std::max<int64_t>(base.quantity, 1); }

constexpr const char* kNoTaskId = "the server accepted the item without a task id";

// The service found the balance short at the submit: nothing was created,
// so the same command is exactly the retry to make once topped up. The
// facts: the run's own estimate and, when it can be read, the balance now.
CLIError short_at_submit(const Generation& g, const transport::APIError& e, const ledger::Record& base) {
  CLIError err = transport::refusal_as(e, errors::code::kPointsInsufficient, e.api_message(), "");
  err.with_situation(errors::situation::kShortAtSubmit);
  err.with_error_member("points_required", points_for(base.model_id, base.points_estimated, items_of(base)));
  if (g.team_id.empty()) {
    try {
      err.with_error_member("points_available", g.ports.client.balance(g.ports.ctx).available_points);
    } catch (const std::exception&) {
      // Without it the estimate is still the fact that matters.
    }
  }
  return err;
}

}  // namespace

CLIError unknown_outcome_error(const std::string& why, const std::string& client_request_id, int64_t points_at_risk) {
  CLIError err(errors::code::kDispatchUnknown,
               util::format("the submit outcome is unknown (%s): the task may or may not have been created and "
                            "charged",
                            why));
  err.with_situation(errors::situation::kSubmitUnknown).with_member("client_request_id", client_request_id);
  err.with_error_member("points_at_risk", points_at_risk);
  return err;
}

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
    if (!g.team_id.empty() && api_error->code() == transport::service_code::kForbidden) {
      return transport::refusal_as(
          *api_error, errors::code::kForbidden, api_error->api_message(),
          "this account is not a member of team " + g.team_id +
              " according to its access token — run `velmor whoami` for the teams it does belong to, "
              "or `velmor config set-team --clear` to bill the personal account. A membership granted "
              "after sign-in needs a fresh `velmor login`");
    }
    if (api_error->code() == transport::service_code::kPointsShort ||
        api_error->code() == transport::service_code::kPointsShortOther) return short_at_submit(g, *api_error, base);
    return errors::as_cli_error(transport::to_cli_error(std::make_exception_ptr(*api_error)));
  }
  // No answer, a broken one, a gateway's page or a server error: the task
  // may exist.
  record_outcome(g, every_item(base, ledger::kDispatchUnknown, e.what()));
  return unknown_outcome(e.what(), base, items_of(base));
}

namespace {

// What the request costs and what the personal wallet holds.
struct Estimate {
  int64_t per_item = 0;
  int64_t total = 0;
  std::optional<int64_t> balance;  // unknown, or a team pays
  std::optional<Replacement> replaced;  // the model asked for could not be used
};

// Prices the request (`req` may change to a fallback model) and reads the
// balance, telling both on the progress lines.
Estimate estimate_cost(const Generation& g, api::GenerationRequest& req, const GenOptions& o,
                       const std::string& model_source, bool with_balance) {
  if (!g.team_id.empty()) {
    g.ports.progress(util::format(
        "billing team %s (%s); the server rejects a team this account does not belong to", g.team_id, g.team_source));
  }
  Estimate e;
  const api::PriceQuote quote =
      quote_with_fallback(g.ports.models, g.ports.ctx, g.ports.client, req, o, model_source, &e.replaced);
  e.per_item = quote.points();
  e.total = points_for(req.model_id, e.per_item, o.quantity);
  if (with_balance) e.balance = read_balance(g);
  const std::string times =
      o.quantity > 1 ? util::format(" (%d x %lld)", o.quantity, static_cast<long long>(e.per_item)) : "";
  if (e.balance) {
    g.ports.progress(util::format("estimated %lld point(s)%s, balance %lld", static_cast<long long>(e.total), times,
                                  static_cast<long long>(*e.balance)));
  } else {
    g.ports.progress(util::format("estimated %lld point(s)%s", static_cast<long long>(e.total), times));
  }
  if (g.estimate_caveat) g.ports.progress(kEstimateCaveat);
  return e;
}

output::Result estimated_result(const api::GenerationRequest& req, const GenOptions& o, const Estimate& e) {
  output::Result result;
  result.model_id = req.model_id;
  if (e.replaced) {
    result.requested_model_id = e.replaced->requested_model_id;
    result.fallback_reason = e.replaced->reason;
  }
  result.request_type = o.request_type;
  result.usage.emplace();
  result.usage->points_estimated = e.total;
  if (e.balance) result.usage->balance_before = *e.balance;
  return result;
}

void emit_dry_run(const Generation& g, output::Result result, const Estimate& e, util::WallTime start) {
  result.status = "estimated";
  if (e.balance) {
    result.usage->balance_remaining = *e.balance;
    result.balance_sufficient = *e.balance >= e.total;
    // The dry run itself succeeds; the run it previews would not.
    if (!*result.balance_sufficient) {
      g.ports.warn(util::format("the estimate (%lld point(s)) exceeds the balance (%lld): this run would stop with "
                                "points_insufficient — top up, or lower -n / choose a cheaper model",
                                static_cast<long long>(e.total), static_cast<long long>(*e.balance)));
    }
  }
  result.elapsed_ms = elapsed_ms(g, start);
  result.human_lines.push_back("dry run: nothing was submitted, so no credits were spent");
  g.ports.emit(result);
}

}  // namespace

void check_affordable(int64_t total, std::optional<int64_t> balance) {
  if (!balance || *balance >= total) return;
  CLIError err(errors::code::kPointsInsufficient,
               util::format("insufficient points: estimated %lld, available %lld", static_cast<long long>(total),
                            static_cast<long long>(*balance)));
  err.with_situation(errors::situation::kBalanceShort);
  err.with_error_member("points_required", total).with_error_member("points_available", *balance);
  throw err;
}

namespace {

// Puts every item on record before the submit, so that a run that ends
// during it can be reconciled later; the record the later lines copy.
ledger::Record record_pending(const Generation& g, const api::GenerationRequest& req, const GenOptions& o,
                              int64_t per_item, const std::string& client_request_id, const std::string& fingerprint,
                              const std::string& sent_fingerprint) {
  ledger::Record base;
  base.state = ledger::kPendingSubmit;
  base.endpoint = g.ports.endpoint;
  base.client_request_id = client_request_id;
  base.fingerprint = fingerprint;
  base.submit_fingerprint = sent_fingerprint;
  base.model_id = req.model_id;
  base.request_type = o.request_type;
  base.prompt = recorded_prompt(o.prompt);
  base.quantity = o.quantity;
  base.user_id = user_id_of(g);
  base.team_id = g.team_id;  // who is billed: spend is summed by team
  base.points_estimated = per_item;
  for (int i = 0; i < o.quantity; ++i) {
    ledger::Record r = base;
    r.index = i;
    g.ports.ledger.append(r);
  }
  return base;
}

constexpr const char* kCancelledBeforeSend = "cancelled before the submit was sent";

// The one submit of the run; never repeated, whatever its outcome. Once it
// is on its way, an interrupt of the run does not cut it off: the answer
// says whether a task was created and charged, so the run waits for it
// (within the submit's own limit) and records it. Only the abort ends it
// early, leaving the outcome unknown.
api::SubmitResponse submit_once(const Generation& g, const api::GenerationRequest& req, const ledger::Record& base) {
  const util::Context& run = g.ports.ctx;
  if (run.cancelled()) {
    // Nothing left: the items are on record as pending and must not stay so.
    record_outcome(g, every_item(base, ledger::kFailed, kCancelledBeforeSend));
    throw util::Cancelled();
  }
  const util::Context shielded = run.shielded();
  const auto sent = shielded.now();
  const util::OnCancel notice(run, [&g, shielded, sent] {
    if (shielded.cancelled()) return;  // aborted at once: nothing to wait for
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(api::kSubmitTimeout - (shielded.now() - sent));
    g.ports.progress(util::format("interrupt: waiting up to %llds for the submit's answer; press Ctrl-C again to "
                                  "abandon it (its outcome becomes unknown)",
                                  static_cast<long long>(std::max<int64_t>(left.count(), 0))));
  });
  try {
    return g.ports.client.submit(shielded, req);
  } catch (const std::exception& e) {
    throw handle_submit_error(g, e, base);
  }
}

// The run was interrupted while its submit was answered: the tasks are on
// record and charged, and the run stops here with them.
CLIError interrupted_after_submit(output::Result result) {
  const std::string first = result.task_id;
  CLIError err(errors::code::kTimeout,
               util::format("interrupted: the submit was answered and task id(s) %s are on record",
                            util::join(result.task_ids, ", ")),
               "collect the result with `velmor task get " + first + " --wait`: nothing is submitted again");
  err.with_error_member("interrupted", true);
  err.with_task_id(first);
  output::attach_result(err, std::move(result), true);
  return err;
}

CLIError rejected(const std::string& why) {
  return CLIError(errors::code::kGenerationFailed, "submit rejected: " + why,
                  "no credits were charged for a rejected submit; try another model or adjust parameters");
}

// Records how each item of an answered submit ended; the accepted tasks,
// by id and index. Throws when the service accepted no item with an id.
std::vector<FollowedTask> record_answer(const Generation& g, const api::SubmitResponse& answer,
                                        const ledger::Record& base, std::vector<output::ResultFailure>& refused) {
  if (answer.tasks.empty()) {
    const std::string why = "the server accepted no task";
    record_outcome(g, every_item(base, ledger::kFailed, why));
    throw rejected(why);
  }
  std::vector<FollowedTask> accepted;
  std::vector<ledger::Record> lines;
  std::vector<int64_t> unknown;  // accepted, but with no id to follow them by
  for (const auto& t : answer.tasks) {
    ledger::Record r = base;
    r.index = t.index;
    if (t.success && !t.task_id.empty()) {
      r.state = ledger::kSubmitted;
      r.task_id = t.task_id;
      accepted.push_back({t.task_id, t.index});
    } else if (t.success) {
      r.state = ledger::kDispatchUnknown;
      r.error = kNoTaskId;
      unknown.push_back(t.index);
    } else {
      r.state = ledger::kFailed;
      r.error = submit_item_error(t);
      refused.push_back({.item_index = t.index,
                         .task_id = {},
                         .cli_code = errors::code::kGenerationFailed,
                         .message = r.error,
                         .points_consumed = {}});
    }
    lines.push_back(std::move(r));
  }
  record_outcome(g, lines);
  if (accepted.empty() && !unknown.empty()) {
    throw unknown_outcome(kNoTaskId, base, static_cast<int64_t>(unknown.size()));
  }
  if (accepted.empty()) throw rejected(submit_item_error(answer.tasks.front()));
  for (int64_t index : unknown) {
    g.ports.warn(util::format("item %lld was accepted without a task id, so its outcome is unknown — check it with "
                              "`velmor task resolve %s` before submitting it again",
                              static_cast<long long>(index), base.client_request_id));
  }
  return accepted;
}

void warn_overrides(const Generation& g, const api::SubmitResponse& answer) {
  if (const auto overrides = answer.overrides()) {
    for (const auto& [key, o] : *overrides) {
      g.ports.warn("the server rewrote " + key + ": " + util::value_text(o.from) + " -> " + util::value_text(o.to));
    }
  }
}

void fill_submitted(output::Result& result, const api::SubmitResponse& answer,
                    const std::vector<FollowedTask>& accepted, const std::string& client_request_id,
                    std::vector<output::ResultFailure> refused) {
  result.status = "submitted";
  result.client_request_id = client_request_id;
  result.failures = std::move(refused);
  result.task_id = accepted.front().id;
  for (const auto& t : accepted) result.task_ids.push_back(t.id);
  if (const auto overrides = answer.overrides()) {
    for (const auto& [key, o] : *overrides) result.overrides[key] = util::Value{{"from", o.from}, {"to", o.to}};
  }
}

// Without --wait: the task ids, and how to collect them later.
void emit_submitted(const Generation& g, output::Result result, const api::SubmitResponse& answer,
                    util::WallTime start) {
  result.elapsed_ms = elapsed_ms(g, start);
  result.next_step = "collect the result with `velmor task get " + result.task_id + " --wait`";
  result.human_lines.push_back("not waiting; run `velmor task get " + result.task_id +
                               " --wait` to collect the result");
  if (answer.failed_count > 0) {
    g.ports.warn(util::format("%lld of %lld items were rejected", static_cast<long long>(answer.failed_count),
                              static_cast<long long>(answer.quantity)));
  }
  g.ports.emit(result);
}

}  // namespace

namespace {

// Names each parameter the chosen model's schema does not declare; the
// request still carries it, for the service is the judge. Without the schema
// there is nothing to say.
void warn_undeclared(const Generation& g, const util::Value& asked, const std::string& model_id, const GenOptions& o,
                     output::Result& result) {
  if (!asked.is_object() || asked.empty() || !g.ports.models.detail) return;
  std::optional<catalog::Detail> detail;
  try {
    detail = g.ports.models.detail(model_id);
  } catch (const std::exception&) {
    g.ports.ctx.check();
    return;
  }
  if (!detail) return;
  for (const auto& key : undeclared_params(asked, *detail, o.request_type)) {
    std::string line = util::format(
        "parameter %s is not in the parameter schema of %s; it is sent as given and the service decides (`velmor "
        "models show %s` lists the declared ones)",
        util::quote(key), model_id, model_id);
    g.ports.warn(line);
    result.warnings.push_back(std::move(line));
  }
}

}  // namespace

namespace {

void add_new(std::vector<std::string>& to, const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    if (std::find(to.begin(), to.end(), l) == to.end()) to.push_back(l);
  }
}

}  // namespace

void keeping_warnings(const Ports& ports, const std::function<void(const Ports&)>& body) {
  // One run, one thread: the lines need no lock.
  auto seen = std::make_shared<std::vector<std::string>>();
  auto keep = [seen](util::Notify to) -> util::Notify {
    return [seen, to](const std::string& line) {
      seen->push_back(line);
      if (to) to(line);
    };
  };
  Ports p = ports;
  p.warn = keep(ports.warn);
  p.models.warn = keep(ports.models.warn);
  p.emit = [seen, emit = ports.emit](const output::Result& r) {
    output::Result shown = r;
    add_new(shown.warnings, *seen);
    emit(shown);
  };
  try {
    body(p);
  } catch (CLIError& e) {
    if (seen->empty()) throw;
    if (const output::Result* carried = output::attached_result(e)) {
      output::Result shown = *carried;
      add_new(shown.warnings, *seen);
      output::attach_result(e, std::move(shown), output::keeps_status(e));
    } else {
      e.with_member("warnings", *seen);
    }
    throw;
  }
}

void naming_request(const std::string& client_request_id, const std::function<void()>& step) {
  try {
    step();
  } catch (CLIError& e) {
    if (!client_request_id.empty()) e.with_member("client_request_id", client_request_id);
    throw;
  }
}

namespace {

void submit_and_follow(const Generation& g, const GenOptions& o, const api::GenerationRequest& req,
                       output::Result result, const ledger::Record& base, Claim& claim, util::WallTime start) {
  const api::SubmitResponse answer = submit_once(g, req, base);
  warn_overrides(g, answer);
  std::vector<output::ResultFailure> refused;
  std::vector<FollowedTask> accepted = record_answer(g, answer, base, refused);
  // The outcome is on record: another run with this id may answer from it.
  claim.lock.reset();
  fill_submitted(result, answer, accepted, base.client_request_id, std::move(refused));
  g.ports.progress("submitted task_id=" + util::join(result.task_ids, ", "));
  if (g.ports.ctx.cancelled()) {
    result.elapsed_ms = elapsed_ms(g, start);
    throw interrupted_after_submit(std::move(result));
  }
  if (!o.wait_set) return emit_submitted(g, std::move(result), answer, start);

  const Collection c{
      .ports = g.ports,
      .base = base,
      .tasks = std::move(accepted),
      .wait = o.wait > util::Duration::zero() ? o.wait : kDefaultWait,
      .output_dir = o.output_dir,
      .download = !o.no_download,
      .start = start,
  };
  wait_and_collect(c, std::move(result));
}

}  // namespace

Priced price_request(const Generation& g, const GenOptions& o, std::optional<util::Value> params, bool with_balance) {
  const refs::Resolver resolver = g.ports.resolver ? g.ports.resolver() : refs::Resolver{};
  const ChosenModel model = resolve_model(g.ports.models, o);
  const util::Value asked = params ? *params : util::Value::object();
  Priced p;
  p.request = build_request(g, resolver, o, std::move(params), model.model_id);
  const Estimate estimate = estimate_cost(g, p.request, o, model.source, with_balance);
  p.per_item = estimate.per_item;
  p.total = estimate.total;
  p.balance = estimate.balance;
  p.result = estimated_result(p.request, o, estimate);
  warn_undeclared(g, asked, p.request.model_id, o, p.result);
  return p;
}

void submit_priced(const Generation& g, const GenOptions& o, const Priced& priced, const std::string& fingerprint,
                   Claim& claim, util::WallTime start) {
  naming_request(claim.client_request_id, [&] {
    const std::string sent = submit_fingerprint(priced.request);
    guard_submit(g, o, claim.client_request_id, sent);
    const ledger::Record base =
        record_pending(g, priced.request, o, priced.per_item, claim.client_request_id, fingerprint, sent);
    submit_and_follow(g, o, priced.request, priced.result, base, claim, start);
  });
}

namespace {

void generate_here(const Generation& g, const GenOptions& o, std::optional<util::Value> params, util::WallTime start) {
  const std::string fingerprint = request_fingerprint(o, params, g.team_id);
  if (o.dry_run) {
    Priced priced = price_request(g, o, std::move(params), true);
    if (o.client_request_id_given) priced.result.client_request_id = o.client_request_id;
    return emit_dry_run(g, priced.result, Estimate{priced.per_item, priced.total, priced.balance, {}}, start);
  }
  // A chosen id names every error of the run; a fresh one only once it is on record.
  naming_request(o.client_request_id_given ? o.client_request_id : std::string(), [&] {
    Claim claim = claim_request(g, o, fingerprint);
    if (!claim.recorded.empty()) return answer_from_ledger(g, o, claim.recorded, start);
    const Priced priced = price_request(g, o, std::move(params), true);
    check_affordable(priced.total, priced.balance);
    submit_priced(g, o, priced, fingerprint, claim, start);
  });
}

}  // namespace

void generate(const Generation& run, const GenOptions& o, std::optional<util::Value> params, util::WallTime start) {
  keeping_warnings(run.ports, [&](const Ports& ports) {
    Generation g{.ports = ports, .team_id = run.team_id, .team_source = run.team_source,
                 .estimate_caveat = run.estimate_caveat};
    generate_here(g, o, std::move(params), start);
  });
}

}  // namespace velmor::gen
