#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

// A record lists its JSON members once, and its writing and reading both
// come from that list:
//
//   struct Team {
//     std::string team_id;
//     std::string team_name;
//     static constexpr auto fields() {
//       return util::record("Team", util::field("team_id", &Team::team_id),
//                           util::field("team_name", &Team::team_name));
//     }
//   };
//
// Writing: keys in the listed order; an optional member without a value is
// null; a map is an object with sorted keys; a util::Value as it is; a
// std::chrono::system_clock::time_point an RFC 3339 UTC string with up to
// nine fraction digits.
// Reading is lenient (missing keys and nulls leave a member as it was,
// unknown keys are ignored) but a value of the wrong type throws
// util::RecordMismatch "json: cannot unmarshal <kind> into <Record.key> of
// type <t>".
// Members may be std::string, integers, double, bool, util::Value, time
// points, other records, and std::optional, std::vector and
// std::map<std::string, _> of those.
namespace velmor::util {

template <class R, class M>
struct Field {
  using Member = M;

  std::string_view key;
  M R::*member;
  bool omit_empty = false;                      // left out when empty: "", 0, false, [], {}, none
  bool null_empty = false;                      // written as null when empty
  bool object_only = false;                     // a util::Value that must be an object (or null)
  bool raw_text = false;                        // a std::string holding the member's JSON text
  M (*decode)(std::string_view raw) = nullptr;  // reads the member from its compact JSON text

  constexpr Field omit_when_empty() const {
    Field f = *this;
    f.omit_empty = true;
    return f;
  }
  constexpr Field null_when_empty() const {
    Field f = *this;
    f.null_empty = true;
    return f;
  }
  constexpr Field object() const {
    static_assert(std::is_same_v<M, Value>, "object() is for util::Value members");
    Field f = *this;
    f.object_only = true;
    return f;
  }
  // The member is read as its compact JSON text (object keys sorted) and
  // written as the JSON its text holds, in the text's order; empty is null.
  constexpr Field raw() const {
    static_assert(std::is_same_v<M, std::string>, "raw() is for std::string members");
    Field f = *this;
    f.raw_text = true;
    return f;
  }
  // For members whose JSON comes in several shapes: fn reads the member
  // from its compact JSON text ("null" included). Written like any member
  // of that type.
  constexpr Field decode_with(M (*fn)(std::string_view)) const {
    Field f = *this;
    f.decode = fn;
    return f;
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}

template <class... F>
struct Fields {
  std::string_view name;  // names the record in decoding errors
  std::tuple<F...> list;
};

template <class... F>
constexpr Fields<F...> record(std::string_view name, F... fields) {
  return {name, {fields...}};
}

template <class T>
concept Record = requires {
  T::fields().list;
};

// A member of the wrong type. The message names the value's kind (and a
// number's value); file_message() names only the key and the types, for
// files whose values may be secrets.
class RecordMismatch : public ErrorBase<RecordMismatch> {
 public:
  enum class Place { kMember, kListItem, kMapValue };

  RecordMismatch(std::string message, std::string key, std::string want, std::string found, Place place)
      : ErrorBase(std::move(message)),
        key_(std::move(key)),
        want_(std::move(want)),
        found_(std::move(found)),
        place_(place) {}

  const std::string& key() const { return key_; }      // the member's key; empty for the record itself
  const std::string& want() const { return want_; }    // "string", "integer", "list", "object", ...
  const std::string& found() const { return found_; }  // "string", "number", "array", "boolean", ...
  Place place() const { return place_; }
  // key "K": expected a string, found number  (or: a list of objects, string values)
  std::string file_message() const;

 private:
  std::string key_;
  std::string want_;
  std::string found_;
  Place place_;
};

using WallTime = std::chrono::system_clock::time_point;

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector_v = false;
template <class T>
inline constexpr bool is_vector_v<std::vector<T>> = true;
template <class T>
inline constexpr bool is_map_v = false;
template <class T>
inline constexpr bool is_map_v<std::map<std::string, T>> = true;

// Calls fn with each field descriptor of R, in the listed order.
template <Record R, class Fn>
constexpr void for_each_field(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, R::fields().list);
}

namespace record_detail {

// Where a value is read: "Record.key" with "[]" per list level names it in
// messages; the key and the innermost container name it in file messages.
struct Where {
  std::string path;
  std::string_view key;
  RecordMismatch::Place place = RecordMismatch::Place::kMember;

