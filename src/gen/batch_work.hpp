#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gen/batch.hpp"
#include "gen/run.hpp"
#include "output/result.hpp"
#include "util/env.hpp"
#include "util/notify.hpp"

// The working parts of a batch that its phases share: what became of each
// line, the workers, the lines' notices, and following every line's tasks.
namespace velmor::gen {

// What became of one line.
struct BatchItem {
  std::string status;
  std::optional<Priced> priced;
  int64_t points = 0;
  std::optional<output::Result> result;
  std::exception_ptr error;
  bool recorded_tasks = false;  // on record with tasks before this run
  bool recorded_unknown = false;
  bool replayed = false;       // answered from the ledger: nothing sent for it by this run
  bool submitted_new = false;  // sent by this run
  bool followed = false;       // with --wait: its tasks were polled
  bool collected = false;      // with --wait: followed to its end and finished
};

// The per-line notices of one phase: the first kShown go out as they come;
// the rest are counted by kind (the text with its numbers and names taken
// out) and told as one line per kind when the phase ends, so that a file of
// thousands of lines does not bury the terminal. One lock serialises every
// line a batch prints.
class BatchNotices {
 public:
  static constexpr size_t kShown = 20;

  // `to`, with each line prefixed with "line N: " and counted.
  util::Notify wrap(util::Notify to, int number);
  // A line of the batch as a whole (the running count): never counted.
  void tell(const util::Notify& to, const std::string& line);
  // Tells the summaries of the phase and starts the next one.
  void end_phase();

  std::mutex& lock() { return mu_; }

 private:
  struct Kind {
    util::Notify to;
    std::string text;
    size_t more = 0;
  };
  std::mutex mu_;
  size_t shown_ = 0;
  std::vector<Kind> kinds_;  // in order of first appearance
};

// One worker's parts, and where its downloader's lines go: to the line it is on.
struct Crew {
  Worker parts;
  util::Notify transfers;
};

// Runs `work` on every index with at most `workers` at once, each worker
// with parts of its own.
void in_parallel(const BatchPorts& bp, const std::vector<size_t>& indexes, int workers,
                 const std::function<void(size_t, Crew&)>& work);

// The ports of one line on its worker: its client, downloader and resolver,
// its notices prefixed with its number, its result kept instead of emitted.
Ports line_ports(const Ports& p, Crew& crew, int number, BatchNotices& notices, BatchItem& item);

// The failure as the user is to see it.
std::exception_ptr mapped(const BatchPorts& bp, std::exception_ptr e);

// Whether the user asked the batch to stop (the first interrupt) or to end (the second).
bool stop_asked(const BatchPorts& bp);

// With --wait: follows the tasks of every line in `followed` in one poll
// loop, then finishes the lines whose tasks all ended (saves, records,
// builds the result) on up to `concurrency` workers, all under one
// deadline. A stop ends the loop at once and finishes nothing more.
void follow_all(const BatchPorts& bp, const std::vector<BatchLine>& lines, std::vector<BatchItem>& items,
                const std::vector<size_t>& followed, const BatchOptions& bo, util::WallTime start,
                BatchNotices& notices);

}  // namespace velmor::gen
