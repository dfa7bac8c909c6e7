// The ledger's fold: every query reads and folds the whole file, and the
// file is never trimmed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "bench/ledger/generate.hpp"
#include "ledger/ledger.hpp"
#include "output/output.hpp"
#include "output/stream.hpp"
#include "util/env.hpp"

namespace {

namespace fs = std::filesystem;

// The sample ledgers of one run, made once per size and removed at exit.
class Samples {
 public:
  ~Samples() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  const fs::path& file(uint64_t lines) {
    auto it = files_.find(lines);
    if (it != files_.end()) return it->second;
    if (dir_.empty()) {
      std::string tmpl = (fs::temp_directory_path() / "velmor-ledger-bench-XXXXXX").string();
      if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
      dir_ = tmpl;
    }
    fs::path f = dir_ / ("tasks-" + std::to_string(lines) + ".jsonl");
    velmor::bench::write_sample_ledger(f, lines);
    return files_.emplace(lines, f).first->second;
  }

 private:
  fs::path dir_;
  std::map<uint64_t, fs::path> files_;
};

Samples& samples() {
  static Samples s;
  return s;
}

void BM_LedgerFold(benchmark::State& state) {
  const fs::path& file = samples().file(static_cast<uint64_t>(state.range(0)));
  velmor::ledger::Ledger ledger(file, velmor::util::system_wall_clock(), velmor::util::Context());
  size_t items = 0;
  for (auto _ : state) {
    auto all = ledger.all();
    items = all.size();
    benchmark::DoNotOptimize(all.data());
  }
  state.counters["items"] = static_cast<double>(items);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(file)));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LedgerFold)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// One task, found by a byte search for its id and its request's lines: an
// early task of the ledger, and one of its last.
void BM_LedgerFindTask(benchmark::State& state) {
  const fs::path& file = samples().file(static_cast<uint64_t>(state.range(0)));
  velmor::ledger::Ledger ledger(file, velmor::util::system_wall_clock(), velmor::util::Context());
  const std::string task = state.range(1) ? velmor::bench::late_task_id(static_cast<uint64_t>(state.range(0))) : "task_10";
  for (auto _ : state) {
    auto found = ledger.find_task("https://api.velmor.ai", task);
    if (!found) state.SkipWithError("task not found");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LedgerFindTask)->Args({1'000'000, 0})->Args({1'000'000, 1})->Unit(benchmark::kMillisecond);

// The same lookup in a long-lived process (the agent server), whose fold of
// the ledger is kept: each query reads only the line appended since the last.
void BM_LedgerLiveFindTask(benchmark::State& state) {
  const auto lines = static_cast<uint64_t>(state.range(0));
  const fs::path file = samples().file(lines).parent_path() / ("live-" + std::to_string(lines) + ".jsonl");
  fs::copy_file(samples().file(lines), file, fs::copy_options::overwrite_existing);
  velmor::ledger::LiveFold live;
  velmor::ledger::Ledger ledger(file, velmor::util::system_wall_clock(), velmor::util::Context(), nullptr, &live);
  const std::string task = velmor::bench::late_task_id(lines);
  (void)ledger.find_task("https://api.velmor.ai", task);  // the first query folds the whole file
  velmor::ledger::Record line;
  line.endpoint = "https://api.velmor.ai";
  line.client_request_id = "live-bench";
  line.state = velmor::ledger::kPolling;
  for (auto _ : state) {
    ++line.index;
    ledger.append(line);
    auto found = ledger.find_task("https://api.velmor.ai", task);
    if (!found) state.SkipWithError("task not found");
    benchmark::DoNotOptimize(found);
  }
  state.counters["bytes_read_per_query"] =
      static_cast<double>(live.bytes_read() - fs::file_size(samples().file(lines))) /
      static_cast<double>(state.iterations());
  fs::remove(file);
}
BENCHMARK(BM_LedgerLiveFindTask)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Every item of one request (task resolve's lookup).
void BM_LedgerFindRequest(benchmark::State& state) {
  const fs::path& file = samples().file(static_cast<uint64_t>(state.range(0)));
  velmor::ledger::Ledger ledger(file, velmor::util::system_wall_clock(), velmor::util::Context());
  const std::string id = velmor::bench::request_id(1000);
  for (auto _ : state) {
    auto found = ledger.find_by_client_request_id("https://api.velmor.ai", id);
    if (found.empty()) state.SkipWithError("request not found");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LedgerFindRequest)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Discards what it is given.
class NullWriter : public velmor::output::Writer {
 public:
  bool write(std::string_view bytes) override {
    written += bytes.size();
    return true;
  }
  size_t written = 0;
};

// The document of `task list --json`: the fold, then every item written out
// piece by piece.
void BM_LedgerListJson(benchmark::State& state) {
  const fs::path& file = samples().file(static_cast<uint64_t>(state.range(0)));
  velmor::ledger::Ledger ledger(file, velmor::util::system_wall_clock(), velmor::util::Context());
  NullWriter out, err;
  for (auto _ : state) {
    velmor::output::Output o(out, err, true, false);
    const auto items = ledger.for_endpoint("https://api.velmor.ai");
    velmor::output::Document doc;
    doc.members["endpoint"] = "https://api.velmor.ai";
    doc.members["total"] = items.size();
    velmor::output::DocumentStream stream(o, std::move(doc), "tasks");
    for (const auto& r : items) stream.item(r);
    stream.finish();
  }
  state.counters["output_bytes"] = static_cast<double>(out.written) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LedgerListJson)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
