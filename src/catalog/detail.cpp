/*
 * Builds the detail of one model, either from registry rows or from a model configuration.
 * describe folds rows by variant_key: the first row with a key has its defaults and schema parsed
 * into a variant, and later rows with that key only add their capability and type. Both builders
 * run the default params through scrub_upstream before undeclared_defaults compares them with the
 * parsed parameters, so a removed key is never reported as undeclared. The schema helpers share no
 * state and treat absent or wrongly typed members as not given.
 */
#include "catalog/detail.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "catalog/catalog.hpp"
#include "util/strings.hpp"

namespace velmor::catalog {

namespace {

// Both limits count code points: first_line cuts after kLineChars, or at an earlier blank if more
// than kLineMinCut come before it.
constexpr size_t kLineChars = 100;
constexpr size_t kLineMinCut = 50;

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

void add_once(std::vector<std::string>& list, const std::string& s) {
  if (!contains(list, s)) list.push_back(s);
}

// The whole key has to match, ignoring case: "Base_URL" does, "endpoint_id" does not.
bool is_upstream_key(const std::string& key) {
  const std::string k = util::to_lower(key);
  return k == "server" || k == "api_path" || k == "endpoint" || k == "base_url" || k == "api_key";
}

bool non_empty_object(const util::Value& v) { return v.is_object() && !v.empty(); }

// The result points into obj, so it must not outlive it. Null stands for both a missing key and a
// value that is no object, which spares callers a type check first.
const util::Value* member(const util::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

void to_json(util::Json& j, const Parameter& p) { j = util::write_record(p); }
void to_json(util::Json& j, const Variant& v) { j = util::write_record(v); }
void to_json(util::Json& j, const Detail& d) { j = util::write_record(d); }

std::optional<Detail> describe(const std::vector<api::EndpointModel>& rows, std::string_view model_id) {
  const std::string id = util::trim(model_id);
  std::optional<Detail> detail;
  // Maps a variant key to an index into detail->variants rather than to a pointer, because
  // push_back may move the variants.
  std::unordered_map<std::string, size_t> groups;
  for (const auto& row : rows) {
    if (row.model_id != id) continue;
    // The first matching row supplies the name and description; differing texts in later rows are
    // ignored. If no row matches, the optional stays empty.
    if (!detail) {
      detail.emplace();
      detail->model_id = id;
      detail->name = row.name;
      detail->description = row.description;
      detail->active = true;
    }
    const std::string type = cli_type(row.model_type);
    if (!row.model_type.empty()) add_once(detail->capabilities, row.model_type);
    if (!type.empty()) add_once(detail->types, type);

    // The size is read before the new variant exists, so it is the index that variant will get,
    // and the push_back below has to happen in the same pass. Rows with keys A, B, A get the
    // indexes 0, 1, 0.
    auto [it, added] = groups.try_emplace(variant_key(row), detail->variants.size());
    if (added) {
      Variant v;
      v.points = row_points(row);
      v.list_points = row.pricing;
      v.discount = row.discount;
      v.default_params = scrub_upstream(row.default_params);
      v.parameters = parse_schema(row.request_schema);
      v.request_schema = row.request_schema;
      v.undeclared_defaults = undeclared_defaults(v.default_params, v.parameters);
      // Zero means nothing worth showing, and the record leaves it out. With a list price of 100
      // and points of 100 it becomes 0; with points of 80 it stays 100, which is what makes
      // render_detail print the discount.
      if (v.list_points == v.points) v.list_points = 0;
      if (v.discount == 1.0) v.discount = 0;
      detail->variants.push_back(std::move(v));
    }
    Variant& v = detail->variants[it->second];
    add_once(v.capabilities, row.model_type);
    if (!type.empty()) add_once(v.types, type);
  }
  return detail;
}

// Points stay 0 here, so render_detail falls through to the base price.
Detail detail_from_config(const api::ModelConfig& config) {
  Variant v;
  v.default_params = scrub_upstream(config.default_params);
  v.parameters = parse_request_object(config.request_object);
  v.undeclared_defaults = undeclared_defaults(v.default_params, v.parameters);
  if (config.pricing) {
    v.base_price = config.pricing->base_price;
    v.pricing_formula = config.pricing->formula;
  }
  Detail d;
  d.model_id = config.model_id;
  d.name = config.name;
  d.description = config.description;
  d.variants.push_back(std::move(v));
  d.active = false;
  if (!config.type.empty()) {
    d.capabilities = {config.type};
    const std::string type = cli_type(config.type);
    if (!type.empty()) d.types = {type};
  }
  return d;
}

// The fixed order in the array keeps equal numbers apart: a price of 5 with a list price of 8
// differs from 8 with 5. Defaults go in as received, before scrubbing.
std::string variant_key(const api::EndpointModel& row) {
  util::Value key = util::Value::array();
  key.push_back(row_points(row));
  key.push_back(row.pricing);
  key.push_back(row.discount);
  key.push_back(row.default_params);
  key.push_back(row.request_schema);
  return util::to_json(key, false);
}

// Recurses through scrub_value, and an upstream key takes its whole subtree with it. {"a":
// {"api_key": "x", "n": 1}} becomes {"a": {"n": 1}}.
util::Value scrub_upstream(const util::Value& map) {
  if (!non_empty_object(map)) return map;
  util::Value out = util::Value::object();
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!is_upstream_key(it.key())) out[it.key()] = scrub_value(it.value());
  }
  return out;
}

util::Value scrub_value(const util::Value& value) {
  if (value.is_array()) {
    util::Value out = util::Value::array();
    for (const auto& e : value) out.push_back(scrub_value(e));
    return out;
  }
  if (value.is_object()) return scrub_upstream(value);
  return value;
}

// Names are compared exactly, including case. Without declared parameters there is nothing to
// compare against, so the result is empty rather than a list of every default.
std::vector<std::string> undeclared_defaults(const util::Value& defaults, const std::vector<Parameter>& params) {
  std::vector<std::string> out;
  if (!non_empty_object(defaults) || params.empty()) return out;
  for (auto it = defaults.begin(); it != defaults.end(); ++it) {
    const bool declared =
        std::any_of(params.begin(), params.end(), [&](const Parameter& p) { return p.name == it.key(); });
    if (!declared) out.push_back(it.key());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each property gives one parameter. One whose schema is not an object still appears, with just
// its name and required flag; a name found only under "required" adds none.
std::vector<Parameter> parse_schema(const util::Value& schema) {
  std::vector<Parameter> params;
  const util::Value* props = member(schema, "properties");
  if (!props || !non_empty_object(*props)) return params;
  std::vector<std::string> required;
  if (const util::Value* req = member(schema, "required"); req && req->is_array()) {
    for (const auto& r : *req) {
      if (r.is_string()) required.push_back(r.get<std::string>());
    }
  }
  for (auto it = props->begin(); it != props->end(); ++it) {
    Parameter p;
    p.name = it.key();
    p.required = contains(required, p.name);
    const util::Value& prop = it.value();
    if (prop.is_object()) {
      p.type = schema_type_of(prop);
      if (const util::Value* d = member(prop, "description")) p.description = first_line(as_string(*d));
      // A null default counts as no default, which keeps default_value free of JSON null.
      if (const util::Value* d = member(prop, "default"); d && !d->is_null()) p.default_value = *d;
      if (const util::Value* e = member(prop, "enum"); e && e->is_array()) {
        p.enum_values.assign(e->begin(), e->end());
      }
      p.range = render_range(prop);
    }
    params.push_back(std::move(p));
  }
  return params;
}

// {"ratio": ["1:1", "16:9"], "n": 1, "seed": null} gives ratio two allowed values, n the default
// 1, and seed just its name. Type, required and range stay unset, since this form does not carry
// them.
std::vector<Parameter> parse_request_object(const util::Value& request_object) {
  std::vector<Parameter> params;
  if (!non_empty_object(request_object)) return params;
  for (auto it = request_object.begin(); it != request_object.end(); ++it) {
    Parameter p;
    p.name = it.key();
    const util::Value& v = it.value();
    if (v.is_array()) {
      p.enum_values.assign(v.begin(), v.end());
    } else if (!v.is_null()) {
      p.default_value = v;
    }
    params.push_back(std::move(p));
  }
  return params;
}

std::string schema_type_of(const util::Value& property) {
  if (const util::Value* t = member(property, "type")) {
    if (t->is_array()) {
      std::vector<std::string> names;
      for (const auto& e : *t) {
        if (e.is_string()) names.push_back(e.get<std::string>());
      }
      return util::join(names, "|");
    }
    if (t->is_string()) return t->get<std::string>();
  }
  // Reached when "type" is missing or is neither a string nor a list. If several combinators are
  // present, the first in this order is reported.
  for (const char* keyword : {"oneOf", "anyOf", "allOf"}) {
    if (member(property, keyword)) return keyword;
  }
  return "";
}

std::string render_range(const util::Value& property) {
  auto lo = number_of(property, {"minimum", "exclusiveMinimum", "minLength", "minItems"});
  auto hi = number_of(property, {"maximum", "exclusiveMaximum", "maxLength", "maxItems"});
  if (lo && hi) return trim_num(*lo) + ".." + trim_num(*hi);
  if (lo) return ">=" + trim_num(*lo);
  if (hi) return "<=" + trim_num(*hi);
  return "";
}

// A value of another type, such as a boolean, is passed over and the next key is tried, so the
// order of keys sets their precedence.
std::optional<double> number_of(const util::Value& property, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (const util::Value* v = member(property, key); v && v->is_number()) return v->get<double>();
  }
  return std::nullopt;
}

std::string trim_num(double n) {
  std::string s = util::format("%.4f", n);
  // The format always writes a decimal point, so stripping zeros stops there at the latest and
  // whole numbers keep theirs: 100 goes from "100.0000" to "100." and then "100".
  s.erase(s.find_last_not_of('0') + 1);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Line feeds become blanks, so a text of several lines is joined rather than ended at its first
// line.
std::string first_line(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\n', ' ');
  s = util::trim(s);
  // end is a byte offset while chars counts code points, so a cut never splits a multi-byte
  // character.
  size_t end = 0, chars = 0;
  size_t blank = std::string::npos, before_blank = 0;
  while (end < s.size() && chars < kLineChars) {
    if (s[end] == ' ') {
      blank = end;
      before_blank = chars;
    }
    char32_t cp = 0;
    // Advancing by at least one byte keeps the loop moving even if the decoder reports a length of
    // 0.
    end += std::max<size_t>(1, util::utf8_decode(s, end, cp));
    ++chars;
  }
  // The whole text fitted, so exactly 100 characters come back without an ellipsis.
  if (end >= s.size()) return s;
  std::string cut = s.substr(0, end);
  // A last blank after 80 characters cuts there; one after 30 would lose too much, so the text is
  // cut at 100 within the word.
  if (blank != std::string::npos && blank > 0 && before_blank > kLineMinCut) cut.resize(blank);
  return util::trim(cut) + "\xE2\x80\xA6";
}

std::string as_string(const util::Value& value) { return value.is_string() ? value.get<std::string>() : ""; }

}  // namespace velmor::catalog
