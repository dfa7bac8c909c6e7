#include "ledger/ledger.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <numeric>
#include <tuple>
#include <utility>
#include <string_view>

#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/json_scan.hpp"
#include "util/time.hpp"

namespace velmor::ledger {

namespace {

void append_key(std::string& out, const Record& r) {
  out.clear();
  out += r.endpoint;
  out += '|';
  if (r.client_request_id.empty()) {
    out += "task:";
    out += r.task_id;
  } else {
    out += r.client_request_id;
  }
  out += '|';
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, r.index);
  out.append(digits, res.ptr);
}

std::string_view trim_space(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Member by member: cheaper than std::swap's three moves of the whole record.
void swap_records(Record& a, Record& b) {
  static constexpr auto list = Record::fields().list;
  std::apply([&](const auto&... f) { (std::swap(a.*(f.member), b.*(f.member)), ...); }, list);
}

}  // namespace

std::string key(const Record& r) {
  std::string out;
  append_key(out, r);
  return out;
}

std::string encode_line(const Record& r) { return util::to_json(util::write_record(r), false); }

Ledger::Ledger(std::filesystem::path file, util::WallClock now) : file_(std::move(file)), now_(std::move(now)) {}

void Ledger::append(const Record& r) const {
  const std::string stamp = util::format_rfc3339_utc(now_());
  Record line = r;
  if (line.record_version == 0) line.record_version = kRecordVersion;
  if (line.created_at.empty()) line.created_at = stamp;
  line.updated_at = stamp;
  util::append_file_secret(file_, encode_line(line));
}

namespace {

// Lets the kernel back a large buffer with huge pages: the fold of a big
// ledger fills hundreds of megabytes, and a fault per 4 KiB page would cost
// more than reading the lines.
template <class T>
void advise_huge_pages(const std::vector<T>& v) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto from = reinterpret_cast<uintptr_t>(v.data());
  const uintptr_t to = from + v.capacity() * sizeof(T);
  const uintptr_t first = (from + kHuge - 1) & ~(kHuge - 1);
  if (to > first + kHuge) (void)::madvise(reinterpret_cast<void*>(first), (to - first) & ~(kHuge - 1), MADV_HUGEPAGE);
#else
  (void)v;
#endif
}

// Grows a full vector: the new buffer is advised before anything is moved
// into it.
template <class T>
void make_room(std::vector<T>& v) {
  if (v.size() < v.capacity()) return;
  std::vector<T> next;
  next.reserve(std::max<size_t>(1024, v.capacity() * 2));
  advise_huge_pages(next);
  for (T& e : v) next.push_back(std::move(e));
  v = std::move(next);
}

// The items seen so far and where each key is. Every line decodes into one
// reused record, and a line of an item already seen trades places with the
// item's stored record, so that storage is only allocated for new items.
class Fold {
 public:
  Fold() : table_(1024, 0) {}

  void add(Record& line) {
    append_key(key_, line);
    const uint64_t hash = std::hash<std::string_view>{}(key_);
    size_t at = slot(hash);
    if (table_[at] == 0) {
      make_room(items_);
      items_.push_back(std::move(line));
      hashes_.push_back(hash);
      table_[at] = static_cast<uint32_t>(items_.size());
      if (items_.size() * 2 > table_.size()) grow_table();
      return;
    }
    Record& stored = items_[table_[at] - 1];
    if (!stored.created_at.empty()) line.created_at.swap(stored.created_at);
    if (line.task_id.empty()) line.task_id.swap(stored.task_id);
    swap_records(stored, line);
  }

  // The items by creation time; equal times, and no time, keep the order of
  // first appearance.
  std::vector<Record> finish() && {
    auto by_created = [](const Record& a, const Record& b) { return a.created_at < b.created_at; };
    if (std::is_sorted(items_.begin(), items_.end(), by_created)) return std::move(items_);
    std::vector<uint32_t> order(items_.size());
    std::iota(order.begin(), order.end(), uint32_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return items_[a].created_at < items_[b].created_at; });
    std::vector<Record> sorted;
    sorted.reserve(items_.size());
    advise_huge_pages(sorted);
    for (uint32_t i : order) sorted.push_back(std::move(items_[i]));
    return sorted;
  }

 private:
  // The table entry of the key in key_: its item's, or the empty one where
  // it goes.
  size_t slot(uint64_t hash) {
    const size_t mask = table_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      const uint32_t entry = table_[at];
      if (entry == 0) return at;
      if (hashes_[entry - 1] != hash) continue;
      append_key(other_, items_[entry - 1]);
      if (other_ == key_) return at;
    }
  }

  void grow_table() {
    std::vector<uint32_t> next(table_.size() * 2, 0);
    const size_t mask = next.size() - 1;
    for (uint32_t entry : table_) {
      if (entry == 0) continue;
      size_t at = hashes_[entry - 1] & mask;
      while (next[at] != 0) at = (at + 1) & mask;
      next[at] = entry;
    }
    table_ = std::move(next);
  }

  std::vector<Record> items_;
  std::vector<uint64_t> hashes_;  // of each item's key
  std::vector<uint32_t> table_;   // item index + 1, 0 for none; open addressing
  std::string key_, other_;
};

}  // namespace

std::vector<Record> Ledger::fold(const std::string* endpoint) const {
  Fold fold;
  Record line;
  util::read_lines(file_, [&](std::string_view text) {
    text = trim_space(text);
    if (text.empty()) return;
    util::clear_record(line);
    if (!util::scan_record(text, line)) return;
    if (endpoint && line.endpoint != *endpoint) return;
    fold.add(line);
  });
  return std::move(fold).finish();
}

std::vector<Record> Ledger::all() const { return fold(nullptr); }

// Items of other endpoints never share a key with this one's, so leaving
// their lines out before the fold changes nothing but the work.
std::vector<Record> Ledger::for_endpoint(const std::string& endpoint) const { return fold(&endpoint); }

std::optional<Record> Ledger::find_task(const std::string& endpoint, const std::string& task_id) const {
  std::vector<Record> items = fold(&endpoint);
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->task_id == task_id) return std::move(*it);
  }
  return std::nullopt;
}

std::vector<Record> Ledger::find_by_client_request_id(const std::string& endpoint, const std::string& id) const {
  std::vector<Record> items = fold(&endpoint);
  std::erase_if(items, [&](const Record& r) { return r.client_request_id != id; });
  return items;
}

}  // namespace velmor::ledger
