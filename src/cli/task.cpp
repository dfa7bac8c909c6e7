#include "cli/task.hpp"

#include <algorithm>
#include <memory>
#include <string_view>

#include "cli/app.hpp"
#include "errors/errors.hpp"
#include "gen/options.hpp"
#include "gen/wait.hpp"
#include "output/stream.hpp"
#include "transport/errors.hpp"
#include "util/record.hpp"
#include "util/strings.hpp"

namespace velmor::cli {

namespace {

const char* kGetLong = R"txt(Fetch one task's current state.

Re-querying a finished task is idempotent and free: the server answers from its
own stored artifact URLs without contacting the provider or charging again. That
is what makes this the recovery path after a --wait timeout or a dropped
connection.)txt";

const char* kListLong = R"txt(List tasks from the local ledger at ~/.velmor/tasks.jsonl.

This reads no network and works offline. Records are scoped to the current
endpoint, because a task id only means something on the site that issued it.)txt";

const char* kResolveLong = R"txt(Reconcile an unresolved submit.

When a submit gets no answer the CLI records dispatch_unknown and exits 9. The
task may or may not exist server-side, and it may or may not have been charged.

This command is strictly read-only: it looks the id up in the local ledger and,
when a task id is known, queries the server for its state. It never re-submits.
Re-submitting is unsafe because batch-process accepts no caller-supplied
idempotency key, so a replay is a second generation and a second charge.

If no task id was ever observed, the only way to tell whether credits were spent
is the account's credit history in the Velmor web app.)txt";

gen::Collection collection(App& app, const ledger::Record& base, const TaskGetOptions& o, util::WallTime start) {
  return gen::Collection{
      .ctx = app.ctx(),
      .client = app.client(),
      .ledger = app.ledger(),
      .downloader = app.downloader(),
      .base = base,
      .tasks = {{o.task_id, base.index}},
      .wait = o.wait > util::Duration::zero() ? o.wait : gen::kDefaultWait,
      .output_dir = o.output_dir,
      .configured_output_dir = [&app] { return app.config().output_dir; },
      .download = !o.no_download,
      .start = start,
      .now = app.now(),
      .sleep = app.sleeper(),
      .progress = app.out().progress_notify(),
      .warn = [&app](const std::string& line) { app.out().warn(line); },
      .emit = [&app](const output::Result& r) { app.out().emit_result(r); },
  };
}

// What to do about one record of an unresolved submit, after asking the service.
struct Finding {
  std::string client_request_id;
  int64_t index = 0;
  std::string task_id;
  std::string local_state;
  std::string server_state = "unknown";
  std::optional<int64_t> consumed_points;
  std::vector<std::string> outputs;
  std::string advice;

  static constexpr auto fields() {
    using F = Finding;
    using util::field;
    return util::record("Finding", field("client_request_id", &F::client_request_id), field("index", &F::index),
                        field("task_id", &F::task_id).omit_when_empty(), field("local_state", &F::local_state),
                        field("server_state", &F::server_state),
                        field("consumed_points", &F::consumed_points).omit_when_empty(),
                        field("outputs", &F::outputs).omit_when_empty(), field("advice", &F::advice));
  }
};

// Asks the service about one record and brings the ledger up to date when
// the answer changes the record's state. Never submits anything.
Finding reconcile(App& app, const ledger::Record& rec, const api::Client* client, const std::string& client_error) {
  Finding f;
  f.client_request_id = rec.client_request_id;
  f.index = rec.index;
  f.task_id = rec.task_id;
  f.local_state = rec.state;
  if (rec.task_id.empty()) {
    f.advice =
        "no task id was ever returned, so the CLI cannot tell whether the task was created. Check the credit history "
        "in the Velmor web app. Do not re-run the command blindly.";
    return f;
  }
  if (!client) {
    f.advice = "could not reach the server to check: " + client_error;
    return f;
  }
  api::QueryResponse answer;
  try {
    answer = client->query(app.ctx(), {rec.task_id});
  } catch (const std::exception&) {
    app.ctx().check();
    f.advice = "server lookup failed: " +
               errors::as_cli_error(transport::to_cli_error(std::current_exception(), app.network_hint())).message();
    return f;
  }
  const api::QueryTask* t = answer.find(rec.task_id);
  if (!t) {
    f.server_state = "not_found";
    f.advice = "the server does not know this task id; it was most likely never created";
    return f;
  }
  if (t->billing && t->billing->consumed_points > 0) f.consumed_points = t->billing->consumed_points;
  ledger::Record update = rec;
  update.outputs.clear();
  if (t->terminal_failure()) {
    f.server_state = "failed";
    f.advice = "the task exists and failed; it is safe to submit a new one";
    update.state = ledger::kFailed;
    update.error = t->failure_message();
  } else if (t->succeeded()) {
    f.server_state = "succeeded";
    f.outputs = t->data;
    f.advice = "the task exists and finished — collect it with `velmor task get " + rec.task_id +
               "` instead of re-submitting";
    update.state = ledger::kSucceeded;
    for (size_t i = 0; i < t->data.size(); ++i) {
      ledger::Output out;
      out.index = static_cast<int64_t>(i);
      out.url = t->data[i];
      update.outputs.push_back(std::move(out));
    }
  } else {
    f.server_state = "processing";
    f.advice = "the task exists and is still running — wait with `velmor task get " + rec.task_id +
               " --wait` instead of re-submitting";
    update.state = ledger::kPolling;
  }
  if (update.state != rec.state) {
    try {
      app.ledger().append(update);
    } catch (const std::exception&) {
    }
  }
  return f;
}

}  // namespace

