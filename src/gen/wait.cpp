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

constexpr size_t kQueryBatch = 9;
constexpr auto kHeartbeat = 30s;

void append_quietly(const Collection& c, const ledger::Record& r) {
  try {
    c.ledger.append(r);
  } catch (const std::exception& e) {
    // The collection goes on: the result matters more than the journal,
    // but whoever relies on the journal learns of the gap once.
    if (c.ledger_failed) return;
    c.ledger_failed = true;
    c.warn(util::format("could not write to the task ledger (%s): the state of %s was not recorded; `velmor task get "
                        "%s` fetches it again",
                        e.what(), r.task_id, r.task_id));
  }
}

ledger::Record line_for(const Collection& c, const TaskProgress& p, const char* state) {
  ledger::Record r = c.base;
  r.index = p.index;
  r.task_id = p.id;
  r.state = state;
  return r;
}

std::string output_folder(const Collection& c) {
  if (!c.output_dir.empty()) return c.output_dir;
  if (c.configured_output_dir) {
    try {
      if (std::string dir = c.configured_output_dir(); !dir.empty()) return dir;
    } catch (const std::exception&) {
    }
  }
  return "outputs";
}

// The folder as a person would write it: no "." parts, doubled or trailing separators.
std::string cleaned(const std::string& dir) {
  std::string s = std::filesystem::path(dir).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

int64_t elapsed_ms(const Collection& c) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.now() - c.start).count();
}

}  // namespace

std::vector<std::string> pending_ids(const std::vector<TaskProgress>& tasks) {
  std::vector<std::string> ids;
  for (const auto& t : tasks) {
    if (!t.done) ids.push_back(t.id);
  }
  return ids;
}

std::vector<std::vector<std::string>> chunk_strings(const std::vector<std::string>& items, size_t size) {
  std::vector<std::vector<std::string>> chunks;
  for (size_t i = 0; i < items.size(); i += size) {
    chunks.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i),
                        items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), i + size)));
  }
  return chunks;
}

void apply_query_item(const Collection& c, TaskProgress& p, const api::QueryTask& a) {
  if (a.billing && a.billing->consumed_points > 0) p.consumed = a.billing->consumed_points;
  if (a.terminal_failure()) {
    p.done = p.failed = true;
    p.not_found = a.not_found();
    p.failure = a.failure_message();
    if (a.code != 0) {
      p.failure = util::format("%s (code %lld)", p.failure, static_cast<long long>(a.code));
    } else if (!a.error_code.empty()) {
      p.failure += " [" + a.error_code + "]";
    }
    return;
  }
  if (a.privacy_retry || a.moderation_retry) {
    const std::string note =
        a.moderation_retry ? "content moderation retry in progress" : "re-registering the reference material upstream";
    if (!(p.retry_note && p.last_note == note)) {
      c.progress(p.id + ": " + note);
      p.retry_note = true;
      p.last_note = note;
    }
    return;
  }
  if (!a.data.empty()) {
    p.done = true;
    p.urls = a.data;
    c.progress(util::format("%s: done (%zu artifact(s))", p.id, a.data.size()));
    return;
  }
  const util::WallTime now = c.now();
  if (p.last_note == "processing") {
    if (now - p.last_beat < kHeartbeat) return;
    const auto elapsed = std::chrono::round<std::chrono::seconds>(now - p.started_at);
    c.progress(p.id + ": still generating, " + util::format_duration(elapsed) + " elapsed");
  } else {
    c.progress(p.id + ": generating\xE2\x80\xA6");
    p.last_note = "processing";
  }
  p.last_beat = now;
}

void wait_and_collect(const Collection& c, output::Result result) {
  const util::WallTime deadline = c.start + std::chrono::duration_cast<util::WallTime::duration>(c.wait);
  std::vector<TaskProgress> tasks;
  std::map<std::string, size_t> by_id;
  for (const auto& t : c.tasks) {
    TaskProgress p;
    p.id = t.id;
    p.index = t.index;
    p.started_at = c.start;
    by_id.emplace(t.id, tasks.size());
    tasks.push_back(std::move(p));
  }
  for (const auto& p : tasks) append_quietly(c, line_for(c, p, ledger::kPolling));

  for (int round = 1;; ++round) {
    const std::vector<std::string> pending = pending_ids(tasks);
    if (pending.empty()) return finish(c, tasks, std::move(result), deadline);
    const util::WallTime now = c.now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<util::Duration>(deadline - now);
    const util::Duration delay = std::min(transport::poll_delay(round, c.ctx), left);
    try {
      if (delay > util::Duration::zero()) c.sleep(c.ctx, delay);
      c.ctx.check();
    } catch (const util::Cancelled&) {
      break;
    } catch (const util::DeadlineExceeded&) {
      break;
    }
    for (const auto& batch : chunk_strings(pending, kQueryBatch)) {
      api::QueryResponse answer;
      try {
        answer = c.client.query(c.ctx, batch);
      } catch (const std::exception&) {
        if (c.ctx.cancelled()) break;
        c.warn("poll failed (" + errors::as_cli_error(transport::to_cli_error(std::current_exception())).message() +
               "); retrying");
        continue;
      }
      for (const auto& a : answer.tasks) {
        auto it = by_id.find(a.task_id);
        if (it != by_id.end() && !tasks[it->second].done) apply_query_item(c, tasks[it->second], a);
      }
    }
    if (c.ctx.cancelled()) break;
  }
  throw timeout_error(c, tasks);
}

