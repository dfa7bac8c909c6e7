/*
 * Follows the submitted tasks of many batch lines and finishes the lines whose tasks all ended.
 * follow_all drives it: it builds a Followed for each line, lets poll_all update their tasks on
 * the calling thread, then hands complete lines to in_parallel, where line_ports ties a worker's
 * parts to the line it is on. The outcome goes into that line's BatchItem, so a failure while
 * finishing one line does not stop the others. Per-line notices from both steps pass through
 * BatchNotices under one lock, and end_phase must follow each step to print what was held back.
 */
#include "gen/batch_work.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "errors/errors.hpp"
#include "gen/wait.hpp"
#include "transport/retry.hpp"
#include "util/strings.hpp"
#include "util/workers.hpp"

namespace velmor::gen {

namespace {

using errors::CLIError;

// What kind of notice a line is: its words that hold a digit (counts, ids,
// file names, addresses) stand for any such word.
std::string kind_of(const std::string& line) {
  // "task_1: saved a2.png" and "task_9: saved b7.png" both become "N: saved N" and so count as one
  // kind.
  std::string out;
  size_t from = 0;
  while (from < line.size()) {
    size_t to = line.find(' ', from);
    if (to == std::string::npos) to = line.size();
    std::string word = line.substr(from, to - from);
    // The unsigned char parameter matters: std::isdigit is undefined for negative values, which
    // bytes of non-ASCII text can be where char is signed.
    if (std::any_of(word.begin(), word.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
      // Keep the punctuation that ends it, as in "task_1:".
      const char last = word.empty() ? '\0' : word.back();
      word = (last == ':' || last == ',' || last == ';') ? std::string("N") + last : "N";
    }
    if (!out.empty()) out += ' ';
    out += word;
    // After the last word this is size + 1, which ends the loop.
    from = to + 1;
  }
  return out;
}

}  // namespace

util::Notify BatchNotices::wrap(util::Notify to, int number) {
  const std::string prefix = util::format("line %d: ", number);
  // The callback keeps `this`, so the notices must outlive every Notify made here. An empty `to`
  // still gives a callable one, which drops its lines without counting them.
  return [this, to = std::move(to), prefix](const std::string& line) {
    if (!to) return;
    // `to` runs with mu_ held, and std::mutex is not recursive: a Notify already wrapped by this
    // object must not be wrapped again, or one call would lock twice.
    std::lock_guard lk(mu_);
    if (shown_ < kShown) {
      ++shown_;
      to(prefix + line);
      return;
    }
    // With kShown lines already out, "task_1: saved" makes a kind with more = 1 and "task_2:
    // saved" raises it to 2. The prefix is left out of the kind, so different batch lines share
    // it.
    const std::string kind = kind_of(line);
    auto it = std::find_if(kinds_.begin(), kinds_.end(), [&](const Kind& k) { return k.text == kind; });
    // The kind keeps the `to` of its first line; the summary goes there even if later lines of the
    // kind came through another.
    if (it == kinds_.end()) it = kinds_.insert(kinds_.end(), Kind{to, kind, 0});
    ++it->more;
  };
}

// Takes the same lock as the wrapped notices, so `to` must be a plain Notify here too.
void BatchNotices::tell(const util::Notify& to, const std::string& line) {
  std::lock_guard lk(mu_);
  if (to) to(line);
}

void BatchNotices::end_phase() {
  std::lock_guard lk(mu_);
  for (const auto& k : kinds_) k.to(util::format("\xE2\x80\xA6 and %zu more: %s", k.more, k.text));
  kinds_.clear();
  shown_ = 0;
}

void in_parallel(const BatchPorts& bp, const std::vector<size_t>& indexes, int workers,
                 const std::function<void(size_t, Crew&)>& work) {
  if (indexes.empty()) return;
  // At least one worker, and no more than there are indexes: workers = 0 gives 1, and 8 workers
  // for 3 indexes give 3.
  const size_t n = std::min<size_t>(static_cast<size_t>(std::max(workers, 1)), indexes.size());
  std::exception_ptr failure;
  {
    util::WorkerPool<Crew> pool(static_cast<int>(n), [&bp](Crew& crew) {
      // A worker's parts are built once while its lines change, so the callback reads
      // crew.transfers at each call instead of keeping a copy. Until a job sets it, transfer lines
      // are dropped.
      crew.parts = bp.worker([&crew](const std::string& line) {
        if (crew.transfers) crew.transfers(line);
      });
    });
    for (size_t i : indexes) pool.post([&work, i](Crew& crew) { work(i, crew); });
    pool.drain();
    // Read while the pool still exists and rethrown after its block has closed, so the pool, whose
    // jobs refer to `work`, is gone before the exception leaves.
    failure = pool.failure();
  }
  if (failure) std::rethrow_exception(failure);
}

// The result refers to `item` and `notices`, so it must not outlive them. A crew serves one line
// at a time, because crew.transfers is overwritten here.
Ports line_ports(const Ports& p, Crew& crew, int number, BatchNotices& notices, BatchItem& item) {
  ModelChoice models = p.models;
  models.progress = notices.wrap(models.progress, number);
  models.warn = notices.wrap(models.warn, number);
  crew.transfers = notices.wrap(p.progress, number);
  // Its uploads report through its notices too.
  auto resolver = [make = crew.parts.resolver, &notices, number] {
    refs::Resolver r = make();
    // Wrapped only when set, because wrap would turn an empty notify into a callable one.
    if (r.notify) r.notify = notices.wrap(r.notify, number);
    return r;
  };
  // A worker without a resolver factory gets a null one here; the wrapper above would look usable
  // and fail when called.
  return Ports{
      .ctx = p.ctx,
      .endpoint = p.endpoint,
      .client = *crew.parts.client,
      .ledger = p.ledger,
      .request_locks = p.request_locks,
      .downloader = *crew.parts.downloader,
      .resolver = crew.parts.resolver ? std::function<refs::Resolver()>(resolver) : nullptr,
      .models = std::move(models),
      .user_id = p.user_id,
      .configured_output_dir = p.configured_output_dir,
      .now = p.now,
      .sleep = p.sleep,
      .progress = notices.wrap(p.progress, number),
      .warn = notices.wrap(p.warn, number),
      .emit = [&item](const output::Result& r) { item.result = r; },
  };
}

std::exception_ptr mapped(const BatchPorts& bp, std::exception_ptr e) { return bp.map_error ? bp.map_error(e) : e; }

bool stop_asked(const BatchPorts& bp) {
  return bp.ports.ctx.cancelled() || (bp.stop_requested && bp.stop_requested());
}

namespace {

// One followed line: its tasks and the result they complete.
struct Followed {
  size_t index = 0;  // of the line
  Collection c;      // its ports: the batch's own client, its notices prefixed
  output::Result result;
  std::vector<TaskProgress> tasks;

