/*
 * Follows submitted generation tasks to their end and turns what they made into one emitted result
 * or one thrown error. wait_and_collect polls in rounds, feeds the answers through
 * apply_query_item into one TaskProgress per task, and hands over to collect once none is pending;
 * look_once asks a single time, and finish enters collect directly. collect saves the outputs into
 * a Gathered, writes ledger lines through a Journal, then picks the outcome: interrupt first, then
 * total failure, then partial or full success. Cancelling the run and reaching the deadline give
 * different errors, so cancellation is tested first.
 */
#include "gen/wait.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include "output/error.hpp"
#include "transport/errors.hpp"
#include "transport/retry.hpp"
#include "util/strings.hpp"

namespace velmor::gen {

namespace {

using namespace std::chrono_literals;

// Least time between two "still generating" messages for one task. It is looked at when an answer
// arrives, so the real gap stretches to the next poll after it.
constexpr auto kHeartbeat = 30s;

// The code a task's failure is reported with, kept on its ledger line so
// that a later run under the same request id reports it alike.
const char* failure_code(const TaskProgress& p) {
  return p.not_found ? errors::code::kNotFound : errors::code::kGenerationFailed;
}

// The ledger lines of one collection. The collection goes on when a line
// cannot be written: the result matters more than the journal, but whoever
// relies on the journal learns of the gap once.
class Journal {
 public:
  // Keeps a reference, so the ports must outlive the journal.
  explicit Journal(const Ports& ports) : ports_(ports) {}

  // try_append answers with the reason when the line was not written and with nothing when it was.
  // After the first failure told_ silences the later ones, but each line is still attempted.
  void record(const ledger::Record& r) {
    const std::optional<std::string> failure = ports_.ledger.try_append(r);
    if (!failure || told_) return;
    told_ = true;
    ports_.warn(util::format("could not write to the task ledger (%s): the state of %s was not recorded; `velmor task "
                             "get %s` fetches it again",
                             *failure, r.task_id, r.task_id));
  }

 private:
  const Ports& ports_;
  bool told_ = false;
};

// Starts from a copy of the collection's base record, so whatever else the base carries goes onto
// each line; index, task id and state are set per task.
ledger::Record line_for(const Collection& c, const TaskProgress& p, const char* state) {
  ledger::Record r = c.base;
  r.index = p.index;
  r.task_id = p.id;
  r.state = state;
  return r;
}

// An explicit folder wins, then the configured one, then "outputs". A configuration that throws or
// gives an empty string falls through to the default, so it cannot stop results from being saved.
std::string output_folder(const Collection& c) {
  if (!c.output_dir.empty()) return c.output_dir;
  if (c.ports.configured_output_dir) {
    try {
      if (std::string dir = c.ports.configured_output_dir(); !dir.empty()) return dir;
    } catch (const std::exception&) {
    }
  }
  return "outputs";
}

// The folder as a person would write it: no "." parts, doubled or trailing separators.
std::string cleaned(const std::string& dir) {
  // For example "./out//a/" becomes "out/a". The loop stops at one character so that the root "/"
  // survives.
  std::string s = std::filesystem::path(dir).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

int64_t elapsed_ms(const Collection& c) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.ports.now() - c.start).count();
}

}  // namespace

// Keeps the order of the tasks; leave_running sorts its own copy.
std::vector<std::string> pending_ids(const std::vector<TaskProgress>& tasks) {
  std::vector<std::string> ids;
  for (const auto& t : tasks) {
    if (!t.done) ids.push_back(t.id);
  }
  return ids;
}

// Splits the items in order, the last chunk taking the rest: 5 items with size 2 give the ranges
// 0-2, 2-4 and 4-5 (end excluded). The size must be above zero, or i would not advance.
std::vector<std::vector<std::string>> chunk_strings(const std::vector<std::string>& items, size_t size) {
  std::vector<std::vector<std::string>> chunks;
  for (size_t i = 0; i < items.size(); i += size) {
    chunks.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i),
                        items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), i + size)));
  }
  return chunks;
}