std::string listed_prompt(const std::string& prompt) { return util::cut_with_ellipsis(prompt, 48); }

namespace {

// The text padded with blanks to `width` bytes; a longer one is kept whole.
// As printf's "%-*s" does, a NUL byte ends the text.
void append_padded(std::string& out, std::string_view text, size_t width) {
  text = text.substr(0, text.find('\0'));
  out += text;
  if (text.size() < width) out.append(width - text.size(), ' ');
}

// The list's line for one record, without its line feed:
// "%-19s %-18s %-34s %-44s %s" of creation time, state, task id (or "(no
// task id)"), model id and prompt; into `out`, whose storage is reused.
void list_line(std::string& out, const ledger::Record& r) {
  out.clear();
  append_padded(out, r.created_at, 19);
  out += ' ';
  append_padded(out, r.state, 18);
  out += ' ';
  append_padded(out, r.task_id.empty() ? std::string_view("(no task id)") : std::string_view(r.task_id), 34);
  out += ' ';
  append_padded(out, r.model_id, 44);
  out += ' ';
  const std::string prompt = listed_prompt(r.prompt);
  append_padded(out, prompt, 0);
}

}  // namespace

void add_task(CLI::App& parent, App& app) {
  Command& group = app.commands().add(parent, "task", "Inspect and collect generation tasks", "", ArgsRule::none());

  auto get = std::make_shared<TaskGetOptions>();
  Command& g = app.commands().add(*group.cli, "get <task_id>", "Fetch a task's status and collect its artifacts",
                                  kGetLong, ArgsRule::exact(1));
  add_optional_duration_flag(*g.cli, "--wait", get->wait, get->wait_set, gen::kDefaultWait,
                             "wait for completion (default 600s when set)");
  add_string_flag(*g.cli, "--output", get->output_dir, "directory for downloaded artifacts (default ./outputs)");
  add_bool_flag(*g.cli, "--no-download", get->no_download, "do not download artifacts, return URLs only");
  g.run = [&app, get](const std::vector<std::string>& args) {
    get->task_id = util::trim(args.at(0));
    run_task_get(app, *get);
  };

  auto list = std::make_shared<TaskListOptions>();
  Command& l = app.commands().add(*group.cli, "list", "List locally recorded tasks for this endpoint", kListLong,
                                  ArgsRule::none());
  add_string_flag(*l.cli, "--state", list->state,
                  "filter by state: " + util::join(ledger::state_filter_names(), "|") +
                      " (unfinished: pending_submit, submitted, polling and dispatch_unknown)");
  add_int_flag(*l.cli, "--limit", list->limit, "list only the newest N records (after --state)", 1);
  l.run = [&app, list](const std::vector<std::string>&) { run_task_list(app, *list); };

  Command& r = app.commands().add(*group.cli, "resolve <task_id|client_request_id>",
                                  "Reconcile a task whose submit outcome is unknown (read-only)", kResolveLong,
                                  ArgsRule::exact(1));
  r.run = [&app](const std::vector<std::string>& args) { run_task_resolve(app, util::trim(args.at(0))); };
}