  bool done() const {
    return std::all_of(tasks.begin(), tasks.end(), [](const TaskProgress& p) { return p.done; });
  }
};

// The ledger lines of the wait: a line that cannot be written is told once.
class WaitJournal {
 public:
  explicit WaitJournal(const Ports& ports) : ports_(ports) {}
  // A write failure comes back as text and the wait goes on. told_ needs no lock, since follow_all
  // calls this from its own thread.
  void polling(const Followed& f, const TaskProgress& p) {
    ledger::Record r = f.c.base;
    r.index = p.index;
    r.task_id = p.id;
    r.state = ledger::kPolling;
    const std::optional<std::string> failure = ports_.ledger.try_append(r);
    if (!failure || told_) return;
    told_ = true;
    ports_.warn(util::format("could not write to the task ledger (%s): the wait's states were not recorded", *failure));
  }

 private:
  const Ports& ports_;
  bool told_ = false;
};

Followed followed_line(const BatchPorts& bp, const BatchLine& line, BatchItem& item, Ports ports,
                       const BatchOptions& bo, util::Duration wait, util::WallTime start) {
  const Ports& base_ports = bp.ports;
  // The item must hold a result with at least one task id, as neither is checked. The result is
  // copied into the Followed, because finishing replaces item.result through the emit port.
  const output::Result& submitted = *item.result;
  std::map<std::string, int64_t> index_of;
  try {
    for (const auto& r : base_ports.ledger.find_by_client_request_id(base_ports.endpoint,
                                                                     line.options.client_request_id)) {
      if (!r.task_id.empty()) index_of[r.task_id] = r.index;
    }
  } catch (const std::exception&) {
    base_ports.ctx.check();  // else a ledger that cannot be read only loses the items' indexes
  }
  ledger::Record base = followed_record(base_ports.ledger, base_ports.endpoint, submitted.task_ids.front());
  // Records made from this base, such as the polling ones, must not carry a failure code or a
  // charge left over from the record it came from.
  base.cli_code.clear();
  base.points_consumed.reset();
  Followed f{
      .index = 0,
      .c = Collection{.ports = std::move(ports),
                      .base = std::move(base),
                      .tasks = {},
                      .wait = wait,
                      .output_dir = bo.output_dir,
                      .download = !bo.no_download,
                      .start = start},
      .result = submitted,
      .tasks = {},
  };
  for (size_t k = 0; k < submitted.task_ids.size(); ++k) {
    TaskProgress p;
    p.id = submitted.task_ids[k];
    const auto known = index_of.find(p.id);
    // For ids a and b with only b on record, at index 3, a falls back to its position 0 and b gets
    // 3.
    p.index = known != index_of.end() ? known->second : static_cast<int64_t>(k);
    p.started_at = start;
    f.c.tasks.push_back({p.id, p.index});
    f.tasks.push_back(std::move(p));
  }
  return f;
}

// Waits `d` in short steps, so that a stop is heard at once; false when a
// stop or an interrupt cut it short.
bool pause(const BatchPorts& bp, util::Duration d) {
  // A pause of 600 ms is slept as 250, 250 and 100 ms, with the stop checked before each step and
  // once more after the last.
  constexpr util::Duration kStep = std::chrono::milliseconds(250);
  while (d > util::Duration::zero()) {
    if (stop_asked(bp)) return false;
    const util::Duration step = std::min(d, kStep);
    try {
      bp.ports.sleep(bp.ports.ctx, std::chrono::duration_cast<util::Clock::duration>(step));
    } catch (const util::Cancelled&) {
      return false;
    } catch (const util::DeadlineExceeded&) {
      return false;
    }
    d -= step;
  }
  return !stop_asked(bp);
}

// The one poll loop over every followed task. Ends when all are done, the
// deadline passes, a stop comes, or the service refuses the sign-in (then
// that refusal).
std::optional<CLIError> poll_all(const BatchPorts& bp, std::vector<Followed>& followed, util::WallTime deadline) {
  const Ports& ports = bp.ports;
  std::map<std::string, std::pair<size_t, size_t>> where;  // task id -> (followed line, task)
  for (size_t l = 0; l < followed.size(); ++l) {
    for (size_t t = 0; t < followed[l].tasks.size(); ++t) where.emplace(followed[l].tasks[t].id, std::make_pair(l, t));
  }
  for (int round = 1;; ++round) {
    std::vector<std::string> pending;
    for (const auto& f : followed) {
      for (const auto& id : pending_ids(f.tasks)) pending.push_back(id);
    }
    if (pending.empty() || stop_asked(bp)) return std::nullopt;
    const util::WallTime now = ports.now();
    if (now >= deadline) return std::nullopt;
    const auto left = std::chrono::duration_cast<util::Duration>(deadline - now);
    // Cut to the time left, so the sleep does not aim past the deadline. When `left` is the
    // shorter, one last query still follows before the next round sees the deadline.
    if (!pause(bp, std::min(transport::poll_delay(round, ports.ctx), left))) return std::nullopt;
    for (const auto& chunk : chunk_strings(pending, kQueryBatch)) {
      api::QueryResponse answer;
      try {
        answer = ports.client.query(ports.ctx, chunk);
      } catch (const std::exception&) {
        if (ports.ctx.cancelled()) return std::nullopt;
        const CLIError failure = errors::as_cli_error(mapped(bp, std::current_exception()));
        // All lines are polled through one client, so a refused sign-in ends the whole loop.
        // Another failure skips just this chunk: its tasks stay pending and are asked for again
        // next round.
        if (failure.code() == errors::code::kUnauthenticated) return failure;
        ports.warn("poll failed (" + failure.message() + "); retrying");
        continue;
      }
      for (const auto& a : answer.tasks) {
        const auto it = where.find(a.task_id);
        // Ids that belong to no followed line are ignored.
        if (it == where.end()) continue;
        Followed& f = followed[it->second.first];
        TaskProgress& p = f.tasks[it->second.second];
        if (!p.done) apply_query_item(f.c, p, a);
      }
    }
  }
}

}  // namespace

void follow_all(const BatchPorts& bp, const std::vector<BatchLine>& lines, std::vector<BatchItem>& items,
                const std::vector<size_t>& to_follow, const BatchOptions& bo, util::WallTime start,
                BatchNotices& notices) {
  const Ports& ports = bp.ports;
  if (to_follow.empty() || stop_asked(bp)) return;
  const util::Duration wait = bo.wait > util::Duration::zero() ? bo.wait : kDefaultWait;
  // Polling and finishing share this deadline: if polling takes 9 of 10 minutes, finish gets one
  // that is 1 minute away.
  const util::WallTime deadline = ports.now() + std::chrono::duration_cast<util::WallTime::duration>(wait);
  std::vector<Followed> followed;
  WaitJournal journal(ports);
  for (size_t i : to_follow) {
    BatchItem& item = items[i];
    // The poll loop's own view of the line: the batch's client, the line's notices.
    Ports p = ports;
    p.progress = notices.wrap(ports.progress, lines[i].number);
    p.warn = notices.wrap(ports.warn, lines[i].number);
    // Polling hands out no result; finishing emits through line_ports instead.
    p.emit = nullptr;
    Followed f = followed_line(bp, lines[i], item, std::move(p), bo, wait, start);
    f.index = i;
    item.followed = true;
    for (const auto& t : f.tasks) journal.polling(f, t);
    followed.push_back(std::move(f));
  }

  const std::optional<CLIError> refused = poll_all(bp, followed, deadline);
  std::vector<size_t> to_finish;
  for (size_t k = 0; k < followed.size(); ++k) {
    Followed& f = followed[k];
    if (f.done()) {
      to_finish.push_back(k);
      continue;
    }
    // A line with one task done and one running is not finished in part: the running one is
    // recorded as polling again. Without a refusal no error is set here, so a line that ran out of
    // time is followed but not collected.
    for (const auto& t : f.tasks) {
      if (!t.done) journal.polling(f, t);
    }
    if (refused) {
      CLIError err(errors::code::kUnauthenticated, "stopped waiting: " + refused->message(),
                   "sign in again (`velmor login`), then run the same file again with --wait to collect the line: "
                   "its tasks are already charged and keep running; nothing is sent twice");
      err.with_http(refused->http_status(), refused->server_code()).with_task_id(f.tasks.front().id);
      items[f.index].error = std::make_exception_ptr(err);
    }
  }
  // Closes the notices of the wait, so that finishing starts with a fresh kShown.
  notices.end_phase();
  // A stop starts nothing new: what is done is collected by the next run.
  in_parallel(bp, to_finish, bo.concurrency, [&](size_t k, Crew& crew) {
    if (stop_asked(bp)) return;
    // Jobs write to `followed` and `items` without a lock. Each k is posted once, but `to_follow`
    // must not repeat an index, or two jobs would write one item.
    Followed& f = followed[k];
    BatchItem& item = items[f.index];
    // Built from the batch's plain `ports`, not f.c.ports, whose notices are already wrapped.
    const Collection c{.ports = line_ports(ports, crew, lines[f.index].number, notices, item),
                       .base = f.c.base,
                       .tasks = f.c.tasks,
                       .wait = f.c.wait,
                       .output_dir = f.c.output_dir,
                       .download = f.c.download,
                       .start = f.c.start};
    try {
      finish(c, f.tasks, f.result, deadline);
      item.collected = true;
    } catch (...) {
      // Caught here so that the failure stays with its line instead of becoming the pool's. The
      // code is read after mapping, and a timeout is the one failure that leaves the line
      // uncollected.
      item.error = mapped(bp, std::current_exception());
      // Every task failed: the line is followed to its end all the same.
      item.collected = errors::as_cli_error(item.error).code() != errors::code::kTimeout;
    }
  });
  notices.end_phase();
}

}  // namespace velmor::gen
