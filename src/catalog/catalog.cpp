/*
 * Folds the registry's rows into a list of models with one entry per pair of model id and CLI
 * type. cli_type decides the type of each row; catalog drops the rows it cannot place, and
 * unmapped_capabilities reports those that name a capability. row_points supplies the price that
 * catalog widens into a range. The functions work on their arguments alone, and bad_type returns
 * its error rather than throwing it.
 */
#include "catalog/catalog.hpp"

#include <algorithm>
#include <utility>

#include "util/strings.hpp"

namespace velmor::catalog {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

void to_json(util::Json& j, const Model& m) { j = util::write_record(m); }

// Whole names are tried before endings: "text-to-video" gives "video", while a bare "video"
// matches nothing. An empty result means no type, and callers test for it.
std::string cli_type(std::string_view capability) {
  const std::string c = util::to_lower(util::trim(capability));
  if (c == "llm" || c == "image-to-text" || c == "video-to-text") return "text";
  if (c == "video-extend" || c == "motion-control") return "video";
  if (c == "video-dubbing" || c == "digital-human") return "audio";
  if (util::ends_with(c, "-to-video")) return "video";
  if (util::ends_with(c, "-to-image")) return "image";
  if (util::ends_with(c, "-to-audio")) return "audio";
  return "";
}

int64_t row_points(const api::EndpointModel& row) {
  return row.discounted_points > 0 ? row.discounted_points : row.pricing;
}

std::map<std::string, std::vector<std::string>> unmapped_capabilities(const std::vector<api::EndpointModel>& rows) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& row : rows) {
    const std::string cap = util::to_lower(util::trim(row.model_type));
    if (cap.empty() || !cli_type(cap).empty()) continue;
    auto& ids = out[cap];
    if (!contains(ids, row.model_id)) ids.push_back(row.model_id);
  }
  return out;
}

std::vector<Model> catalog(const std::vector<api::EndpointModel>& rows) {
  std::vector<Model> models;
  std::map<std::pair<std::string, std::string>, size_t> index;
  for (const auto& row : rows) {
    std::string type = cli_type(row.model_type);
    if (type.empty()) continue;
    // The map holds positions, not pointers, since push_back may move the models. A new pair gets
    // the current size, the slot the push then fills; a known pair keeps its first row's name and
    // description.
    auto [it, added] = index.try_emplace({row.model_id, type}, models.size());
    if (added) models.push_back(Model{row.model_id, row.name, type, {}, row.description, 0, 0});
    Model& m = models[it->second];
    if (!row.model_type.empty() && !contains(m.capabilities, row.model_type)) m.capabilities.push_back(row.model_type);
    const int64_t price = row_points(row);
    // Zero means no price seen yet, so unpriced rows never become the minimum. Prices 30, 0, 10
    // and 50 leave points at 10 and points_up_to at 50.
    if (price > 0 && (m.points == 0 || m.points > price)) m.points = price;
    if (m.points_up_to < price) m.points_up_to = price;
  }
  for (auto& m : models) {
    // One price is no range: two rows at 20 end with points 20 and points_up_to 0.
    if (m.points_up_to == m.points) m.points_up_to = 0;
  }
  return models;
}

std::vector<Model> filter_by_type(const std::vector<Model>& models, std::string_view type) {
  // An empty type means no filter; an unknown one gives an empty list, not an error.
  if (type.empty()) return models;
  const std::string want = util::to_lower(type);
  std::vector<Model> out;
  for (const auto& m : models) {
    if (util::to_lower(m.type) == want) out.push_back(m);
  }
  return out;
}

errors::CLIError bad_type(std::string_view value) {
  const std::string v = util::to_lower(util::trim(value));
  if (v == "llm" || v == "chat" || v == "image-to-text" || v == "video-to-text") {
    return errors::invalid_argument(
        util::quote(value) + " is a server capability, not a CLI type",
        "use `--type text`: it covers llm, image-to-text and video-to-text. "
        "`velmor models --type text` shows which model reads a reference and which does not");
  }
  return errors::invalid_argument("unknown --type " + util::quote(value),
                                  "use one of: " + util::join(api::request_types(), ", "));
}

}  // namespace velmor::catalog
