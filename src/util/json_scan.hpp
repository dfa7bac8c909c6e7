#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "util/json.hpp"
#include "util/record.hpp"

// A fast reader of one record from one JSON text, for files of many short
// lines where a parse into a document and a copy into the record per line
// would cost most of the time. It decodes straight into the record, driven by
// the record's own field list, and reads as read_record does: missing keys
// and nulls leave a member as it was (an optional becomes empty, a list
// empty), unknown keys are skipped. Skipped values are still checked, so a
// broken text is never taken for a good one. Strings decode every escape,
// surrogate pairs included; a lone surrogate and a byte that is not UTF-8
// read as U+FFFD.
namespace velmor::util {

namespace scan_detail {

class Cursor {
 public:
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool at_end() const { return p_ == end_; }
  // The next byte, or 0 at the end.
  char peek() const { return p_ < end_ ? *p_ : '\0'; }
  void advance() { ++p_; }
  bool take(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool take_null();

  // Nesting: false when one more level would pass kMaxFileDepth.
  bool enter() { return ++depth_ <= kMaxFileDepth; }
  void leave() { --depth_; }

  // At '"': decodes the string into out (replacing its content).
  bool string(std::string& out);
  // At '"': an object key followed by ':'. The view points into the text, or
  // into a buffer of the cursor when the key holds escapes.
  bool key(std::string_view& out);
  // Takes the key `want` (plain ASCII) and its ':' when the text spells it
  // without escapes; leaves the text as it was when it is another key. False
  // only for a key without its ':', which no later read can mend.
  bool take_key(std::string_view want, bool& taken) {
    const size_t n = want.size();
    taken = static_cast<size_t>(end_ - p_) > n + 1 && p_[0] == '"' && p_[n + 1] == '"' &&
            std::memcmp(p_ + 1, want.data(), n) == 0;
    if (!taken) return true;
    p_ += n + 2;
    skip_space();
    return take(':');
  }
  // A number that must be an integer in int64's range.
  bool integer(int64_t& out);
  bool number(double& out);
  bool boolean(bool& out);
  // Any value, checked and passed over; `from` gets where it started.
  bool skip_value(const char** from = nullptr);
  const char* position() const { return p_; }

 private:
  // From `run`, the start of a string's text, up to p_ (past its plain
  // start): the rest of the string, decoded and appended to out.
  bool decode_rest(const char* run, std::string& out);
  bool number_span(std::string_view& out, bool& integral);
  bool skip_string();
  bool skip_container(char open);

  const char* p_;
  const char* end_;
  int depth_ = 0;
  std::string key_buf_;
  std::string text_buf_;  // a string with escapes or other than ASCII, as it is decoded
};

// The span of one value, read into the member as read_record would read it.
template <class F, class M>
bool read_span(const F& f, std::string_view span, M& out, std::string_view record) {
  Value v = Value::parse(span, nullptr, false);
  if (v.is_discarded()) return false;
  try {
    record_detail::read_field(f, v, out, record);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

template <class M>
bool scan_value(Cursor& c, M& out);

template <class R>
bool scan_object(Cursor& c, R& out);

template <class M>
constexpr bool scannable() {
  if constexpr (Record<M> || std::is_same_v<M, std::string> || std::is_same_v<M, bool> ||
                std::is_same_v<M, double> || std::is_integral_v<M>) {
    return true;
  } else if constexpr (is_optional_v<M> || is_vector_v<M>) {
    return scannable<typename M::value_type>();
  } else {
    return false;
  }
}

// Empties a member for reuse: strings and lists keep their storage.
template <class M>
void clear_member(M& m) {
  if constexpr (std::is_same_v<M, std::string> || is_vector_v<M> || is_map_v<M>) {
    m.clear();
  } else if constexpr (is_optional_v<M>) {
    m.reset();
  } else if constexpr (Record<M>) {
    static constexpr auto list = M::fields().list;
    std::apply([&](const auto&... f) { (clear_member(m.*(f.member)), ...); }, list);
  } else {
    m = M{};
  }
}

template <class M>
bool scan_value(Cursor& c, M& out) {
  if (c.peek() == 'n') {
    if (!c.take_null()) return false;
    if constexpr (is_optional_v<M> || is_vector_v<M>) clear_member(out);
    return true;
  }
  if constexpr (Record<M>) {
    return scan_object(c, out);
  } else if constexpr (is_optional_v<M>) {
    if (!out) out.emplace();
    return scan_value(c, *out);
  } else if constexpr (is_vector_v<M>) {
    if (!c.take('[')) return false;
    if (!c.enter()) return false;
    out.clear();
    c.skip_space();
    if (!c.take(']')) {
      for (;;) {
        out.emplace_back();
        if (!scan_value(c, out.back())) return false;
        c.skip_space();
        if (c.take(']')) break;
        if (!c.take(',')) return false;
        c.skip_space();
      }
    }
    c.leave();
    return true;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return c.string(out);
  } else if constexpr (std::is_same_v<M, bool>) {
    return c.boolean(out);
  } else if constexpr (std::is_same_v<M, double>) {
    return c.number(out);
  } else {
    int64_t wide = 0;
    if (!c.integer(wide) || !std::in_range<M>(wide)) return false;
    out = static_cast<M>(wide);
    return true;
  }
}

// Reads the value of field I of R into out.
template <class R, size_t I>
bool scan_field(Cursor& c, R& out) {
  static constexpr auto f = std::get<I>(R::fields().list);
  using M = typename std::decay_t<decltype(f)>::Member;
  auto& m = out.*(f.member);
  if constexpr (scannable<M>()) {
    if (!f.decode && !f.raw_text && !f.object_only) return scan_value(c, m);
  }
  const char* from = nullptr;
  if (!c.skip_value(&from)) return false;
  return read_span(f, std::string_view(from, static_cast<size_t>(c.position() - from)), m, R::fields().name);
}

template <class R>
struct FieldTable {
  using Scanner = bool (*)(Cursor&, R&);
  static constexpr size_t size = std::tuple_size_v<decltype(R::fields().list)>;

  template <size_t... I>
  static constexpr std::array<std::string_view, size> make_keys(std::index_sequence<I...>) {
    return {std::get<I>(R::fields().list).key...};
  }
  template <size_t... I>
  static constexpr std::array<Scanner, size> make_scanners(std::index_sequence<I...>) {
    return {&scan_field<R, I>...};
  }
  static constexpr auto keys = make_keys(std::make_index_sequence<size>{});
  static constexpr auto scanners = make_scanners(std::make_index_sequence<size>{});

  // The field named key, looked for from `hint` on (keys mostly come in the
  // listed order); size when there is none.
  static size_t find(std::string_view key, size_t hint) {
    for (size_t k = 0; k < size; ++k) {
      size_t i = hint + k < size ? hint + k : hint + k - size;
      if (same(keys[i], key)) return i;
    }
    return size;
  }
  // Keys are short: a loop beats a call to memcmp.
  static bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
};

template <class R>
bool scan_object(Cursor& c, R& out) {
  using Table = FieldTable<R>;
  if (!c.take('{')) return false;
  if (!c.enter()) return false;
  c.skip_space();
  if (!c.take('}')) {
    size_t hint = 0;
    for (;;) {
      // Keys mostly come in the listed order, as they are written.
      bool taken = false;
      if constexpr (Table::size > 0) {
        if (!c.take_key(Table::keys[hint], taken)) return false;
      }
      size_t i = hint;
      if (!taken) {
        std::string_view key;
        if (!c.key(key)) return false;
        i = Table::find(key, hint);
      }
      c.skip_space();
      if (i < Table::size) {
        if (!Table::scanners[i](c, out)) return false;
        hint = i + 1 < Table::size ? i + 1 : 0;
      } else if (!c.skip_value()) {
        return false;
      }
      c.skip_space();
      if (c.take('}')) break;
      if (!c.take(',')) return false;
      c.skip_space();
    }
  }
  c.leave();
  return true;
}

}  // namespace scan_detail

// Reads a record from a text that must hold exactly one JSON object (white
// space around it allowed). False when the text is not valid JSON or a known
// key holds a value of the wrong type; `out` is then partly filled. Members
// the text does not name keep their values: start from a fresh record, or
// clear_record one to reuse its storage.
template <Record R>
bool scan_record(std::string_view text, R& out) {
  scan_detail::Cursor c(text);
  c.skip_space();
  if (!scan_detail::scan_object(c, out)) return false;
  c.skip_space();
  return c.at_end();
}

// Sets every member to its empty value; strings and lists keep their storage.
template <Record R>
void clear_record(R& r) {
  scan_detail::clear_member(r);
}

}  // namespace velmor::util
