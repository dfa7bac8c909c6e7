#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "gen/options.hpp"
#include "gen/ports.hpp"
#include "output/output.hpp"
#include "refs/resolver.hpp"
#include "transfer/downloader.hpp"
#include "util/duration.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/notify.hpp"

// A file of generate requests: every line checked and priced before any
// submit, the submits made side by side, each under its client request id
// so that running the file again never sends a line twice.
namespace velmor::gen {

struct BatchOptions {
  int concurrency = 4;  // submits in flight at most
  util::Duration wait{0};
  bool wait_set = false;
  std::string output_dir;
  bool no_download = false;
  bool dry_run = false;
  bool refresh = false;
};

inline constexpr int kMaxConcurrency = 16;
inline constexpr size_t kMaxBatchLines = 10000;

// One request of the file.
struct BatchLine {
  int number = 0;  // in the file, from 1
  GenOptions options;
  std::optional<util::Value> params;
  std::string team_id;
  std::string team_source;
  std::string fingerprint;
  // Lines with the same key ask for the same price per item.
  std::string quote_key;
  // An earlier line of the file that is the same request, or -1.
  int same_as = -1;
};

// What one worker of a batch works through. A client and a downloader each
// serve one exchange at a time, so a worker has its own of both: its calls,
// uploads and downloads never wait for another worker's. Its resolver asks
// for upload tickets through its client and uploads through its downloader.
struct Worker {
  std::unique_ptr<api::Client> client;
  std::unique_ptr<transfer::Downloader> downloader;
  std::function<refs::Resolver()> resolver;
};

// What a batch needs beyond the generation ports.
struct BatchPorts {
  Ports ports;
  // The parts of one worker; its downloader reports through `notify`.
  std::function<Worker(util::Notify notify)> worker;
  // The team a line bills (its own, else the settings' for the endpoint): id and where it came from.
  std::function<std::pair<std::string, std::string>(const std::string& team)> billing_team;
  // Set by the first interrupt: no new submit starts.
  std::function<bool()> stop_requested;
  // The running count of submits: redrawn in place on a terminal, a line
  // each time elsewhere; count_end leaves the last one standing. Either may
  // be empty (then the count is a progress line).
  util::Notify count;
  std::function<void()> count_end;
  std::function<void(output::Document)> emit_document;
  // The user-facing form of a failure, as the run's own failure takes it (a
  // service refusal, a host name that does not resolve, ...): a line fails
  // with the code, exit code and advice that gen gives the same answer.
  // Empty: failures are reported as they are.
  std::function<std::exception_ptr(std::exception_ptr)> map_error;
};

// Reads and checks every line (blank ones skipped): the same rules as
// gen's options (told with the line's keys), one object of valid UTF-8 with
// no key twice, an id used twice for different requests, an id on record
// for a different request. Throws "invalid_argument" listing the bad lines
// (up to 20), or naming a file of more than kMaxBatchLines requests;
// nothing is sent.
std::vector<BatchLine> read_batch(std::string_view text, const BatchPorts& bp);

// Prices (stopping at the balance), submits, follows every line's tasks in
// one poll loop with --wait, and emits the document; an interrupt that left
// lines unsent or uncollected ends it as "timeout" with `interrupted`.
void run_batch(const BatchPorts& bp, std::vector<BatchLine> lines, const BatchOptions& bo, util::WallTime start);

}  // namespace velmor::gen
