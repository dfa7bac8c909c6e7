#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "errors/errors.hpp"
#include "gen/ports.hpp"
#include "ledger/ledger.hpp"
#include "output/result.hpp"
#include "util/duration.hpp"
#include "util/env.hpp"

namespace velmor::gen {

// The most task ids one query asks about.
inline constexpr size_t kQueryBatch = 9;

// What is known about one followed task.
struct TaskProgress {
  std::string id;
  int64_t index = 0;  // the item's index in its request, as in the ledger
  bool done = false;
  bool failed = false;
  bool not_found = false;
  std::string failure;
  std::vector<std::string> urls;  // artifact URLs or inline results
  std::optional<int64_t> consumed;
  std::string last_note;  // "processing" once the generating line was printed
  bool retry_note = false;
  util::WallTime last_beat{};
  util::WallTime started_at{};
};

struct FollowedTask {
  std::string id;
  int64_t index = 0;
};

// Following tasks to the end and collecting what they made: the job, with
// the ports it works through.
struct Collection {
  Ports ports;
  ledger::Record base;  // copied for every ledger line; no outputs, no error
  std::vector<FollowedTask> tasks;
  util::Duration wait{0};
  std::string output_dir;  // --output; may be empty
  bool download = true;
  util::WallTime start{};
};

// Polls until every task is done or the wait is over, then collects into
// `result` and emits it. Throws the timeout error (also when interrupted)
// or, when every task failed, the failure carrying the result. A poll
// refused for the sign-in ends the wait at once ("unauthenticated"); other
// failed polls are retried until the deadline.
void wait_and_collect(const Collection& c, output::Result result);

// Asks once about the job's first task: collects it when it is done, throws
// its failure when it failed, else emits `result` as still processing.
void look_once(const Collection& c, output::Result result);

// Folds one answer into a task's progress and prints its status lines.
void apply_query_item(const Collection& c, TaskProgress& p, const api::QueryTask& answer);

// Saves the artifacts, records the final states, completes and emits the
// result. A download still running at `deadline` stops there and its
// output is reported unsaved. Interrupted while saving or reading the
// balance, it stops at once and throws a "timeout" error that carries the
// result collected so far.
void finish(const Collection& c, const std::vector<TaskProgress>& tasks, output::Result result,
            std::optional<util::WallTime> deadline = std::nullopt);

// The error of a collection in which every task failed.
errors::CLIError task_failure_error(const std::vector<TaskProgress>& tasks, const std::vector<std::string>& failures);

// The record the lines of a task followed by its id copy: the ledger's last
// one of that task on this endpoint (without outputs and error), else one
// that names the task alone. A ledger that cannot be read knows no task.
ledger::Record followed_record(const ledger::Ledger& ledger, const std::string& endpoint, const std::string& task_id);

std::vector<std::string> pending_ids(const std::vector<TaskProgress>& tasks);
std::vector<std::vector<std::string>> chunk_strings(const std::vector<std::string>& items, size_t size);

}  // namespace velmor::gen