// Applies one answer to a task that is not done yet. The order of the checks matters: a final
// failure beats a retry flag, a retry flag beats artifacts, and an answer with none of these
// counts as still processing.
void apply_query_item(const Collection& c, TaskProgress& p, const api::QueryTask& a) {
  // Taken before any branch returns, so a failed task keeps its charge too. An answer without a
  // charge leaves the one already known.
  if (const auto charge = a.charged()) p.consumed = charge;
  if (a.terminal_failure()) {
    p.done = p.failed = true;
    p.not_found = a.not_found();
    p.failure = a.failure_message();
    // The numeric code takes precedence over the textual one: "bad size" with code 42 reads "bad
    // size (code 42)", while code 0 and error code "E_SIZE" give "bad size [E_SIZE]".
    if (a.code != 0) {
      p.failure = util::format("%s (code %lld)", p.failure, static_cast<long long>(a.code));
    } else if (!a.error_code.empty()) {
      p.failure += " [" + a.error_code + "]";
    }
    return;
  }
  // The task stays pending during a retry. With both flags set the moderation text is used, and
  // the same note is not printed again on each poll.
  if (a.privacy_retry || a.moderation_retry) {
    const std::string note =
        a.moderation_retry ? "content moderation retry in progress" : "re-registering the reference material upstream";
    if (!(p.retry_note && p.last_note == note)) {
      c.ports.progress(p.id + ": " + note);
      p.retry_note = true;
      p.last_note = note;
    }
    // last_note now holds the retry text, so the next plain processing answer prints "generating"
    // afresh and restarts the heartbeat.
    return;
  }
  if (!a.data.empty()) {
    p.done = true;
    p.urls = a.data;
    c.ports.progress(util::format("%s: done (%zu artifact(s))", p.id, a.data.size()));
    return;
  }
  const util::WallTime now = c.ports.now();
  if (p.last_note == "processing") {
    // With the last message at 0 s and answers at 12, 24 and 36 s, the first two return silently
    // and the third prints. Returning here leaves last_beat alone, so the waiting time adds up.
    if (now - p.last_beat < kHeartbeat) return;
    const auto elapsed = std::chrono::round<std::chrono::seconds>(now - p.started_at);
    c.ports.progress(p.id + ": still generating, " + util::format_duration(elapsed) + " elapsed");
  } else {
    c.ports.progress(p.id + ": generating\xE2\x80\xA6");
    p.last_note = "processing";
  }
  // Reached after either message, so the first heartbeat is counted from the "generating" line and
  // not from the start of the task.
  p.last_beat = now;
}

