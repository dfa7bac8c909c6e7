#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

// What one model accepts and costs, built from its registry rows (rows
// that agree in price, defaults and schema fold into one variant) or, for a
// model off the endpoint's list, from its model configuration.
namespace velmor::catalog {

// One accepted parameter.
struct Parameter {
  std::string name;
  std::string type;                          // the schema's type text
  bool required = false;
  std::vector<util::Value> enum_values;      // the allowed values
  std::optional<util::Value> default_value;  // never JSON null
  std::string range;                         // "1..10", ">=3", "<=4"
  std::string description;                   // its first line

  static constexpr auto fields() {
    using R = Parameter;
    using util::field;
    return util::record("Parameter", field("name", &R::name), field("type", &R::type).omit_when_empty(),
                        field("required", &R::required).omit_when_empty(),
                        field("enum", &R::enum_values).omit_when_empty(),
                        field("default", &R::default_value).omit_when_empty(),
                        field("range", &R::range).omit_when_empty(),
                        field("description", &R::description).omit_when_empty());
  }
};

// One group of capabilities that share price, defaults and schema.
struct Variant {
  std::vector<std::string> capabilities;  // written as null when empty
  std::vector<std::string> types;
  int64_t points = 0;
  double discount = 0;      // 1 (no discount) kept as 0
  int64_t list_points = 0;  // the undiscounted price when it differs from points
  util::Value default_params;             // upstream keys removed
  std::vector<Parameter> parameters;      // sorted by name; empty: none declared (written as null)
  std::vector<std::string> undeclared_defaults;
  util::Value request_schema;             // as received
  double base_price = 0;                  // model configuration only (provider currency)
  std::string pricing_formula;            // model configuration only

  // Capabilities and parameters are always there, null when empty; default
  // params and schema only when they are objects with members.
  static constexpr auto fields() {
    using R = Variant;
    using util::field;
    return util::record("Variant", field("capabilities", &R::capabilities).null_when_empty(),
                        field("types", &R::types).omit_when_empty(), field("points", &R::points),
                        field("discount", &R::discount).omit_when_empty(),
                        field("list_points", &R::list_points).omit_when_empty(),
                        field("default_params", &R::default_params).object().omit_when_empty(),
                        field("parameters", &R::parameters).null_when_empty(),
                        field("undeclared_defaults", &R::undeclared_defaults).omit_when_empty(),
                        field("request_schema", &R::request_schema).object().omit_when_empty(),
                        field("base_price", &R::base_price).omit_when_empty(),
                        field("pricing_formula", &R::pricing_formula).omit_when_empty());
  }
};

struct Detail {
  std::string model_id;
  std::string name;
  std::vector<std::string> types;
  std::vector<std::string> capabilities;
  std::string description;
  std::vector<Variant> variants;
  bool active = false;  // on the endpoint's list (built from its rows)

  static constexpr auto fields() {
    using R = Detail;
    using util::field;
    return util::record("Detail", field("model_id", &R::model_id), field("name", &R::name).omit_when_empty(),
                        field("types", &R::types).omit_when_empty(),
                        field("capabilities", &R::capabilities).omit_when_empty(),
                        field("description", &R::description).omit_when_empty(), field("variants", &R::variants),
                        field("active", &R::active));
  }
};

void to_json(util::Json& j, const Parameter& p);
void to_json(util::Json& j, const Variant& v);
void to_json(util::Json& j, const Detail& d);

// The detail of the rows whose model id is exactly `model_id` (trimmed);
// none when no row has it.
std::optional<Detail> describe(const std::vector<api::EndpointModel>& rows, std::string_view model_id);

// The inactive detail of a model configuration: one variant.
Detail detail_from_config(const api::ModelConfig& config);

// The key rows fold by: the compact JSON of the row price, list price,
// discount, default params and request schema (object keys sorted).
std::string variant_key(const api::EndpointModel& row);

// The map without the keys that say how the service reaches its provider
// ("server", "api_path", "endpoint", "base_url", "api_key", any case), at
// every depth. The input is not changed.
util::Value scrub_upstream(const util::Value& map);
// One value with upstream keys removed from every object inside it.
util::Value scrub_value(const util::Value& value);

// The default parameters the schema does not declare, sorted; empty when
// the variant declares no parameters at all.
std::vector<std::string> undeclared_defaults(const util::Value& defaults, const std::vector<Parameter>& params);

// The parameters of a JSON-Schema-like object, sorted by name.
std::vector<Parameter> parse_schema(const util::Value& schema);
// The parameters of a model configuration's flat request object: a list is
// the allowed values, anything else but null the default.
std::vector<Parameter> parse_request_object(const util::Value& request_object);

// "string", "string|null" (a list), or the combinator keyword in use.
std::string schema_type_of(const util::Value& property);
// The bounds of a property: "1..10", ">=3", "<=4", or "".
std::string render_range(const util::Value& property);
// The first of `keys` whose value is a number.
std::optional<double> number_of(const util::Value& property, std::initializer_list<const char*> keys);
// Four decimals at most, trailing zeros and point dropped: 5, 0.5, 0.1235.
std::string trim_num(double n);
// The text on one line, cut to 100 characters (code points) at a blank
// when one comes late enough, with "…" after a cut.
std::string first_line(std::string_view text);
// The value when it is a string, else "".
std::string as_string(const util::Value& value);

}  // namespace velmor::catalog
