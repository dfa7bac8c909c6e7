#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "catalog/detail.hpp"

namespace velmor::cli {

class App;

struct ModelsOptions {
  std::string type;
  bool type_given = false;
  bool refresh = false;
};

struct ModelsShowOptions {
  std::string model_id;
  bool refresh = false;
};

void add_models(CLI::App& parent, App& app);
void run_models(App& app, const ModelsOptions& opts);
void run_models_show(App& app, const ModelsShowOptions& opts);

// A model off the endpoint's list, from its model configuration; "not_found"
// (exit 2) when the registry does not know it either.
catalog::Detail model_detail_from_config(App& app, const std::string& model_id);

}  // namespace velmor::cli