namespace {

// What the saving step gathered over all tasks.
struct Gathered {
  std::vector<std::string> failures;  // "<task id>: <failure>"
  std::vector<output::ResultFailure> failed;
  std::vector<output::ResultOutput> outputs;
  // Empty until some task reports a charge, which keeps "unknown" apart from a charge of zero.
  std::optional<int64_t> consumed;
  // Once set it stays set: the remaining outputs are no longer saved, though their URLs are still
  // collected.
  bool interrupted = false;
  std::vector<std::string> unsaved;  // tasks with an output the interrupt left unsaved
};

// The saving step's view of one collection.
struct Saving {
  const Collection& c;
  std::string folder;
  util::Context ctx;  // bounded by the wait's deadline
};

// Saves one output of a succeeded task; its local path, or empty when it
// was not saved (told as a warning, unless an interrupt stopped the saving).
std::string save_output(const Saving& s, Gathered& g, const TaskProgress& p, int pos, const std::string& url) {
  const Collection& c = s.c;
  // Tested before each output, so an interrupt that arrives between two downloads, or during an
  // inline write, is noticed before the next one starts.
  if (c.download && !g.interrupted && c.ports.ctx.cancelled()) g.interrupted = true;
  if (!c.download || g.interrupted) return {};
  // An output that cannot be fetched carries its content in the string itself. Writing it takes no
  // context, so the wait's deadline does not cut it off.
  if (!transfer::is_fetchable(url)) {
    try {
      return c.ports.downloader.write_inline(s.folder, p.id, pos, url).string();
    } catch (const std::exception& e) {
      c.ports.warn("could not save the result for " + p.id + ": " + e.what());
      return {};
    }
  }
  try {
    return c.ports.downloader.fetch(s.ctx, s.folder, p.id, pos, url).string();
  } catch (const std::exception& e) {
    // The run's own context is asked first. s.ctx is derived from it, so asking about the deadline
    // first could report an interrupt as a late download.
    if (c.ports.ctx.cancelled()) {
      g.interrupted = true;
    } else if (s.ctx.expired()) {
      c.ports.warn("could not download " + url + ": not saved before the deadline; run `velmor task get " + p.id +
                   "` to save it");
    } else {
      c.ports.warn("could not download " + url + ": " + e.what());
    }
    return {};
  }
}

// Saves what one task made and records its final state.
void gather_task(const Saving& s, Journal& journal, Gathered& g, const TaskProgress& p) {
  // Assumes success; the failed branch below rewrites the state before the line is recorded.
  ledger::Record r = line_for(s.c, p, ledger::kSucceeded);
  if (p.consumed) {
    r.points_consumed = *p.consumed;
    // Sums the known charges: tasks reporting nothing, 5 and 3 give 8. Failed tasks count as well,
    // since this runs before the failure branch.
    g.consumed = g.consumed.value_or(0) + *p.consumed;
  }
  if (p.failed) {
    r.state = ledger::kFailed;
    r.error = p.failure;
    r.cli_code = failure_code(p);
    g.failures.push_back(p.id + ": " + p.failure);
    g.failed.push_back({.item_index = p.index,
                        .task_id = p.id,
                        .cli_code = r.cli_code,
                        .message = p.failure,
                        .points_consumed = p.consumed});
    journal.record(r);
    return;
  }
  bool left_unsaved = false;
  for (size_t i = 0; i < p.urls.size(); ++i) {
    const std::string& url = p.urls[i];
    const int64_t pos = static_cast<int64_t>(i);
    const std::string local = save_output(s, g, p, static_cast<int>(pos), url);
    // Looks at the interrupt only. An output lost to an ordinary download error has had its
    // warning and does not put the task on the unsaved list.
    if (s.c.download && g.interrupted && local.empty()) left_unsaved = true;
    r.outputs.push_back({.index = pos, .url = url, .local_path = local});
    output::ResultOutput out;
    // Numbered across all tasks, unlike pos, which restarts for each task. If the first task made
    // two outputs, the second task's first has index 2 here but 0 on its ledger line.
    out.index = static_cast<int>(g.outputs.size());
    out.task_id = p.id;
    out.item_index = p.index;
    out.url = url;
    out.local_path = local;
    if (!transfer::is_fetchable(url)) out.text = url;
    // Without downloading, a missing local path is expected, so the output is not marked as
    // unsaved.
    if (s.c.download && local.empty()) {
      out.saved = false;
      out.next_step = "save it with `velmor task get " + p.id + "`";
    }
    g.outputs.push_back(std::move(out));
  }
  if (left_unsaved) g.unsaved.push_back(p.id);
  // The task succeeded whatever became of its files.
  journal.record(r);
}

// The remaining balance, after the tasks were charged. Only an interrupt
// makes its failure matter: it stops the run like one during the saving.
void read_remaining_balance(const Collection& c, Gathered& g, output::ResultUsage& usage) {
  try {
    // Uses the run's context, not the one bounded by the wait's deadline, so the balance can still
    // be read when the downloads used up the time.
    usage.balance_remaining = c.ports.client.balance(c.ports.ctx).available_points;
  } catch (const std::exception&) {
    if (c.ports.ctx.cancelled()) g.interrupted = true;
  }
}

// The error of a collection that an interrupt stopped, with what was
// collected attached: the tasks are charged and their URLs are all the user
// needs to save the rest later.
errors::CLIError interrupted_error(const std::vector<TaskProgress>& tasks, const Gathered& g,
                                   output::Result result) {
  std::vector<std::string> commands;
  for (const auto& id : g.unsaved) commands.push_back("`velmor task get " + id + "`");
  // An interrupt during the saving leaves at least one task in unsaved. An empty list therefore
  // means it came while the balance was read, and every task is named instead.
  if (g.unsaved.empty()) {
    for (const auto& p : tasks) commands.push_back("`velmor task get " + p.id + "`");
    errors::CLIError err(errors::code::kTimeout, "interrupted while collecting the results",
                         "the tasks finished and are charged; fetch the result again with " +
                             util::join(commands, ", "));
    if (!tasks.empty()) err.with_task_id(tasks.front().id);
    output::attach_result(err, std::move(result));
    return err;
  }
  errors::CLIError err(errors::code::kTimeout, "interrupted while saving artifacts",
                       "the tasks finished and are charged; save what was not saved with " +
                           util::join(commands, ", "));
  err.with_task_id(g.unsaved.front());
  output::attach_result(err, std::move(result));
  return err;
}

// Ends in exactly one way: emits the result or throws an error with the result attached. The
// ledger lines are written while gathering, before either, so the outcome of each task is recorded
// even when this throws.
void collect(const Collection& c, Journal& journal, const std::vector<TaskProgress>& tasks, output::Result result,
             std::optional<util::WallTime> deadline) {
  Saving saving{.c = c, .folder = output_folder(c), .ctx = c.ports.ctx};
  // Downloads end with the wait: one still running then is left to `task get`.
  if (deadline) {
    const auto left = std::chrono::duration_cast<util::Clock::duration>(*deadline - c.ports.now());
    // The time left is negative when the deadline passed during the last poll; it is raised to
    // zero so that the downloads count as expired at once.
    saving.ctx = c.ports.ctx.with_timeout(std::max(left, util::Clock::duration::zero()));
  }
  Gathered g;
  for (const auto& p : tasks) gather_task(saving, journal, g, p);
  result.outputs = g.outputs;
  // Items the submit refused are already listed; the tasks that failed join them.
  result.failures.insert(result.failures.end(), g.failed.begin(), g.failed.end());
  result.elapsed_ms = elapsed_ms(c);
  if (g.consumed) {
    if (!result.usage) result.usage = output::ResultUsage{};
    result.usage->points_consumed = *g.consumed;
    // Skipped after an interrupt. The call can itself set g.interrupted, which is why that flag is
    // tested below and not before.
    if (!g.interrupted) read_remaining_balance(c, g, *result.usage);
  }
  const bool saved_any = std::any_of(result.outputs.begin(), result.outputs.end(),
                                     [](const output::ResultOutput& o) { return !o.local_path.empty(); });
  if (g.interrupted) {
    // Stop here, with what was collected on record.
    for (const auto& f : g.failures) c.ports.warn("task failed: " + f);
    if (saved_any) result.human_lines.push_back("output directory: " + cleaned(saving.folder));
    throw interrupted_error(tasks, g, std::move(result));
  }
  // Any output at all turns the failures into a partial success. result.outputs was replaced
  // above, so it holds this collection's outputs alone.
  if (!g.failures.empty() && result.outputs.empty()) {
    // One document: what the run knows of its tasks, with the failure in it.
    errors::CLIError err = task_failure_error(tasks, g.failures);
    output::attach_result(err, std::move(result));
    throw err;
  }
  // Covers refused items as well as failed tasks: three finished tasks and one item refused at
  // submit give "partially_succeeded" with no warning here, since g.failures is empty.
  if (!result.failures.empty()) {
    for (const auto& f : g.failures) c.ports.warn("task failed: " + f);
    result.status = "partially_succeeded";
  } else {
    result.status = "succeeded";
  }
  if (c.download && !result.outputs.empty()) {
    result.human_lines.push_back("output directory: " + cleaned(saving.folder));
  }
  c.ports.emit(result);
}

// Records the tasks a wait leaves running; their ids, sorted.
std::vector<std::string> leave_running(const Collection& c, Journal& journal, const std::vector<TaskProgress>& tasks) {
  // Writes the lines before the caller throws its error, so the ledger already lists the tasks as
  // polling when the user is told to collect them.
  for (const auto& p : tasks) {
    if (!p.done) journal.record(line_for(c, p, ledger::kPolling));
  }
  std::vector<std::string> pending = pending_ids(tasks);
  // Plain string order, so "t10" comes before "t2". It makes the message, and the id attached to
  // the error, independent of the order of the tasks.
  std::sort(pending.begin(), pending.end());
  return pending;
}

// Records the tasks still running; the error that names them.
errors::CLIError timeout_error(const Collection& c, Journal& journal, const std::vector<TaskProgress>& tasks) {
  const std::vector<std::string> pending = leave_running(c, journal, tasks);
  const std::string first = pending.empty() ? std::string() : pending.front();
  errors::CLIError err(errors::code::kTimeout,
                       util::format("timed out after %s with %zu task(s) still running: %s",
                                    util::format_duration(c.wait), pending.size(), util::join(pending, ", ")));
  err.with_situation(errors::situation::kWaitTimeout);
  err.with_task_id(first);
  return err;
}

// An interrupt ended the wait: the tasks run on, charged, and are named for
// collecting later; the document is the one a finished submit gives, with
// the interrupt as its error.
errors::CLIError interrupted_wait_error(const Collection& c, Journal& journal, const std::vector<TaskProgress>& tasks,
                                        output::Result result) {
  const std::vector<std::string> pending = leave_running(c, journal, tasks);
  // Nothing is pending when the interrupt arrives in the round that finished the last task;
  // front() on the empty list would be undefined, so the hint shows a placeholder.
  const std::string first = pending.empty() ? std::string("<task_id>") : pending.front();
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(c.ports.now() - c.start);
  errors::CLIError err(errors::code::kTimeout,
                       util::format("interrupted after %s: %zu task(s) not collected: %s",
                                    util::format_duration(elapsed), pending.size(), util::join(pending, ", ")),
                       "the tasks run on and are charged — collect them with `velmor task get " + first +
                           " --wait`, or run the same command with the same --client-request-id: nothing is sent "
                           "twice");
  err.with_error_member("interrupted", true);
  if (!pending.empty()) err.with_task_id(pending.front());
  result.elapsed_ms = elapsed_ms(c);
  output::attach_result(err, std::move(result), true);
  return err;
}

// A poll the service refused for the sign-in: polling on cannot succeed
// until the user signs in again, so the wait ends here with the tasks named.
errors::CLIError signed_out_error(const Collection& c, Journal& journal, const std::vector<TaskProgress>& tasks,
                                  const errors::CLIError& refused, output::Result result) {
  const std::vector<std::string> pending = leave_running(c, journal, tasks);
  std::vector<std::string> commands;
  for (const auto& id : pending) commands.push_back("`velmor task get " + id + " --wait`");
  errors::CLIError err(errors::code::kUnauthenticated,
                       util::format("stopped waiting for %zu task(s) (%s): %s", pending.size(),
                                    util::join(pending, ", "), refused.message()),
                       "sign in again (`velmor login`), then collect the results with " + util::join(commands, ", ") +
                           " — the tasks are already charged and keep running");
  err.with_situation(errors::situation::kSignIn);
  // The original status and server code are passed on, so the new error does not hide what the
  // service answered.
  err.with_http(refused.http_status(), refused.server_code());
  if (!pending.empty()) err.with_task_id(pending.front());
  output::attach_result(err, std::move(result));
  return err;
}

}  // namespace

