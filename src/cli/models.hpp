#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "catalog/detail.hpp"
#include "util/json.hpp"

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

// The text forms of the two commands.
std::string render_models(const std::vector<catalog::Model>& models);
std::string points_column(const catalog::Model& m);
std::string render_detail(const catalog::Detail& d);
std::string param_summary(const catalog::Parameter& p);
// "title:" and one line per key (sorted), undeclared ones marked; nothing
// for an empty map.
void write_param_map(std::string& out, const std::string& title, const util::Value& map,
                     const std::vector<std::string>& undeclared);
// The media parameters a text capability's schema declares (a schema meant
// for image or video generation), in parameter order.
std::vector<std::string> misdeclared_media_params(const catalog::Variant& v);
std::string plural(size_t n, const std::string& one, const std::string& many);

}  // namespace velmor::cli