void run_task_get(App& app, const TaskGetOptions& o) {
  const util::WallTime start = app.now()();
  const std::string endpoint = app.endpoint();
  const api::Client& client = app.client();
  const ledger::Ledger& ledger = app.ledger();
  ledger::Record base;
  std::optional<ledger::Record> found;
  try {
    found = ledger.find_task(endpoint, o.task_id);
  } catch (const std::exception&) {
  }
  if (found) {
    base = *found;
    base.outputs.clear();
    base.error.clear();
  } else {
    base.endpoint = endpoint;
    base.task_id = o.task_id;
    base.state = ledger::kPolling;
  }
  output::Result result = output::new_result("submitted");
  result.task_id = o.task_id;
  result.model_id = base.model_id;
  result.request_type = base.request_type;
  const gen::Collection c = collection(app, base, o, start);
  if (o.wait_set) return gen::wait_and_collect(c, std::move(result));

  const api::QueryResponse answer = client.query(app.ctx(), {o.task_id});
  const api::QueryTask* t = answer.find(o.task_id);
  if (!t) {
    throw errors::not_found("unknown task " + o.task_id, "check the id with `velmor task list`");
  }
  gen::TaskProgress p;
  p.id = o.task_id;
  p.index = base.index;
  p.started_at = start;
  gen::apply_query_item(c, p, *t);
  if (p.failed) {
    ledger::Record failed = base;
    failed.state = ledger::kFailed;
    failed.error = p.failure;
    try {
      ledger.append(failed);
    } catch (const std::exception&) {
    }
    throw gen::task_failure_error({p}, {p.failure});
  }
  if (p.done) return gen::finish(c, {p}, std::move(result));
  result.status = "processing";
  result.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(app.now()() - start).count();
  result.human_lines = {"still running; add --wait to block until it finishes"};
  app.out().emit_result(result);
}

void run_task_list(App& app, const TaskListOptions& o) {
  const std::vector<std::string> states = ledger::states_named(util::trim(o.state));
  if (!o.state.empty() && states.empty()) {
    throw errors::invalid_argument("unknown --state " + util::quote(o.state),
                                   "use one of: " + util::join(ledger::state_filter_names(), ", "));
  }
  const std::string endpoint = app.endpoint();
  const std::vector<ledger::Record> records = app.ledger().for_endpoint(endpoint);
  auto listed = [&](const ledger::Record& r) {
    return o.state.empty() || std::find(states.begin(), states.end(), r.state) != states.end();
  };
  const size_t total = static_cast<size_t>(std::count_if(records.begin(), records.end(), listed));
  // The newest come last: with a limit, the first matches are passed over.
  size_t skip = o.limit > 0 && static_cast<size_t>(o.limit) < total ? total - static_cast<size_t>(o.limit) : 0;

  output::Document doc;
  doc.members["endpoint"] = endpoint;
  doc.members["total"] = total;
  doc.bare = true;
  doc.lines.push_back(util::format("%zu record(s) for %s", total, endpoint));
  output::DocumentStream stream(app.out(), std::move(doc), "tasks");
  std::string line;
  for (const auto& r : records) {
    if (!listed(r)) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    if (stream.json()) {
      stream.item(r);
    } else {
      list_line(line, r);
      stream.line(line);
    }
  }
  stream.finish();
}

void run_task_resolve(App& app, const std::string& id) {
  const std::string endpoint = app.endpoint();
  const ledger::Ledger& ledger = app.ledger();
  std::vector<ledger::Record> records = ledger.find_by_client_request_id(endpoint, id);
  if (records.empty()) {
    try {
      if (auto r = ledger.find_task(endpoint, id)) records.push_back(*r);
    } catch (const std::exception&) {
    }
  }
  if (records.empty()) {
    throw errors::not_found("no local record for " + util::quote(id) + " on " + endpoint,
                            "list what is on record with `velmor task list`");
  }
  const api::Client* client = nullptr;
  std::string client_error;
  try {
    client = &app.client();
  } catch (const std::exception& e) {
    client_error = errors::as_cli_error(e).message();
  }
  output::Document doc;
  doc.members["endpoint"] = endpoint;
  doc.members["findings"] = util::Json::array();
  doc.members["warning"] = "read-only reconciliation: never re-submit an unresolved request automatically";
  doc.bare = true;
  for (const auto& rec : records) {
    const Finding f = reconcile(app, rec, client, client_error);
    doc.members["findings"].push_back(util::write_record(f));
    doc.lines.push_back(util::format("client_request_id: %s (item %lld)", f.client_request_id,
                                     static_cast<long long>(f.index)));
    if (!f.task_id.empty()) doc.lines.push_back("  task_id: " + f.task_id);
    doc.lines.push_back("  local state:  " + f.local_state);
    doc.lines.push_back("  server state: " + f.server_state);
    if (f.consumed_points) {
      doc.lines.push_back(util::format("  charged: %lld point(s)", static_cast<long long>(*f.consumed_points)));
    }
    for (const auto& out : f.outputs) doc.lines.push_back("  output: " + out);
    doc.lines.push_back("  advice: " + f.advice);
  }
  app.out().emit_document(std::move(doc));
}

}  // namespace velmor::cli
