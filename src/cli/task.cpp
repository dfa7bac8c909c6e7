/*
 * Inspects recorded generation tasks: fetches one from the server, lists the local ledger, or
 * settles submits whose outcome is unknown. add_task binds each subcommand's flags to a shared
 * options object, and its closure fills in the positional id and calls the matching run function.
 * Fetching hands a ledger record and a prepared result to the gen functions, which wait or look
 * once. Listing streams its records one by one, while resolving builds a whole document. Ledger
 * lookups go by the current endpoint, so an id recorded for another site is not found.
 */
#include "cli/task.hpp"

#include <algorithm>
#include <memory>
#include <string_view>

#include "cli/app.hpp"
#include "errors/errors.hpp"
#include "gen/once.hpp"
#include "gen/options.hpp"
#include "gen/reconcile.hpp"
#include "gen/run.hpp"
#include "gen/wait.hpp"
#include "output/stream.hpp"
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
is the account's credit history in the Velmor web app. Once you know nothing was
charged, --abandon (with the client request id) marks the unknown items as
abandoned: the same request, or the same --client-request-id, may then be
submitted again. When you find the task there instead, --attach TASK_ID
records it on the first unknown item (or --item N): from then on it is
followed, collected and never submitted again like any submitted task. Both
change only the local ledger.

The document's "outcome" sums the items up: unknown, submitted, succeeded,
failed, abandoned, or mixed (each finding has its own).)txt";

}  // namespace

std::string listed_prompt(const std::string& prompt) { return util::cut_with_ellipsis(prompt, 48); }

namespace {

// The text padded with blanks to `width` bytes; a longer one is kept whole.
// As printf's "%-*s" does, a NUL byte ends the text.
void append_padded(std::string& out, std::string_view text, size_t width) {
  // Without a NUL, find returns npos and substr keeps the whole text.
  text = text.substr(0, text.find('\0'));
  out += text;
  // The test also guards the subtraction, which is unsigned and would wrap for a longer text.
  // "submitted" at width 18 is 9 bytes and gets 9 blanks.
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
  // An id longer than 34 bytes is kept whole and pushes the later columns to the right, so that it
  // can still be copied from the list.
  append_padded(out, r.task_id.empty() ? std::string_view("(no task id)") : std::string_view(r.task_id), 34);
  out += ' ';
  append_padded(out, r.model_id, 44);
  out += ' ';
  const std::string prompt = listed_prompt(r.prompt);
  // Width 0 adds no blanks at the line's end but still cuts the prompt at a NUL, like the other
  // columns.
  append_padded(out, prompt, 0);
}

// One finding of `task resolve`, in both forms.
void add_finding(output::Document& doc, const gen::Finding& f) {
  // The caller sets "findings" to an array first; here the JSON record and the text lines are
  // added together, so both forms hold the findings in the same order.
  doc.members["findings"].push_back(util::write_record(f));
  doc.lines.push_back(
      util::format("client_request_id: %s (item %lld)", f.client_request_id, static_cast<long long>(f.index)));
  if (!f.task_id.empty()) doc.lines.push_back("  task_id: " + f.task_id);
  doc.lines.push_back("  local state:  " + f.local_state);
  doc.lines.push_back("  server state: " + f.server_state);
  doc.lines.push_back("  outcome:      " + f.outcome);
  // The test is for presence, not for a nonzero value: a known charge of 0 points is printed, and
  // an unknown charge prints nothing.
  if (f.consumed_points) {
    doc.lines.push_back(util::format("  charged: %lld point(s)", static_cast<long long>(*f.consumed_points)));
  }
  for (const auto& out : f.outputs) doc.lines.push_back("  output: " + out);
  doc.lines.push_back("  advice: " + f.advice);
}

}  // namespace

