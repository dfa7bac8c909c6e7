#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::emulator {

using Json = nlohmann::json;

// One capability of a model: one row of the endpoint's registry.
struct Capability {
  std::string model_type;
  int64_t pricing = 0;
  double discount = 1.0;
  int64_t discounted_points = 0;
  Json request_schema = Json::object();
  Json default_params = Json::object();
};

struct Model {
  std::string model_id;
  std::string name;
  std::string description;
  std::string category;
  bool active = true;    // on the endpoint's list; inactive ones only answer ModelConfig
  bool refused = false;  // refused to ordinary accounts
  std::vector<Capability> capabilities;
  Json config = Json::object();  // ModelConfig fields that are not derived from the rows
};

// The price of one item of a generation request.
struct Price {
  const Model* model = nullptr;
  const Capability* capability = nullptr;
  std::string cli_type;  // image, video, audio or text
  int64_t required_points = 0;
  double discount = 1.0;
  int64_t discounted_points = 0;
  int64_t per_item() const { return discounted_points > 0 ? discounted_points : required_points; }
};

class Registry {
 public:
  Registry();

  const Model* find(std::string_view model_id) const;
  Json endpoint_models() const;  // EndpointModelList of the active models
  std::optional<Json> model_config(std::string_view model_id) const;
  // Validates a GenerationRequest against the model and prices one item;
  // throws ApiError for unknown or refused models and invalid requests.
  Price price(const Json& request) const;

 private:
  std::vector<Model> models_;
};

// The generation type a server capability produces, or "" when none.
std::string cli_type_of(std::string_view capability);

// Field readers for request bodies: absent or null reads as empty, a value of
// the wrong type is an invalid request (ApiError 40001).
std::string string_field(const Json& body, const char* key);
int64_t int_field(const Json& body, const char* key);
std::vector<std::string> string_list_field(const Json& body, const char* key);
// A number, or a string holding one (parameters arrive as the user typed them).
std::optional<double> loose_number(const Json& value);

}  // namespace velmor::emulator
