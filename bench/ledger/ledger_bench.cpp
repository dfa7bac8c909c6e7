// The ledger's fold: every query reads and folds the whole file, and the
// file is never trimmed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "bench/ledger/generate.hpp"
#include "ledger/ledger.hpp"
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
  velmor::ledger::Ledger ledger(file, velmor::util::system_wall_clock());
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

// One endpoint's items: lines of the other endpoint are left out early.
void BM_LedgerFindTask(benchmark::State& state) {
  const fs::path& file = samples().file(static_cast<uint64_t>(state.range(0)));
  velmor::ledger::Ledger ledger(file, velmor::util::system_wall_clock());
  for (auto _ : state) benchmark::DoNotOptimize(ledger.find_task("https://api.velmor.ai", "task_10"));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LedgerFindTask)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