void wait_and_collect(const Collection& c, output::Result result) {
  // Counted from the start of the run, not from this call: with a wait of 60 s and 10 s already
  // spent, 50 s remain for polling and downloads.
  const util::WallTime deadline = c.start + std::chrono::duration_cast<util::WallTime::duration>(c.wait);
  Journal journal(c.ports);
  std::vector<TaskProgress> tasks;
  std::map<std::string, size_t> by_id;
  for (const auto& t : c.tasks) {
    TaskProgress p;
    p.id = t.id;
    p.index = t.index;
    p.started_at = c.start;
    // Maps an id to its position in tasks. The positions stay valid because the vector is not
    // resized after this loop.
    by_id.emplace(t.id, tasks.size());
    tasks.push_back(std::move(p));
  }
  for (const auto& p : tasks) journal.record(line_for(c, p, ledger::kPolling));

  const util::Context& ctx = c.ports.ctx;
  for (int round = 1;; ++round) {
    const std::vector<std::string> pending = pending_ids(tasks);
    // Tested before the deadline, so tasks that finished in the last round are collected even if
    // time ran out meanwhile.
    if (pending.empty()) return collect(c, journal, tasks, std::move(result), deadline);
    const util::WallTime now = c.ports.now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<util::Duration>(deadline - now);
    // Cut to the time left, which gives one last poll at the deadline: with 3 s left and a delay
    // of 10 s it sleeps 3 s, queries, and the next round breaks off.
    const util::Duration delay = std::min(transport::poll_delay(round, ctx), left);
    try {
      if (delay > util::Duration::zero()) c.ports.sleep(ctx, delay);
      // Catches a cancel or an expired context that the sleep did not report, or that came when no
      // sleep was needed.
      ctx.check();
    } catch (const util::Cancelled&) {
      break;
    } catch (const util::DeadlineExceeded&) {
      break;
    }
    for (const auto& batch : chunk_strings(pending, kQueryBatch)) {
      api::QueryResponse answer;
      try {
        answer = c.ports.client.query(ctx, batch);
      } catch (const std::exception&) {
        // Leaves the batch loop only; the same test after that loop ends the rounds.
        if (ctx.cancelled()) break;
        const errors::CLIError failure = errors::as_cli_error(transport::to_cli_error(std::current_exception()));
        if (failure.code() == errors::code::kUnauthenticated) {
          throw signed_out_error(c, journal, tasks, failure, std::move(result));
        }
        c.ports.warn("poll failed (" + failure.message() + "); retrying");
        // Goes on with the next batch. The tasks of the failed one stay pending and are asked
        // about again next round, with the deadline as the limit on retries.
        continue;
      }
      for (const auto& a : answer.tasks) {
        auto it = by_id.find(a.task_id);
        // Skips ids that were not asked for and tasks already done, so a repeated answer cannot
        // overwrite a final state or announce it twice.
        if (it != by_id.end() && !tasks[it->second].done) apply_query_item(c, tasks[it->second], a);
      }
    }
    if (ctx.cancelled()) break;
  }
  // The loop ends for an interrupt as well as for a deadline; the context tells which, and an
  // interrupt wins if both happened.
  if (ctx.cancelled()) throw interrupted_wait_error(c, journal, tasks, std::move(result));
  throw timeout_error(c, journal, tasks);
}

