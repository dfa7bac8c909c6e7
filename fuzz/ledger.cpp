// The task ledger: any content folds, or fails with the program's own error;
// the items folded, written back one line each, fold to the same items, and
// the lookups agree with the fold.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "fuzz_files.hpp"
#include "ledger/ledger.hpp"
#include "util/error.hpp"

namespace {

velmor::util::WallTime fixed_now() { return velmor::util::WallTime(std::chrono::seconds(1'800'000'000)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = write_input("tasks.jsonl", data, size);
  const velmor::ledger::Ledger ledger(file, fixed_now);
  std::vector<velmor::ledger::Record> items;
  try {
    items = ledger.all();
  } catch (const velmor::util::Error&) {
    return 0;
  }
  for (const auto& r : items) {
    if (!r.task_id.empty() && !ledger.find_task(r.endpoint, r.task_id)) std::abort();
    if (!r.client_request_id.empty() && ledger.find_by_client_request_id(r.endpoint, r.client_request_id).empty()) {
      std::abort();
    }
  }
  const auto again_file = scratch_home() / "again.jsonl";
  {
    std::ofstream out(again_file, std::ios::binary | std::ios::trunc);
    for (const auto& r : items) out << velmor::ledger::encode_line(r) << '\n';
  }
  if (velmor::ledger::Ledger(again_file, fixed_now).all() != items) std::abort();
  return 0;
}
