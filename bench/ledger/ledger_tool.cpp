// Makes sample ledgers and times one query on a file, for comparing the
// ledger with other tools on the same file (see compare.sh):
//   velmor_ledger_tool gen FILE LINES
//   velmor_ledger_tool fold FILE
//   velmor_ledger_tool find FILE ENDPOINT TASK_ID
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "bench/ledger/generate.hpp"
#include "ledger/ledger.hpp"
#include "util/env.hpp"

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "gen" && argc == 4) {
      uint64_t lines = velmor::bench::write_sample_ledger(argv[2], std::strtoull(argv[3], nullptr, 10));
      std::printf("%llu lines\n", static_cast<unsigned long long>(lines));
      return 0;
    }
    if (mode == "fold" && argc == 3) {
      velmor::ledger::Ledger ledger(argv[2], velmor::util::system_wall_clock(), velmor::util::Context());
      auto start = std::chrono::steady_clock::now();
      auto items = ledger.all();
      std::printf("%zu items in %.0f ms\n", items.size(), ms_since(start));
      return 0;
    }
    if (mode == "find" && argc == 5) {
      velmor::ledger::Ledger ledger(argv[2], velmor::util::system_wall_clock(), velmor::util::Context());
      auto start = std::chrono::steady_clock::now();
      auto found = ledger.find_task(argv[3], argv[4]);
      std::printf("%s in %.0f ms\n", found ? found->state.c_str() : "not found", ms_since(start));
      return found ? 0 : 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: %s gen FILE LINES | fold FILE | find FILE ENDPOINT TASK_ID\n", argv[0]);
  return 2;
}
