/*
 * Writes and reads name=value pairs joined by "&". Both encoders go through one helper that
 * escapes each part before joining, so a "&" or "=" inside a value cannot pass for a separator.
 */
#include "util/form.hpp"

#include "util/url.hpp"

namespace velmor::util {

namespace {

void append_pair(std::string& out, const std::string& name, const std::string& value) {
  // Empty output means this is the first pair, which takes no separator.
  if (!out.empty()) out += '&';
  out += query_escape(name);
  out += '=';
  out += query_escape(value);
}

}  // namespace

std::string query_escape(std::string_view s) { return percent_escape(s, is_unreserved, Plus::kSpace); }

std::string form_encode(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const auto& v : list) append_pair(out, name, v);
  }
  return out;
}

std::string form_encode(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [name, v] : values) append_pair(out, name, v);
  return out;
}

std::map<std::string, std::string> query_first_values(std::string_view query) {
  std::map<std::string, std::string> values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Skips the gaps left by a leading or doubled "&".
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name = unescape(pair.substr(0, eq), Plus::kSpace);
    std::string value = eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1), Plus::kSpace);
    // try_emplace leaves an existing entry alone, so "a=1&a=2" yields 1 for "a".
    values.try_emplace(std::move(name), std::move(value));
  }
  return values;
}

}  // namespace velmor::util
