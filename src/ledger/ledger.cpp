#include "ledger/ledger.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <mutex>
#include <numeric>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "ledger/search.hpp"
#include "util/context.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/json_scan.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"

namespace velmor::ledger {

const std::vector<std::string>& state_filter_names() {
  static const std::vector<std::string> names = {kPendingSubmit, kSubmitted,       kPolling,   kSucceeded,
                                                 kFailed,        kDispatchUnknown, kAbandoned, "unfinished"};
  return names;
}

std::vector<std::string> states_named(std::string_view name) {
  if (name == "unfinished") return {kPendingSubmit, kSubmitted, kPolling, kDispatchUnknown};
  for (const auto& n : state_filter_names()) {
    if (n == name) return {n};
  }
  return {};
}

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

// Whether `key` is the key of r, without making r's.
bool key_is(std::string_view key, const Record& r) {
  auto take = [&](std::string_view part) {
    if (!key.starts_with(part)) return false;
    key.remove_prefix(part.size());
    return true;
  };
  if (!take(r.endpoint) || !take("|")) return false;
  if (r.client_request_id.empty()) {
    if (!take("task:") || !take(r.task_id)) return false;
  } else if (!take(r.client_request_id)) {
    return false;
  }
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, r.index);
  return take("|") && key == std::string_view(digits, static_cast<size_t>(res.ptr - digits));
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

Ledger::Ledger(std::filesystem::path file, util::WallClock now, util::Context ctx, const util::Secrets* secrets,
               LiveFold* live)
    : file_(std::move(file)), now_(std::move(now)), ctx_(std::move(ctx)), secrets_(secrets), live_(live) {}

void Ledger::append(const Record& r, const util::Context& lock_ctx) const {
  const std::string stamp = util::format_rfc3339_utc(now_());
  Record line = r;
  if (line.record_version == 0) line.record_version = kRecordVersion;
  if (line.created_at.empty()) line.created_at = stamp;
  line.updated_at = stamp;
  // Error texts quote what the service said, which may echo a secret.
  std::string text = encode_line(line);
  if (secrets_) text = secrets_->redact(std::move(text));
  util::append_file_secret(file_, text, lock_ctx);
}

std::optional<std::string> Ledger::try_append(const Record& r, const util::Context& lock_ctx) const {
  try {
    append(r, lock_ctx);
    return std::nullopt;
  } catch (const std::exception& e) {
    if (util::find_in_chain<util::Cancelled>(e) || util::find_in_chain<util::DeadlineExceeded>(e)) throw;
    return std::string(e.what());
  }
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

// Grows a full vector to hold `want` elements (twice as many when that is
// not more); the new buffer is advised before anything is moved into it.
template <class T>
void make_room(std::vector<T>& v, size_t want) {
  if (v.size() < v.capacity()) return;
  std::vector<T> next;
  next.reserve(std::max({size_t{1024}, v.capacity() * 2 > want ? v.capacity() * 2 : want}));
  advise_huge_pages(next);
  for (T& e : v) next.push_back(std::move(e));
  v = std::move(next);
}

// A later line of an item replaces its stored record, but for the first
// creation time and the last task id and fingerprints. The line is left with the old
// record's storage, for reuse.
void fold_into(Record& stored, Record& line) {
  if (!stored.created_at.empty()) line.created_at.swap(stored.created_at);
  if (line.task_id.empty()) line.task_id.swap(stored.task_id);
  if (line.fingerprint.empty()) line.fingerprint.swap(stored.fingerprint);
  if (line.submit_fingerprint.empty()) line.submit_fingerprint.swap(stored.submit_fingerprint);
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

bool by_created(const Record& a, const Record& b) { return a.created_at < b.created_at; }

// Decodes one line of the file into `line`: false for a blank line or one
// that does not decode.
bool decode_line(std::string_view text, Record& line) {
  text = util::trim_view(text);
  if (text.empty()) return false;
  util::clear_record(line);
  return util::scan_record(text, line);
}

// Every item. Each line decodes into one reused record, and a line of an
// item already seen trades places with the item's stored record, so that
// storage is only allocated for new items.
class Fold {
 public:
  // `total`: the size of the file the lines come from, if known, to size the
  // item array once from the items per byte read so far rather than by
  // doubling, each step of which touches the whole array anew.
  explicit Fold(uint64_t total = 0) : total_(total) {}

  // `read`: the bytes of the file up to the end of this line.
  void add(Record& line, uint64_t read) {
    append_key(key_, line);
    const uint64_t hash = hash_key(key_);
    const size_t at = index_.find(hash, [&](size_t i) { return key_is(key_, items_[i]); });
    if (at < items_.size()) {
      fold_into(items_[at], line);
      return;
    }
    if (items_.size() == items_.capacity()) make_room(items_, expected(read));
    items_.push_back(std::move(line));
    index_.insert(hash);
  }

  // The items by creation time; equal times, and no time, keep the order of
  // first appearance.
  std::vector<Record> finish() && {
    if (std::is_sorted(items_.begin(), items_.end(), by_created)) return std::move(items_);
    std::vector<uint32_t> order(items_.size());
    std::iota(order.begin(), order.end(), uint32_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return items_[a].created_at < items_[b].created_at; });
    // Position k takes the item at order[k], cycle by cycle, in place: a
    // second array would touch as much fresh memory as the first.
    for (size_t start = 0; start < order.size(); ++start) {
      for (size_t k = start;;) {
        const size_t from = order[k];
        order[k] = static_cast<uint32_t>(k);
        if (from == start) break;
        swap_records(items_[k], items_[from]);
        k = from;
      }
    }
    return std::move(items_);
  }

  // Copies of the items `keep` accepts, in the order finish() would give.
  template <class Keep>
  std::vector<Record> select(Keep&& keep) const {
    std::vector<Record> out;
    for (const Record& r : items_) {
      if (keep(r)) out.push_back(r);
    }
    std::stable_sort(out.begin(), out.end(), by_created);
    return out;
  }

 private:
  // The items the whole file will likely hold, with some to spare, judged by
  // those of the bytes read so far; never more than the lines left could
  // add.
  size_t expected(uint64_t read) const {
    if (read == 0 || total_ <= read) return 0;
    constexpr uint64_t kShortestLine = 64;
    const double guess = static_cast<double>(items_.size()) * static_cast<double>(total_) / static_cast<double>(read);
    const double most = static_cast<double>(items_.size() + (total_ - read) / kShortestLine);
    return static_cast<size_t>(std::min(guess * 1.1, most)) + 1024;
  }


  std::vector<Record> items_;
  KeyIndex index_;
  std::string key_;
  uint64_t total_;
};

}  // namespace

template <class Add>
void Ledger::each_line(const std::string* endpoint, const LineSearch* search, Add&& add) const {
  Record line;
  uint64_t before = 0;  // the file's bytes before the block
  std::string_view block;
  auto decode = [&](std::string_view text) {
    const uint64_t read = before + static_cast<uint64_t>(text.data() + text.size() - block.data());
    if (!decode_line(text, line)) return;
    if (endpoint && line.endpoint != *endpoint) return;
    add(line, read);
  };
  util::read_blocks(file_, [&](std::string_view b) {
    block = b;
    if (search) {
      search->each_candidate(block, decode);
    } else {
      LineSearch::each_line(block, decode);
    }
    before += block.size();
  });
}

std::vector<Record> Ledger::fold(const std::string* endpoint) const {
  if (live_) return live_->items(file_, [endpoint](const Record& r) { return !endpoint || r.endpoint == *endpoint; });
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(file_, ec);
  Fold fold(ec ? 0 : static_cast<uint64_t>(size));
  each_line(endpoint, nullptr, [&](Record& line, uint64_t read) { fold.add(line, read); });
  return std::move(fold).finish();
}

std::vector<Record> Ledger::all() const { return fold(nullptr); }

// Items of other endpoints never share a key with this one's, so leaving
// their lines out before the fold changes nothing but the work.
std::vector<Record> Ledger::for_endpoint(const std::string& endpoint) const { return fold(&endpoint); }

// An item whose folded value is `value` has a line that carries it, so a
// search for the value finds every such item, and the item keys of the lines
// found name them. All lines of an item carry what its key is made of (the
// request id, or the task id for "task:<id>"), so a second search for those
// texts finds the rest of their lines, earlier ones included, and the fold
// of these lines alone gives each item as the whole fold does. Lines of
// other items and other endpoints are only ever read past.
std::vector<Record> Ledger::items_where(const std::string& endpoint, std::string Record::*member,
                                        const std::string& value) const {
  if (live_) {
    return live_->items(file_, [&](const Record& r) { return r.endpoint == endpoint && r.*member == value; });
  }
  std::vector<Record> items;
  if (value.empty()) {
    // Items without the value have no line to find them by.
    items = fold(&endpoint);
  } else {
    LineSearch first;
    first.add(value);
    // An item followed by its task id alone carries "task:<id>" in its key.
    if (member == &Record::task_id) first.add("task:" + value);
    LineSearch rest;
    std::set<std::string> wanted;
    Fold found;
    each_line(&endpoint, &first, [&](Record& line, uint64_t read) {
      if (line.*member == value && wanted.insert(key(line)).second) {
        if (line.client_request_id.empty()) {
          rest.add("task:" + line.task_id);
          rest.add(line.task_id);
        } else {
          rest.add(line.client_request_id);
          if (line.client_request_id.starts_with("task:")) rest.add(line.client_request_id.substr(5));
        }
      }
      found.add(line, read);
    });
    if (wanted.empty()) return items;
    if (rest.within(first)) {
      // The first search found every line of the items wanted.
      items = std::move(found).finish();
    } else {
      Fold again;
      std::string k;
      each_line(&endpoint, &rest, [&](Record& line, uint64_t read) {
        append_key(k, line);
        if (wanted.contains(k)) again.add(line, read);
      });
      items = std::move(again).finish();
    }
  }
  std::erase_if(items, [&](const Record& r) { return r.*member != value; });
  return items;
}

std::optional<Record> Ledger::find_task(const std::string& endpoint, const std::string& task_id) const {
  std::vector<Record> items = items_where(endpoint, &Record::task_id, task_id);
  if (items.empty()) return std::nullopt;
  return std::move(items.back());
}

std::vector<Record> Ledger::find_by_client_request_id(const std::string& endpoint, const std::string& id) const {
  return items_where(endpoint, &Record::client_request_id, id);
}

std::vector<Record> Ledger::find_by_fingerprint(const std::string& endpoint, const std::string& fingerprint) const {
  return items_where(endpoint, &Record::fingerprint, fingerprint);
}

std::vector<Record> Ledger::find_by_submit_fingerprint(const std::string& endpoint,
                                                       const std::string& fingerprint) const {
  return items_where(endpoint, &Record::submit_fingerprint, fingerprint);
}

struct LiveFold::State {
  std::mutex mu;
  std::filesystem::path file;
  util::FileMark mark;
  std::optional<Fold> fold;
  uint64_t bytes = 0;

  void start_over() {
    mark = {};
    fold.emplace();
  }

  void catch_up(const std::filesystem::path& from) {
    if (!fold || from != file) {
      file = from;
      start_over();
    }
    try {
      Record line;
      auto add = [&](std::string_view block) {
        bytes += block.size();
        LineSearch::each_line(block, [&](std::string_view text) {
          if (decode_line(text, line)) fold->add(line, 0);
        });
      };
      while (!util::read_appended(file, mark, add)) start_over();
    } catch (...) {
      // Part of a read may be folded in while the mark stayed behind.
      fold.reset();
      throw;
    }
  }
};

LiveFold::LiveFold() : state_(std::make_unique<State>()) {}
LiveFold::~LiveFold() = default;

uint64_t LiveFold::bytes_read() const {
  std::lock_guard lock(state_->mu);
  return state_->bytes;
}

std::vector<Record> LiveFold::items(const std::filesystem::path& file, const std::function<bool(const Record&)>& keep) {
  std::lock_guard lock(state_->mu);
  state_->catch_up(file);
  return state_->fold->select(keep);
}

}  // namespace velmor::ledger