void finish(const Collection& c, const std::vector<TaskProgress>& tasks, output::Result result,
            std::optional<util::WallTime> deadline) {
  const std::string folder = output_folder(c);
  // Downloads end with the wait: one still running then is left to `task get`.
  util::Context save_ctx = c.ctx;
  if (deadline) {
    const auto left = std::chrono::duration_cast<util::Clock::duration>(*deadline - c.now());
    save_ctx = c.ctx.with_timeout(std::max(left, util::Clock::duration::zero()));
  }
  std::vector<std::string> failures;
  std::vector<output::ResultOutput> outputs;
  std::optional<int64_t> consumed_sum;
  bool interrupted = false;
  std::vector<std::string> unsaved;  // tasks with an output the interrupt left unsaved
  for (const auto& p : tasks) {
    ledger::Record r = line_for(c, p, ledger::kSucceeded);
    if (p.consumed) {
      r.points_consumed = *p.consumed;
      consumed_sum = consumed_sum.value_or(0) + *p.consumed;
    }
    if (p.failed) {
      r.state = ledger::kFailed;
      r.error = p.failure;
      failures.push_back(p.id + ": " + p.failure);
      append_quietly(c, r);
      continue;
    }
    bool left_unsaved = false;
    for (size_t i = 0; i < p.urls.size(); ++i) {
      const std::string& url = p.urls[i];
      const int64_t pos = static_cast<int64_t>(i);
      std::string local;
      if (c.download && !interrupted && c.ctx.cancelled()) interrupted = true;
      if (c.download && !interrupted) {
        if (transfer::is_fetchable(url)) {
          try {
            local = c.downloader.fetch(save_ctx, folder, p.id, static_cast<int>(pos), url).string();
          } catch (const std::exception& e) {
            if (c.ctx.cancelled()) {
              interrupted = true;
            } else if (save_ctx.expired()) {
              c.warn("could not download " + url + ": not saved before the deadline; run `velmor task get " + p.id +
                     "` to save it");
            } else {
              c.warn("could not download " + url + ": " + e.what());
            }
          }
        } else {
          try {
            local = c.downloader.write_inline(folder, p.id, static_cast<int>(pos), url).string();
          } catch (const std::exception& e) {
            c.warn("could not save the result for " + p.id + ": " + e.what());
          }
        }
      }
      if (c.download && interrupted && local.empty()) left_unsaved = true;
      r.outputs.push_back({.index = pos, .url = url, .local_path = local});
      outputs.push_back({.index = static_cast<int>(outputs.size()), .url = url, .local_path = local});
    }
    if (left_unsaved) unsaved.push_back(p.id);
    // The task succeeded whatever became of its files.
    append_quietly(c, r);
  }
  result.outputs = outputs;
  result.elapsed_ms = elapsed_ms(c);
  if (consumed_sum) {
    if (!result.usage) result.usage = output::ResultUsage{};
    result.usage->points_consumed = *consumed_sum;
    if (!interrupted) {
      try {
        result.usage->balance_remaining = c.client.balance(c.ctx).available_points;
      } catch (const std::exception&) {
      }
    }
  }
  const bool saved_any = std::any_of(result.outputs.begin(), result.outputs.end(),
                                     [](const output::ResultOutput& o) { return !o.local_path.empty(); });
  if (interrupted) {
    // Stop here, with what was collected on record: the tasks are charged
    // and their URLs are all the user needs to save the rest later.
    for (const auto& f : failures) c.warn("task failed: " + f);
    if (saved_any) result.human_lines.push_back("output directory: " + cleaned(folder));
    std::vector<std::string> commands;
    for (const auto& id : unsaved) commands.push_back("`velmor task get " + id + "`");
    errors::CLIError err(
        errors::code::kTimeout, "interrupted while saving artifacts",
        "the tasks finished and are charged; save what was not saved with " + util::join(commands, ", "));
    err.with_task_id(unsaved.front());
    output::attach_result(err, std::move(result));
    throw err;
  }
  if (!failures.empty() && result.outputs.empty()) {
    result.status = "failed";
    c.emit(result);
    throw task_failure_error(tasks, failures);
  }
  if (!failures.empty()) {
    for (const auto& f : failures) c.warn("task failed: " + f);
    result.status = "partially_succeeded";
  } else {
    result.status = "succeeded";
  }
  if (c.download && !result.outputs.empty()) result.human_lines.push_back("output directory: " + cleaned(folder));
  c.emit(result);
}

errors::CLIError timeout_error(const Collection& c, const std::vector<TaskProgress>& tasks) {
  for (const auto& p : tasks) {
    if (!p.done) append_quietly(c, line_for(c, p, ledger::kPolling));
  }
  std::vector<std::string> pending = pending_ids(tasks);
  std::sort(pending.begin(), pending.end());
  const std::string first = pending.empty() ? std::string() : pending.front();
  errors::CLIError err(errors::code::kTimeout,
                       util::format("timed out after %s with %zu task(s) still running: %s",
                                    util::format_duration(c.wait), pending.size(), util::join(pending, ", ")),
                       "the task is still running and already charged — collect it with `velmor task get " +
                           (first.empty() ? std::string("<task_id>") : first) + " --wait`");
  err.with_task_id(first);
  return err;
}

errors::CLIError task_failure_error(const std::vector<TaskProgress>& tasks, const std::vector<std::string>& failures) {
  const bool real_failure =
      std::any_of(tasks.begin(), tasks.end(), [](const TaskProgress& p) { return p.failed && !p.not_found; });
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