// Collects tasks whose final state is already known, without polling. With no deadline the
// downloads run under the run's own context.
void finish(const Collection& c, const std::vector<TaskProgress>& tasks, output::Result result,
            std::optional<util::WallTime> deadline) {
  Journal journal(c.ports);
  collect(c, journal, tasks, std::move(result), deadline);
}

// Asks once about the first task of the collection, which must have one: at(0) throws on an empty
// list. A failed query is not retried here but goes to the caller.
void look_once(const Collection& c, output::Result result) {
  const FollowedTask& task = c.tasks.at(0);
  const api::QueryResponse answer = c.ports.client.query(c.ports.ctx, {task.id});
  const api::QueryTask* t = answer.find(task.id);
  if (!t) throw errors::not_found("unknown task " + task.id, "check the id with `velmor task list`");
  TaskProgress p;
  p.id = task.id;
  p.index = task.index;
  p.started_at = c.start;
  apply_query_item(c, p, *t);
  if (p.failed) {
    // Takes index and task id from the base as they stand, where line_for would set them, so the
    // base must already name this task, as one from followed_record does.
    ledger::Record failed = c.base;
    failed.state = ledger::kFailed;
    failed.error = p.failure;
    failed.cli_code = failure_code(p);
    failed.points_consumed = p.consumed;
    // The failure is the news; a ledger that cannot keep it is told once.
    Journal(c.ports).record(failed);
    throw task_failure_error({p}, {p.failure});
  }
  if (p.done) return finish(c, {p}, std::move(result));
  // Neither failed nor done: the run ends normally with the task still running, and no ledger line
  // is added.
  result.status = "processing";
  result.elapsed_ms = elapsed_ms(c);
  result.next_step = "wait for it with `velmor task get " + task.id + " --wait`";
  result.human_lines = {"still running; add --wait to block until it finishes"};
  c.ports.emit(result);
}

