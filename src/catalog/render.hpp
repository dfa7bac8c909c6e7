#pragma once

#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "catalog/detail.hpp"
#include "output/output.hpp"

// The catalog's two documents as the commands emit them: the model list and
// one model's detail, each in JSON and as text.
namespace velmor::catalog {

// The list: {"models": [...], "total": n} or the table; bare text.
output::Document models_document(const std::vector<Model>& models);
// One model: its detail's members or its text; bare text.
output::Document detail_document(const Detail& detail);

// The text forms, each line ending in a line feed.
std::string render_models(const std::vector<Model>& models);
// "4-80" for a range, "7", or "-" when the registry names no price.
std::string points_column(const Model& m);
std::string render_detail(const Detail& d);
// One parameter's line after its name: type, required, values, range,
// default and description.
std::string param_summary(const Parameter& p);
// The media parameters a text capability's schema declares (a schema meant
// for image or video generation), in parameter order.
std::vector<std::string> misdeclared_media_params(const Variant& v);

}  // namespace velmor::catalog