void add_task(CLI::App& parent, App& app) {
  Command& group = app.commands().add(parent, "task", "Inspect and collect generation tasks", "", ArgsRule::none());

  // The options outlive this function because the closure shares ownership: the parser writes the
  // flag values into them after add_task has returned, and the closure reads them when the command
  // runs. A local object would be gone by then.
  auto get = std::make_shared<TaskGetOptions>();
  Command& g = app.commands().add(*group.cli, "get <task_id>", "Fetch a task's status and collect its artifacts",
                                  kGetLong, ArgsRule::exact(1));
  // wait_set tells a given --wait from an absent one, which the duration alone could not do;
  // run_task_get chooses its path by it.
  add_optional_duration_flag(*g.cli, "--wait", get->wait, get->wait_set, gen::kDefaultWait,
                             "wait for completion (default 600s when set)");
  add_string_flag(*g.cli, "--output", get->output_dir, "directory for downloaded artifacts (default ./outputs)");
  add_bool_flag(*g.cli, "--no-download", get->no_download, "do not download artifacts, return URLs only");
  g.run = [&app, get](const std::vector<std::string>& args) {
    // The id is an argument and not a flag, so it is filled in only when the command runs.
    // Trimming lets an id pasted with blanks around it match the ledger.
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
  // Only --attach uses item, and run_task_resolve reads a negative value as not given, because 0
  // is a valid index.
  auto resolve = std::make_shared<TaskResolveOptions>();
  add_bool_flag(*r.cli, "--abandon", resolve->abandon,
                "mark the request's items whose outcome is unknown as abandoned, after you checked the credit "
                "history: they no longer hold back an identical request or the same id");
  add_string_flag(*r.cli, "--attach", resolve->attach,
                  "record this task id, found in the web app, as what the request's unknown item created");
  add_int_flag(*r.cli, "--item", resolve->item,
               "with --attach: the item (index from 0) to record it on; default the first unknown one", 0);
  r.run = [&app, resolve](const std::vector<std::string>& args) {
    resolve->id = util::trim(args.at(0));
    run_task_resolve(app, *resolve);
  };
}

void run_task_get(App& app, const TaskGetOptions& o) {
  // The clock is read before the ledger or the server is touched, so the time spent on them counts
  // from this start.
  const util::WallTime start = app.now()();
  gen::keeping_warnings(app.gen_ports(), [&](const gen::Ports& ports) {
    // The ledger record supplies what the user did not type: the request id, model, request type
    // and item index that go into the result and the collection.
    const ledger::Record base = gen::followed_record(ports.ledger, ports.endpoint, o.task_id);
    output::Result result = output::new_result("submitted");
    result.client_request_id = base.client_request_id;
    result.task_id = o.task_id;
    result.model_id = base.model_id;
    result.request_type = base.request_type;
    // The one task is paired with its item's index from the ledger. A wait of zero or less is
    // replaced by the default, so the collection carries a positive duration even when --wait was
    // not given.
    const gen::Collection c{
        .ports = ports,
        .base = base,
        .tasks = {{o.task_id, base.index}},
        .wait = o.wait > util::Duration::zero() ? o.wait : gen::kDefaultWait,
        .output_dir = o.output_dir,
        .download = !o.no_download,
        .start = start,
    };
    gen::naming_request(base.client_request_id, [&] {
      // The early return keeps the two paths apart, as each of them moves from result. The choice
      // rests on whether --wait was typed, not on its length.
      if (o.wait_set) return gen::wait_and_collect(c, std::move(result));
      gen::look_once(c, std::move(result));
    });
  });
}

void run_task_list(App& app, const TaskListOptions& o) {
  // One name may stand for several states: "unfinished" covers four of them, which is why the
  // filter is a list and not a single string.
  const std::vector<std::string> states = ledger::states_named(util::trim(o.state));
  // An empty list is an error only when a filter was typed; without --state it means that no
  // filter applies.
  if (!o.state.empty() && states.empty()) {
    throw errors::invalid_argument("unknown --state " + util::quote(o.state),
                                   "use one of: " + util::join(ledger::state_filter_names(), ", "));
  }
  const std::string endpoint = app.endpoint();
  const std::vector<ledger::Record> records = app.ledger().for_endpoint(endpoint);
  auto listed = [&](const ledger::Record& r) {
    return o.state.empty() || std::find(states.begin(), states.end(), r.state) != states.end();
  };
  // The total counts the matches before the limit, so the reader can tell when records were held
  // back. With 10 matches and a limit of 3, total is 10, skip is 7 and the last 3 are listed. A
  // limit at or above the total, or none, skips nothing.
  const size_t total = static_cast<size_t>(std::count_if(records.begin(), records.end(), listed));
  // The newest come last: with a limit, the first matches are passed over.
  size_t skip = o.limit > 0 && static_cast<size_t>(o.limit) < total ? total - static_cast<size_t>(o.limit) : 0;

  output::Document doc;
  doc.members["endpoint"] = endpoint;
  doc.members["total"] = total;
  doc.bare = true;
  doc.lines.push_back(util::format("%zu record(s) for %s", total, endpoint));
  // The members and lines must be complete here, since doc is moved into the stream. Records then
  // go out one at a time under "tasks", without a second copy of them all being gathered in a
  // document.
  output::DocumentStream stream(app.out(), std::move(doc), "tasks");
  std::string line;
  for (const auto& r : records) {
    if (!listed(r)) continue;
    // Only records that passed the filter use up the skip count, which was worked out from matches
    // alone.
    if (skip > 0) {
      --skip;
      continue;
    }
    // The text line is built only for text output, and line is reused across records to save
    // allocations.
    if (stream.json()) {
      stream.item(r);
    } else {
      list_line(line, r);
      stream.line(line);
    }
  }
  // Ends the document after the last record; it is also needed when no record matched.
  stream.finish();
}

namespace {

// Gives up on the unknown items of one request, by the user's word.
void abandon(App& app, const std::string& id) {
  const std::string endpoint = app.endpoint();
  const ledger::Ledger& ledger = app.ledger();
  // This lookup tells two cases apart that would both yield an empty marked list: an id that is
  // not on record is an error, while a known request with nothing unknown is reported below as a
  // normal result.
  if (ledger.find_by_client_request_id(endpoint, id).empty()) {
    throw errors::not_found("no local record of client request id " + util::quote(id) + " on " + endpoint,
                            "--abandon takes the client request id of a gen run; `velmor task list` shows them");
  }
  const std::vector<ledger::Record> marked = gen::abandon_request(ledger, app.request_locks(), endpoint, id);
  output::Document doc;
  doc.bare = true;
  doc.members["endpoint"] = endpoint;
  doc.members["client_request_id"] = id;
  // Set up front so that the member is an empty array, and not missing, when nothing was marked.
  doc.members["abandoned"] = util::Json::array();
  for (const auto& r : marked) {
    doc.members["abandoned"].push_back(util::Json{{"index", r.index}});
    doc.lines.push_back(util::format("abandoned item %lld of %s", static_cast<long long>(r.index), id));
  }
  if (marked.empty()) doc.lines.push_back("nothing to abandon: every item of " + id + " has a known outcome");
  app.out().emit_document(std::move(doc));
}

// Records a task the user found as the outcome of an unknown item.
void attach(App& app, const TaskResolveOptions& o) {
  // run_task_resolve looks at --attach first, so a command line with both flags ends up here and
  // is refused before anything is read or changed.
  if (o.abandon) throw errors::invalid_argument("--attach and --abandon exclude each other", "give one of them");
  const std::string endpoint = app.endpoint();
  const ledger::Ledger& ledger = app.ledger();
  // Only a client request id is accepted here, because the item to fill in has no task id of its
  // own yet; a task id typed in its place is reported as not found.
  if (ledger.find_by_client_request_id(endpoint, o.id).empty()) {
    throw errors::not_found("no local record of client request id " + util::quote(o.id) + " on " + endpoint,
                            "--attach takes the client request id of a gen run; `velmor task list` shows them");
  }
  const std::string task_id = util::trim(o.attach);
  // A negative item becomes nullopt, which leaves the choice to the first unknown item, while 0
  // names the first item outright. app.client() is called without a catch, so attaching fails when
  // no client can be made, unlike the plain resolve below.
  const ledger::Record line =
      gen::attach_task(ledger, app.request_locks(), app.client(), app.ctx(), endpoint, o.id, task_id,
                       o.item >= 0 ? std::optional<int64_t>(o.item) : std::nullopt);
  output::Document doc;
  doc.bare = true;
  doc.members["endpoint"] = endpoint;
  doc.members["client_request_id"] = o.id;
  doc.members["outcome"] = "submitted";
  // The index comes from the record that was written, so the user sees which item was chosen when
  // --item was not given.
  doc.members["attached"] = util::Json{{"index", line.index}, {"task_id", task_id}};
  doc.lines.push_back(util::format("recorded task %s as item %lld of %s", task_id, static_cast<long long>(line.index),
                                   o.id));
  doc.lines.push_back("collect it with `velmor task get " + task_id + " --wait`");
  app.out().emit_document(std::move(doc));
}

}  // namespace

// The order of the tests matters: --attach is handled first because it alone may come with --item.
// After that an item is an error, then --abandon is tried, and only a command with none of these
// flags goes on to reconcile.
void run_task_resolve(App& app, const TaskResolveOptions& o) {
  if (!o.attach.empty()) return attach(app, o);
  if (o.item >= 0) throw errors::invalid_argument("--item goes with --attach", "give --attach TASK_ID too");
  if (o.abandon) return abandon(app, o.id);
  const std::string& id = o.id;
  const std::string endpoint = app.endpoint();
  const ledger::Ledger& ledger = app.ledger();
  // The id may be a task id or a client request id, and one request can have several items, so
  // this may return more than one record.
  const std::vector<ledger::Record> records = gen::unresolved_records(ledger, endpoint, id);
  if (records.empty()) {
    throw errors::not_found("no local record for " + util::quote(id) + " on " + endpoint,
                            "list what is on record with `velmor task list`");
  }
  // A client that cannot be made, for instance for want of credentials, does not end the command.
  // The pointer stays null and the reason goes along in client_error, so the local records can
  // still be reported.
  const api::Client* client = nullptr;
  std::string client_error;
  try {
    client = &app.client();
  } catch (const std::exception& e) {
    client_error = errors::as_cli_error(e).message();
  }
  const gen::Reconciliation r{
      .ctx = app.ctx(),
      .ledger = ledger,
      .client = client,
      .client_error = client_error,
      .network_hint = app.network_hint(),
      .warn = [&app](const std::string& line) { app.out().warn(line); },
  };
  std::vector<gen::Finding> findings;
  // Records are reconciled one after another, so the findings keep the order of the records.
  for (const auto& rec : records) findings.push_back(gen::reconcile(r, rec));
  output::Document doc;
  doc.members["endpoint"] = endpoint;
  doc.members["outcome"] = gen::overall_outcome(findings);
  // The array must exist before add_finding appends to it below.
  doc.members["findings"] = util::Json::array();
  doc.members["warning"] = "read-only reconciliation: never re-submit an unresolved request automatically";
  doc.bare = true;
  // The text is read back from the member, so both forms state the same outcome.
  doc.lines.push_back("outcome: " + doc.members["outcome"].get<std::string>());
  for (const auto& f : findings) add_finding(doc, f);
  app.out().emit_document(std::move(doc));
}

}  // namespace velmor::cli
