#include "ledger/ledger.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string_view>
#include <tuple>
#include <utility>

#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/json_scan.hpp"
#include "util/strings.hpp"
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

Ledger::Ledger(std::filesystem::path file, util::WallClock now, const util::Secrets* secrets)
    : file_(std::move(file)), now_(std::move(now)), secrets_(secrets) {}

void Ledger::append(const Record& r) const {
  const std::string stamp = util::format_rfc3339_utc(now_());
  Record line = r;
  if (line.record_version == 0) line.record_version = kRecordVersion;
  if (line.created_at.empty()) line.created_at = stamp;
  line.updated_at = stamp;
  // Error texts quote what the service said, which may echo a secret.
  std::string text = encode_line(line);
  if (secrets_) text = secrets_->redact(std::move(text));
  util::append_file_secret(file_, text);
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

// A later line of an item replaces its stored record, but for the first
// creation time and the last task id. The line is left with the old
// record's storage, for reuse.
void fold_into(Record& stored, Record& line) {
  if (!stored.created_at.empty()) line.created_at.swap(stored.created_at);
  if (line.task_id.empty()) line.task_id.swap(stored.task_id);
  swap_records(stored, line);
}

// Entry numbers by key: open addressing over the keys' hashes. The caller
// keeps the entries and says whether one has the key looked for.
class KeyIndex {
 public:
  KeyIndex() : table_(1024, 0) {}

  // The entry whose key `same` accepts, or the number the next inserted one
  // gets, for `insert`.
  template <class Same>
  size_t find(uint64_t hash, Same&& same) {
    const size_t mask = table_.size() - 1;
    for (slot_ = hash & mask;; slot_ = (slot_ + 1) & mask) {
      const uint32_t entry = table_[slot_];
      if (entry == 0) return hashes_.size();
      if (hashes_[entry - 1] == hash && same(entry - 1)) return entry - 1;
    }
  }
  size_t size() const { return hashes_.size(); }
  // Adds the entry that the last find did not find.
  void insert(uint64_t hash) {
    hashes_.push_back(hash);
    table_[slot_] = static_cast<uint32_t>(hashes_.size());
    if (hashes_.size() * 2 > table_.size()) grow();
  }

 private:
  void grow() {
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

  std::vector<uint64_t> hashes_;  // of each entry's key
  std::vector<uint32_t> table_;   // entry + 1, 0 for none
  size_t slot_ = 0;
};

uint64_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }

// Every item. Each line decodes into one reused record, and a line of an
// item already seen trades places with the item's stored record, so that
// storage is only allocated for new items.
class Fold {
 public:
  void add(Record& line) {
    append_key(key_, line);
    const uint64_t hash = hash_key(key_);
    const size_t at = index_.find(hash, [&](size_t i) {
      append_key(other_, items_[i]);
      return other_ == key_;
    });
    if (at < items_.size()) {
      fold_into(items_[at], line);
      return;
    }
    make_room(items_);
    items_.push_back(std::move(line));
    index_.insert(hash);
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
  std::vector<Record> items_;
  KeyIndex index_;
  std::string key_, other_;
};

// The item with one (non-empty) task id that sorts last. Only items with a
// line that carries the id are kept whole, from that line on; of the others
// the search keeps the key and the first creation time, which is all that
// the fold takes from an item's earlier lines when a later one has a task id.
class TaskSearch {
 public:
  explicit TaskSearch(const std::string& task_id) : task_id_(task_id) {}

  void add(Record& line) {
    append_key(key_, line);
    const uint64_t hash = hash_key(key_);
    size_t at = index_.find(hash, [&](size_t i) { return text(entries_[i].key) == key_; });
    if (at == entries_.size()) {
      make_room(entries_);
      entries_.push_back({store(key_), {}, -1});
      index_.insert(hash);
    }
    Entry& e = entries_[at];
    if (e.created.size == 0 && !line.created_at.empty()) e.created = store(line.created_at);
    if (e.full >= 0) {
      fold_into(kept_[static_cast<size_t>(e.full)].record, line);
    } else if (line.task_id == task_id_) {
      line.created_at.assign(text(e.created));
      e.full = static_cast<int64_t>(kept_.size());
      kept_.push_back({std::move(line), at});
    }
  }

  std::optional<Record> finish() && {
    Kept* best = nullptr;
    for (Kept& k : kept_) {
      if (k.record.task_id != task_id_) continue;
      // Of equal times the later first appearance sorts last.
      if (!best || std::tie(k.record.created_at, k.entry) > std::tie(best->record.created_at, best->entry)) best = &k;
    }
    if (!best) return std::nullopt;
    return std::move(best->record);
  }

 private:
  struct Span {
    size_t at = 0, size = 0;
  };
  struct Entry {
    Span key;
    Span created;  // the first non-empty creation time
    int64_t full;  // index in kept_, or -1
  };
  struct Kept {
    Record record;
    size_t entry;
  };

  Span store(std::string_view s) {
    Span span{texts_.size(), s.size()};
    texts_.append(s);
    return span;
  }
  std::string_view text(Span s) const { return std::string_view(texts_).substr(s.at, s.size); }

  const std::string& task_id_;
  std::vector<Entry> entries_;
  std::vector<Kept> kept_;
  std::string texts_;  // keys and creation times, one after the other
  KeyIndex index_;
  std::string key_;
};

}  // namespace

template <class Add>
void Ledger::each_line(const std::string* endpoint, const std::string* request_id, Add&& add) const {
  Record line;
  util::read_lines(file_, [&](std::string_view text) {
    text = util::trim_view(text);
    if (text.empty()) return;
    util::clear_record(line);
    if (!util::scan_record(text, line)) return;
    if (endpoint && line.endpoint != *endpoint) return;
    if (request_id && line.client_request_id != *request_id) return;
    add(line);
  });
}

std::vector<Record> Ledger::fold(const std::string* endpoint, const std::string* request_id) const {
  Fold fold;
  each_line(endpoint, request_id, [&](Record& line) { fold.add(line); });
  return std::move(fold).finish();
}

std::vector<Record> Ledger::all() const { return fold(nullptr); }

// Items of other endpoints never share a key with this one's, so leaving
// their lines out before the fold changes nothing but the work.
std::vector<Record> Ledger::for_endpoint(const std::string& endpoint) const { return fold(&endpoint); }

std::optional<Record> Ledger::find_task(const std::string& endpoint, const std::string& task_id) const {
  if (task_id.empty()) {
    // The search below starts an item's record at its first line with the
    // id; for an empty id that would drop a task id an earlier line carried.
    std::vector<Record> items = fold(&endpoint);
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if (it->task_id.empty()) return std::move(*it);
    }
    return std::nullopt;
  }
  TaskSearch search(task_id);
  each_line(&endpoint, nullptr, [&](Record& line) { search.add(line); });
  return std::move(search).finish();
}

std::vector<Record> Ledger::find_by_client_request_id(const std::string& endpoint, const std::string& id) const {
  // An item's lines all carry its request id when it has one, so the other
  // lines can be left out before the fold. Not so for an empty id, nor for one
  // that reads like the "task:<id>" part of a key, which lines without a
  // request id share.
  if (!id.empty() && !id.starts_with("task:")) return fold(&endpoint, &id);
  std::vector<Record> items = fold(&endpoint);
  std::erase_if(items, [&](const Record& r) { return r.client_request_id != id; });
  return items;
}

}  // namespace velmor::ledger
