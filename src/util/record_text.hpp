#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/json.hpp"
#include "util/record.hpp"

// JSON text appended straight to a string, for documents too long to build
// as a tree first: the bytes are those of to_json on the tree, at any depth
// of a larger indented document.
namespace velmor::util {

// Appends the value as to_json writes it, where it stands `depth` levels
// deep: its nested lines are indented from that level on.
void append_json(std::string& out, const Json& v, bool indent, int depth);
void append_json(std::string& out, const Value& v, bool indent, int depth);

// Appends the record as to_json(write_record(r), indent) writes it, without
// building the tree.
template <Record R>
void append_record_json(std::string& out, const R& r, bool indent = false, int depth = 0);

namespace record_detail {

// Each form as write_value makes it; keep the two alike.
void newline(std::string& out, bool indent, int depth);
void append_key(std::string& out, std::string_view key, bool indent);
void append_scalar(std::string& out, const std::string& v);
void append_scalar(std::string& out, int64_t v);
void append_scalar(std::string& out, double v);
void append_scalar(std::string& out, bool v);
void append_scalar(std::string& out, WallTime v);
void append_raw(std::string& out, const std::string& text, bool indent, int depth);

template <class M>
void append_value(std::string& out, const M& m, bool indent, int depth) {
  if constexpr (Record<M>) {
    append_record_json(out, m, indent, depth);
  } else if constexpr (is_optional_v<M>) {
    if (m) {
      append_value(out, *m, indent, depth);
    } else {
      out += "null";
    }
  } else if constexpr (is_vector_v<M>) {
    if (m.empty()) {
      out += "[]";
      return;
    }
    char sep = '[';
    for (const auto& e : m) {
      out += sep;
      sep = ',';
      newline(out, indent, depth + 1);
      append_value(out, e, indent, depth + 1);
    }
    newline(out, indent, depth);
    out += ']';
  } else if constexpr (is_map_v<M>) {
    if (m.empty()) {
      out += "{}";
      return;
    }
    char sep = '{';
    for (const auto& [k, e] : m) {
      out += sep;
      sep = ',';
      newline(out, indent, depth + 1);
      append_key(out, k, indent);
      append_value(out, e, indent, depth + 1);
    }
    newline(out, indent, depth);
    out += '}';
  } else if constexpr (std::is_same_v<M, Value>) {
    append_json(out, m, indent, depth);
  } else if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
    append_scalar(out, static_cast<int64_t>(m));
  } else {
    append_scalar(out, m);
  }
}

}  // namespace record_detail

template <Record R>
void append_record_json(std::string& out, const R& r, bool indent, int depth) {
  char sep = '{';
  for_each_field<R>([&](const auto& f) {
    const auto& m = r.*(f.member);
    const bool empty = (f.omit_empty || f.null_empty) && record_detail::is_empty(f, m);
    if (empty && !f.null_empty) return;
    out += sep;
    sep = ',';
    record_detail::newline(out, indent, depth + 1);
    record_detail::append_key(out, f.key, indent);
    if (empty) {
      out += "null";
      return;
    }
    if constexpr (std::is_same_v<std::decay_t<decltype(m)>, std::string>) {
      if (f.raw_text) {
        record_detail::append_raw(out, m, indent, depth + 1);
        return;
      }
    }
    record_detail::append_value(out, m, indent, depth + 1);
  });
  if (sep == '{') {
    out += "{}";
    return;
  }
  record_detail::newline(out, indent, depth);
  out += '}';
}

}  // namespace velmor::util
