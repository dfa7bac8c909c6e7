#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "errors/errors.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

// The endpoint's model registry as the command line sees it: registry rows
// (one per model and server capability) grouped into entries per model and
// generation type, with their list price or price range.
namespace velmor::catalog {

// One catalog entry: a model id under one generation type.
struct Model {
  std::string model_id;
  std::string name;                       // from the group's first row
  std::string type;                       // image, video, audio or text
  std::vector<std::string> capabilities;  // raw capability names, in row order
  std::string description;                // from the group's first row
  int64_t points = 0;                     // the lowest positive row price; 0 when none
  int64_t points_up_to = 0;               // the highest row price when it differs from points

  // Empty members are left out.
  static constexpr auto fields() {
    using R = Model;
    using util::field;
    return util::record("Model", field("model_id", &R::model_id), field("name", &R::name).omit_when_empty(),
                        field("type", &R::type), field("capabilities", &R::capabilities).omit_when_empty(),
                        field("description", &R::description).omit_when_empty(),
                        field("points", &R::points).omit_when_empty(),
                        field("points_up_to", &R::points_up_to).omit_when_empty());
  }
};

void to_json(util::Json& j, const Model& m);

// The generation type a server capability produces ("text-to-video" and
// "Text-To-Video " give "video"), or "" when it has none. The only place
// that maps capabilities to types.
std::string cli_type(std::string_view capability);

// What one row costs: its discounted points when above 0, else its list price.
int64_t row_points(const api::EndpointModel& row);

// The capabilities without a generation type (trimmed, lower-cased), each
// with the distinct model ids that carry it. Rows without a capability are
// not reported.
std::map<std::string, std::vector<std::string>> unmapped_capabilities(const std::vector<api::EndpointModel>& rows);

// One entry per (model id, generation type), in order of first appearance.
// Rows without a generation type are left out; "is_active" plays no part.
std::vector<Model> catalog(const std::vector<api::EndpointModel>& rows);

// The entries of one type (compared ignoring case), in their order; all of
// them for an empty type.
std::vector<Model> filter_by_type(const std::vector<Model>& models, std::string_view type);

// The error for a --type value that is not a generation type. A text
// capability ("llm", "chat", ...) gets a hint towards --type text.
errors::CLIError bad_type(std::string_view value);

}  // namespace velmor::catalog