ledger::Record followed_record(const ledger::Ledger& ledger, const std::string& endpoint, const std::string& task_id) {
  std::optional<ledger::Record> found;
  try {
    // A ledger that cannot be read is treated like one without the task, so following a task does
    // not depend on the journal.
    found = ledger.find_task(endpoint, task_id);
  } catch (const std::exception&) {
  }
  ledger::Record base;
  if (found) {
    base = std::move(*found);
    // gather_task appends outputs to a copy of this record, so old ones left here would be listed
    // twice; an old error would stay on a line that now says succeeded.
    base.outputs.clear();
    base.error.clear();
  } else {
    base.endpoint = endpoint;
    base.task_id = task_id;
    base.state = ledger::kPolling;
  }
  return base;
}

// One real failure decides the kind of the whole error: a task not found beside one that failed
// gives "generation failed" with both messages. The not-found form needs every failed task to be
// unknown.
errors::CLIError task_failure_error(const std::vector<TaskProgress>& tasks, const std::vector<std::string>& failures) {
  const bool real_failure =
      std::any_of(tasks.begin(), tasks.end(), [](const TaskProgress& p) { return p.failed && !p.not_found; });
  // The error carries a single task id, that of the first task; the others appear in the joined
  // message.
  const std::string first = tasks.empty() ? std::string() : tasks.front().id;
  if (real_failure) {
    errors::CLIError err(errors::code::kGenerationFailed, "generation failed: " + util::join(failures, "; "),
                         "adjust the prompt, parameters or model and submit again");
    err.with_task_id(first);
    return err;
  }
  errors::CLIError err(errors::code::kNotFound, util::join(failures, "; "),
                       "check the task id with `velmor task list`; a task only resolves on the endpoint and account "
                       "that created it");
  err.with_task_id(first);
  return err;
}

}  // namespace velmor::gen
