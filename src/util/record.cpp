#include "util/record.hpp"

#include <limits>

#include "util/error.hpp"
#include "util/strings.hpp"

namespace velmor::util::record_detail {

namespace {

const char* kind_of(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      return "object";
    case Value::value_t::array:
      return "array";
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::null:
      return "null";
    default:
      return "number";
  }
}

}  // namespace

void mismatch(const Value& v, const std::string& where, const char* want) {
  std::string got = kind_of(v);
  if (v.is_number()) got = "number " + v.dump();
  throw Error(format("json: cannot unmarshal %s into %s of type %s", got, where, want));
}

// Each read leaves `out` unchanged for JSON null, as a missing key does.

void read_scalar(const Value& v, std::string& out, const std::string& where) {
  if (v.is_null()) return;
  if (!v.is_string()) mismatch(v, where, "string");
  out = v.get_ref<const std::string&>();
}

void read_scalar(const Value& v, int64_t& out, const std::string& where) {
  if (v.is_null()) return;
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) mismatch(v, where, "integer");
    out = static_cast<int64_t>(v.get<uint64_t>());
    return;
  }
  if (!v.is_number_integer()) mismatch(v, where, "integer");
  out = v.get<int64_t>();
}

void read_scalar(const Value& v, double& out, const std::string& where) {
  if (v.is_null()) return;
  if (!v.is_number()) mismatch(v, where, "number");
  out = v.get<double>();
}

void read_scalar(const Value& v, bool& out, const std::string& where) {
  if (v.is_null()) return;
  if (!v.is_boolean()) mismatch(v, where, "bool");
  out = v.get<bool>();
}

const Value* member(const Value& j, std::string_view key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

void put(Json& j, std::string_view key, Json&& v) { j[std::string(key)] = std::move(v); }
void append(Json& a, Json&& v) { a.push_back(std::move(v)); }
Json write_scalar(const std::string& v) { return Json(v); }
Json write_scalar(int64_t v) { return Json(v); }
Json write_scalar(double v) { return Json(v); }
Json write_scalar(bool v) { return Json(v); }
Json write_scalar(const Value& v) { return Json(v); }

Json raw_json(const std::string& text) {
  if (text.empty()) return nullptr;
  // Parsed as an ordered object, so the members keep the order of the text.
  auto j = Json::parse(text, nullptr, false);
  return j.is_discarded() ? Json(nullptr) : j;
}

}  // namespace velmor::util::record_detail