  Where item(RecordMismatch::Place in) const {
    return {in == RecordMismatch::Place::kListItem ? path + "[]" : path, key, in};
  }
};

[[noreturn]] void mismatch(const Value& v, const Where& where, const char* want);

void read_scalar(const Value& v, std::string& out, const Where& where);
void read_scalar(const Value& v, int64_t& out, const Where& where);
void read_scalar(const Value& v, double& out, const Where& where);
void read_scalar(const Value& v, bool& out, const Where& where);
void read_scalar(const Value& v, WallTime& out, const Where& where);
inline void read_scalar(const Value& v, Value& out, const Where&) { out = v; }

// Narrower integers read as 64-bit ones and must fit.
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, int64_t>)
void read_scalar(const Value& v, I& out, const Where& where) {
  int64_t wide = out;
  read_scalar(v, wide, where);
  if (!std::in_range<I>(wide)) mismatch(v, where, "integer");
  out = static_cast<I>(wide);
}

Json raw_json(const std::string& text);

// Kept out of line: nlohmann's templates are costly to compile in every
// record's instantiation.
const Value* member(const Value& j, std::string_view key);
void put(Json& j, std::string_view key, Json&& v);
void append(Json& a, Json&& v);
Json write_scalar(const std::string& v);
Json write_scalar(int64_t v);
Json write_scalar(double v);
Json write_scalar(bool v);
Json write_scalar(const Value& v);
Json write_scalar(WallTime v);

template <class M>
Json write_value(const M& m);

template <class M>
void read_value(const Value& v, M& out, const Where& where);

template <class R, class M>
bool is_empty(const Field<R, M>& f, const M& m) {
  if constexpr (is_optional_v<M>) {
    return !m;
  } else if constexpr (is_vector_v<M> || is_map_v<M> || std::is_same_v<M, std::string>) {
    return m.empty();
  } else if constexpr (std::is_same_v<M, Value>) {
    return f.object_only ? !m.is_object() || m.empty() : m.is_null();
  } else if constexpr (std::is_arithmetic_v<M>) {
    return m == M{};
  } else {
    return false;  // a nested record is always written
  }
}

template <class R, class M>
void read_field(const Field<R, M>& f, const Value& v, M& out, std::string_view record) {
  if (f.decode) {
    out = f.decode(util::to_json(v, false));
    return;
  }
  if constexpr (std::is_same_v<M, std::string>) {
    if (f.raw_text) {
      out = v.is_null() ? std::string() : util::to_json(v, false);
      return;
    }
  }
  const Where where{std::string(record) + "." + std::string(f.key), f.key};
  if constexpr (std::is_same_v<M, Value>) {
    if (f.object_only && !v.is_object() && !v.is_null()) mismatch(v, where, "object");
  }
  read_value(v, out, where);
}

}  // namespace record_detail

template <Record R>
Json write_record(const R& r) {
  Json j = Json::object();
  for_each_field<R>([&](const auto& f) {
    const auto& m = r.*(f.member);
    if ((f.omit_empty || f.null_empty) && record_detail::is_empty(f, m)) {
      if (f.null_empty) record_detail::put(j, f.key, Json(nullptr));
      return;
    }
    if constexpr (std::is_same_v<std::decay_t<decltype(m)>, std::string>) {
      if (f.raw_text) {
        record_detail::put(j, f.key, record_detail::raw_json(m));
        return;
      }
    }
    record_detail::put(j, f.key, record_detail::write_value(m));
  });
  return j;
}

// Reads the listed members of r from an object; null leaves r as it was.
template <Record R>
void read_record(const Value& j, R& r) {
  constexpr std::string_view name = R::fields().name;
  if (j.is_null()) return;
  if (!j.is_object()) record_detail::mismatch(j, {std::string(name), {}}, "object");
  for_each_field<R>([&](const auto& f) {
    if (const Value* v = record_detail::member(j, f.key)) record_detail::read_field(f, *v, r.*(f.member), name);
  });
}

// Reads as read_record does, but a member of the wrong type throws
// util::Error with RecordMismatch::file_message(): for the program's own
// files, whose values are never quoted.
template <Record R>
void read_file_record(const Value& j, R& r) {
  try {
    read_record(j, r);
  } catch (const RecordMismatch& e) {
    throw Error(e.file_message());
  }
}

namespace record_detail {

template <class M>
Json write_value(const M& m) {
  if constexpr (Record<M>) {
    return write_record(m);
  } else if constexpr (is_optional_v<M>) {
    return m ? write_value(*m) : Json(nullptr);
  } else if constexpr (is_vector_v<M>) {
    Json a = Json::array();
    for (const auto& e : m) append(a, write_value(e));
    return a;
  } else if constexpr (is_map_v<M>) {
    Json o = Json::object();
    for (const auto& [k, e] : m) put(o, k, write_value(e));
    return o;
  } else if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
    return write_scalar(static_cast<int64_t>(m));
  } else {
    return write_scalar(m);
  }
}

template <class M>
void read_value(const Value& v, M& out, const Where& where) {
  if constexpr (Record<M>) {
    if (v.is_null()) return;
    if (!v.is_object()) mismatch(v, where, "object");
    read_record(v, out);
  } else if constexpr (is_optional_v<M>) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    typename M::value_type item{};
    read_value(v, item, where);
    out = std::move(item);
  } else if constexpr (is_vector_v<M>) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_array()) mismatch(v, where, "list");
    M list;
    list.reserve(v.size());
    const Where list_item = where.item(RecordMismatch::Place::kListItem);
    for (const auto& e : v) {
      typename M::value_type item{};
      read_value(e, item, list_item);
      list.push_back(std::move(item));
    }
    out = std::move(list);
  } else if constexpr (is_map_v<M>) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_object()) mismatch(v, where, "object");
    M map;
    const Where map_value = where.item(RecordMismatch::Place::kMapValue);
    for (auto it = v.begin(); it != v.end(); ++it) read_value(it.value(), map[it.key()], map_value);
    out = std::move(map);
  } else {
    read_scalar(v, out, where);
  }
}

}  // namespace record_detail

// A member's JSON as a record writes it: for parts of a document built by
// hand (a list of records, an optional one).
template <class M>
Json record_json(const M& m) {
  return record_detail::write_value(m);
}

}  // namespace velmor::util
