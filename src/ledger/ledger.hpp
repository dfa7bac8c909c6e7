#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.hpp"
#include "util/env.hpp"
#include "util/record.hpp"
#include "util/secrets.hpp"

// The task ledger ("tasks.jsonl" in the home folder): an append-only journal
// with one JSON line per state change of every item of every generate
// request. An item's current state is the fold of its lines. Nothing is kept
// in memory, but by a process that shares a LiveFold between its queries.
namespace velmor::ledger {

class LineSearch;
class LiveFold;

// Values of Record::state.
inline constexpr const char* kPendingSubmit = "pending_submit";      // written for every item before the submit
inline constexpr const char* kSubmitted = "submitted";               // accepted; task id known
inline constexpr const char* kFailed = "failed";                     // rejected or ended in failure; see error
inline constexpr const char* kDispatchUnknown = "dispatch_unknown";  // the submit may or may not have been taken
inline constexpr const char* kPolling = "polling";                   // being followed, or still running when last seen
inline constexpr const char* kSucceeded = "succeeded";               // finished with outputs
inline constexpr const char* kAbandoned = "abandoned";               // given up by the user: no longer unknown

inline constexpr int64_t kRecordVersion = 1;

// The states a `--state` filter name stands for: a state names itself, and
// "unfinished" names every state a task may still leave. Empty for a name
// that is neither.
std::vector<std::string> states_named(std::string_view name);

// Every name states_named accepts, in the order help and errors list them.
const std::vector<std::string>& state_filter_names();

// One result of a task.
struct Output {
  int64_t index = 0;       // position among the task's outputs, from 0
  std::string url;         // the artifact's URL, or the text of an inline text result
  std::string local_path;  // where it was saved, when it was

  bool operator==(const Output&) const = default;

  static constexpr auto fields() {
    using R = Output;
    return util::record("Output", util::field("index", &R::index), util::field("url", &R::url),
                        util::field("local_path", &R::local_path).omit_when_empty());
  }
};

// One line: one item of one request at one moment.
struct Record {
  int64_t record_version = 0;
  std::string endpoint;           // normalised endpoint; every lookup is scoped by it
  std::string client_request_id;  // names the generate request; empty for a task followed by id alone
  std::string task_id;
  std::string state;
  std::string model_id;
  std::string request_type;       // image, video, audio or text
  std::string prompt;             // cut to 300 bytes and "…" by the writer
  int64_t quantity = 0;
  int64_t index = 0;              // the item within its request, from 0
  std::string user_id;
  std::string team_id;
  int64_t points_estimated = 0;   // for this one item
  std::optional<int64_t> points_consumed;
  std::vector<Output> outputs;
  std::string error;              // why, for failed and dispatch_unknown
  std::string cli_code;           // the error's code, for failed (older lines have none)
  std::string fingerprint;        // of what the user asked for; kept by later lines without one
  std::string submit_fingerprint; // of the submit's body as sent; kept alike
  std::string created_at;         // RFC 3339 UTC, whole seconds: the item's first line
  std::string updated_at;         // the same form: when this line was appended

  bool operator==(const Record&) const = default;

  static constexpr auto fields() {
    using R = Record;
    using util::field;
    return util::record(
        "Record", field("record_version", &R::record_version), field("endpoint", &R::endpoint),
        field("client_request_id", &R::client_request_id), field("task_id", &R::task_id).omit_when_empty(),
        field("state", &R::state), field("model_id", &R::model_id).omit_when_empty(),
        field("request_type", &R::request_type).omit_when_empty(), field("prompt", &R::prompt).omit_when_empty(),
        field("quantity", &R::quantity).omit_when_empty(), field("index", &R::index).omit_when_empty(),
        field("user_id", &R::user_id).omit_when_empty(), field("team_id", &R::team_id).omit_when_empty(),
        field("points_estimated", &R::points_estimated).omit_when_empty(),
        field("points_consumed", &R::points_consumed).omit_when_empty(),
        field("outputs", &R::outputs).omit_when_empty(), field("error", &R::error).omit_when_empty(),
        field("cli_code", &R::cli_code).omit_when_empty(), field("fingerprint", &R::fingerprint).omit_when_empty(),
        field("submit_fingerprint", &R::submit_fingerprint).omit_when_empty(),
        field("created_at", &R::created_at), field("updated_at", &R::updated_at));
  }
};

// The item a record belongs to: "<endpoint>|<client request id>|<index>",
// with "task:<task id>" in the middle when the request id is empty.
std::string key(const Record& r);

// The line a record is written as: compact JSON, keys in the listed order,
// empty optional keys left out, no line feed.
std::string encode_line(const Record& r);

class Ledger {
 public:
  // `now` stamps created_at and updated_at; the wait for the file's lock
  // ends with `ctx` (the run's); the run's secrets, when given, never reach
  // the file. With `live`, queries read only what was appended since the
  // live fold last read the file.
  Ledger(std::filesystem::path file, util::WallClock now, util::Context ctx, const util::Secrets* secrets = nullptr,
         LiveFold* live = nullptr);

  const std::filesystem::path& path() const { return file_; }

  // Stamps a copy of the record (version 1 when 0, created_at when empty,
  // updated_at always) and appends it as one line; creates the file (0600)
  // and its folder (0700) when missing. Throws util::Error.
  void append(const Record& r) const { append(r, ctx_); }
  // As above, with the wait for the lock ending with `lock_ctx` instead of
  // the ledger's own context: an outcome is still recorded after the run
  // was asked to stop.
  void append(const Record& r, const util::Context& lock_ctx) const;
  // append() for a line whose loss must not end the run: the failure's text
  // when the line was not written, for the caller to report as it sees fit;
  // nothing when it was. The end of the run (util::Cancelled,
  // util::DeadlineExceeded, also as a cause) is never taken for a write
  // failure: it propagates.
  [[nodiscard]] std::optional<std::string> try_append(const Record& r) const { return try_append(r, ctx_); }
  [[nodiscard]] std::optional<std::string> try_append(const Record& r, const util::Context& lock_ctx) const;

  // The current state of every item, oldest first (by created_at; items
  // without one come first, equal times keep the order of first appearance).
  // A missing file is no items. Lines that do not decode are skipped; a read
  // error or a line longer than 4 MiB fails the query. Throws util::Error.
  std::vector<Record> all() const;
  // The items of all() whose endpoint is exactly this one, in that order.
  std::vector<Record> for_endpoint(const std::string& endpoint) const;
  // The last item of for_endpoint with exactly this task id.
  std::optional<Record> find_task(const std::string& endpoint, const std::string& task_id) const;
  // Every item of for_endpoint with exactly this request id.
  std::vector<Record> find_by_client_request_id(const std::string& endpoint, const std::string& id) const;
  // Every item of for_endpoint with exactly this request fingerprint.
  std::vector<Record> find_by_fingerprint(const std::string& endpoint, const std::string& fingerprint) const;
  // Every item of for_endpoint whose submit went (or was to go) out with exactly this body.
  std::vector<Record> find_by_submit_fingerprint(const std::string& endpoint, const std::string& fingerprint) const;

 private:
  // The fold of the lines of `endpoint` (all when null).
  std::vector<Record> fold(const std::string* endpoint) const;
  // The items of for_endpoint(endpoint) whose `member` is exactly `value`,
  // in that order, folded from the lines that concern them only.
  std::vector<Record> items_where(const std::string& endpoint, std::string Record::*member,
                                  const std::string& value) const;
  // Calls add(line, bytes of the file through that line) with each decoded
  // line of `endpoint` (any when null), in file order; with a search, only
  // lines it finds are decoded.
  template <class Add>
  void each_line(const std::string* endpoint, const LineSearch* search, Add&& add) const;

  std::filesystem::path file_;
  util::WallClock now_;
  util::Context ctx_;
  const util::Secrets* secrets_;
  LiveFold* live_;
};

// The fold of a ledger kept in memory by a process that queries it again and
// again (the agent server): each query first folds in the whole lines
// appended since the last one, and reads the file afresh only when it was
// replaced. Its answers are those of a fresh read of the file up to its last
// line end. Shared by the runs and threads of the process.
class LiveFold {
 public:
  LiveFold();
  ~LiveFold();
  LiveFold(const LiveFold&) = delete;
  LiveFold& operator=(const LiveFold&) = delete;

  // The file's bytes read so far, rereads included.
  uint64_t bytes_read() const;

 private:
  friend class Ledger;
  struct State;
  // The folded items `keep` accepts, oldest first as Ledger::all orders
  // them, after folding in what `file` gained.
  std::vector<Record> items(const std::filesystem::path& file, const std::function<bool(const Record&)>& keep);

  std::unique_ptr<State> state_;
};

}  // namespace velmor::ledger
