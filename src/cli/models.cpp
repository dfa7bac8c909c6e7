#include "cli/models.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>

#include "cli/app.hpp"
#include "errors/errors.hpp"
#include "transport/errors.hpp"
#include "util/strings.hpp"

namespace velmor::cli {

namespace {

const char* kModelsLong = R"txt(List the model catalog for this endpoint.

The list comes from the endpoint's own model registry — the same one the web
canvas reads — so it holds what this deployment actually has switched on. It is
still a directory, not an entitlement check: an entry here does not guarantee the
model is usable by this account. Two failures show up only when a model is priced
or submitted:

  40401  the model is not registered in this environment  -> pick another model
  40301  the server refused it for this account           -> pick another, or ask
                                                             the operator whether
                                                             it is enabled here

A model can also be absent from this list and still work with -m: the registry
keeps rows that are switched off for the endpoint but remain priceable. Use
`velmor models show <model_id>` to see one of those, and --dry-run to
confirm it prices.

POINTS is the registry's list price, not a quote. It is the cheapest of the
model's capabilities, and a range means they are priced apart in the registry.

A range is a warning, not a menu. Measured on dev: wan2.7-image is registered at
4 points as text-to-image and 80 as image-to-image, and the server quotes 80 for
both — it prices whichever row it happens to read, not the one matching your
request. So a range means "this model's price is not predictable from here".
`gen --dry-run` prices the exact request and is the only authoritative answer.

The list is cached for 24 hours per endpoint; --refresh-models forces a re-fetch.)txt";

const char* kShowLong = R"txt(Show one model's accepted parameters, the server's default parameters, and what
it costs.

The default parameters shown here are the server's own. The CLI does not keep a
parameter table of its own: any parameter you do not pass is filled in by the
server, so what you see here is what will actually be used.

A model_id can hold several capabilities (text-to-video, image-to-video, …).
They are printed as one block each wherever they differ in price, defaults or
accepted parameters, and folded together when they agree.

"parameters: (not declared for this capability)" means the registry has no
schema for it — the value domain is unknown, not empty. Parameters are still
passed through as given.

A model that is not on this endpoint's active list is looked up in the registry
directly, and is reported as such: it can be used with -m but will not appear in
`velmor models`, and the registry quotes it in provider currency rather
than points, so use `gen --dry-run` for the real price.)txt";

const char* kRefreshHelp = "ignore the cached catalog and re-fetch";

const char* kPointsNote =
    "POINTS is the registry's list price. A range means the model's capabilities disagree and the server picks one "
    "of them, not the one matching your request \xE2\x80\x94 `gen --dry-run` is the only authoritative quote.";

const char* kNoGuarantee =
    "A listed parameter is not a guarantee it takes effect: the server can accept and ignore one, with no warning and "
    "no refund. Check the produced file.";

const char* kMisdeclaredNotice =
    "parameters: not shown. The registry declares an image/video generation schema for this text capability (%s), "
    "which cannot apply to a text result \xE2\x80\x94 listing it would read as usable. Measured on dev: the model "
    "takes a prompt plus reference material (--image / --video) and answers with text. Tracked as defect C in the "
    "generation-params ticket; this notice disappears on its own once the registry row is corrected.";

const std::vector<std::string>& media_param_names() {
  static const std::vector<std::string> kNames = {"aspect_ratio", "ratio",          "output_format", "resolution",
                                                  "duration",     "generate_audio", "watermark"};
  return kNames;
}

size_t code_points(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t cp = 0;
    i += std::max<size_t>(1, util::utf8_decode(s, i, cp));
  }
  return n;
}

// Field widths count characters, not bytes.
std::string pad_right(const std::string& s, size_t width) {
  const size_t n = code_points(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

std::string pad_left(const std::string& s, size_t width) {
  const size_t n = code_points(s);
  return n >= width ? s : std::string(width - n, ' ') + s;
}

std::string table_line(const std::string& type, const std::string& id, const std::string& points,
                       const std::string& caps) {
  return pad_right(type, 6) + " " + pad_right(id, 46) + " " + pad_left(points, 8) + "  " + caps + "\n";
}

// A command's own JSON document: its members and the schema tag, keys sorted.
util::Json sorted_document(const util::Json& members) {
  std::map<std::string, util::Json> keys;
  for (auto it = members.begin(); it != members.end(); ++it) keys[it.key()] = it.value();
  keys["schema_version"] = output::kSchemaVersion;
  keys["status"] = "succeeded";
  util::Json doc = util::Json::object();
  for (auto& [k, v] : keys) doc[k] = std::move(v);
  return doc;
}

// Text ends in a line feed; the channel adds one of its own.
void emit_text(App& app, std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  app.out().emit_line(text);
}

}  // namespace

void add_models(CLI::App& parent, App& app) {
  auto opts = std::make_shared<ModelsOptions>();
  Command& models = app.commands().add(parent, "models", "List the available generation models", kModelsLong,
                                       ArgsRule::none());
  CLI::Option* type = add_string_flag(*models.cli, "--type", opts->type, "filter by generation type: image|video|audio|text");
  add_bool_flag(*models.cli, "--refresh-models", opts->refresh, kRefreshHelp);
  models.run = [&app, opts, type](const std::vector<std::string>&) {
    opts->type_given = type->count() > 0;
    run_models(app, *opts);
  };

  auto show_opts = std::make_shared<ModelsShowOptions>();
  Command& show = app.commands().add(*models.cli, "show <model_id>",
                                     "Show a model's accepted parameters, server defaults and price", kShowLong,
                                     ArgsRule::exact(1));
  add_bool_flag(*show.cli, "--refresh-models", show_opts->refresh, kRefreshHelp);
  show.run = [&app, show_opts, opts](const std::vector<std::string>& args) {
    show_opts->model_id = args.at(0);
    // Also honoured when typed before "show".
    show_opts->refresh = show_opts->refresh || opts->refresh;
    run_models_show(app, *show_opts);
  };
}

void run_models(App& app, const ModelsOptions& opts) {
  if (opts.type_given && !api::is_request_type(opts.type)) throw catalog::bad_type(opts.type);
  const std::vector<api::EndpointModel> rows = app.catalog_rows(opts.refresh);
  for (const auto& [capability, ids] : catalog::unmapped_capabilities(rows)) {
    app.out().warn(util::format("not listed: %d model(s) with the unrecognized capability %s (%s) \xE2\x80\x94 use "
                                "them with -m, or report the capability",
                                static_cast<int>(ids.size()), util::quote(capability), util::join(ids, ", ")));
  }
  std::vector<catalog::Model> models = catalog::filter_by_type(catalog::catalog(rows), opts.type);
  std::stable_sort(models.begin(), models.end(),
                   [](const catalog::Model& a, const catalog::Model& b) { return a.type < b.type; });

  if (app.out().json()) {
    util::Json list = util::Json::array();
    for (const auto& m : models) list.push_back(util::Json(m));
    util::Json members = util::Json::object();
    members["models"] = std::move(list);
    members["total"] = models.size();
    app.out().emit_json(sorted_document(members));
    return;
  }
  emit_text(app, render_models(models));
}

void run_models_show(App& app, const ModelsShowOptions& opts) {
  std::optional<catalog::Detail> detail;
  std::exception_ptr catalog_error;
  try {
    detail = catalog::describe(app.catalog_rows(opts.refresh), opts.model_id);
  } catch (const std::exception&) {
    catalog_error = std::current_exception();
  }
  if (!detail) {
    try {
      detail = model_detail_from_config(app, opts.model_id);
    } catch (const std::exception&) {
      if (catalog_error) std::rethrow_exception(catalog_error);
      throw;
    }
  }
  if (app.out().json()) {
    app.out().emit_json(sorted_document(util::Json(*detail)));
    return;
  }
  emit_text(app, render_detail(*detail));
}

catalog::Detail model_detail_from_config(App& app, const std::string& model_id) {
  api::Client& client = app.client();
  api::ModelConfig config;
  try {
    config = client.model_config(app.ctx(), model_id);
  } catch (const std::exception& e) {
    const auto* api_error = util::find_in_chain<transport::APIError>(e);
    if (!api_error || api_error->code() != 40401) std::rethrow_exception(transport::to_cli_error(std::current_exception()));
  }
  if (!config.model_id.empty()) return catalog::detail_from_config(config);
  throw errors::not_found(model_id + " is not in this endpoint's model registry",
                          "run `velmor models` to list what this endpoint offers");
}

std::string render_models(const std::vector<catalog::Model>& models) {
  std::string out = table_line("TYPE", "MODEL_ID", "POINTS", "CAPABILITIES");
  for (const auto& m : models) out += table_line(m.type, m.model_id, points_column(m), util::join(m.capabilities, ","));
  out += util::format("%d model(s)\n", static_cast<int>(models.size()));
  out += std::string(kPointsNote) + "\n";
  return out;
}

std::string points_column(const catalog::Model& m) {
  if (m.points == 0 && m.points_up_to == 0) return "-";
  if (m.points < m.points_up_to) {
    return util::format("%lld-%lld", static_cast<long long>(m.points), static_cast<long long>(m.points_up_to));
  }
  return std::to_string(m.points);
}

std::string render_detail(const catalog::Detail& d) {
  std::string out = "model_id: " + d.model_id + "\n";
  if (!d.name.empty()) out += "name: " + d.name + "\n";
  if (!d.capabilities.empty()) out += "capabilities: " + util::join(d.capabilities, ", ") + "\n";
  if (!d.types.empty()) out += "gen --type: " + util::join(d.types, ", ") + "\n";
  if (!d.description.empty()) out += "description: " + d.description + "\n";
  if (!d.active) out += "active: no (not on this endpoint's list; usable with -m, confirm with --dry-run)\n";
  for (const auto& v : d.variants) {
    out += "\n";
    if (d.variants.size() > 1) out += "[" + util::join(v.capabilities, ", ") + "]\n";
    if (v.points > 0 && v.list_points > 0) {
      out += util::format("points: %lld (list %lld, discount ", static_cast<long long>(v.points),
                          static_cast<long long>(v.list_points)) +
             util::float_text(v.discount) + ")\n";
    } else if (v.points > 0) {
      out += "points: " + std::to_string(v.points) + "\n";
    } else if (v.base_price > 0) {
      out += "base_price: " + util::float_text(v.base_price) + "\n";
    }
    if (!v.pricing_formula.empty()) out += "pricing_formula: " + v.pricing_formula + "\n";
    write_param_map(out, "default_params (server-side defaults)", v.default_params, v.undeclared_defaults);
    if (v.parameters.empty()) {
      out += "parameters: (not declared for this capability)\n";
    } else if (auto media = misdeclared_media_params(v); !media.empty()) {
      out += util::format(kMisdeclaredNotice, util::join(media, ", ")) + "\n";
    } else {
      out += "parameters (accepted):\n";
      for (const auto& p : v.parameters) out += "  " + pad_right(p.name, 22) + " " + param_summary(p) + "\n";
      const size_t n = v.undeclared_defaults.size();
      if (n > 0) {
        out += "  (" + util::join(v.undeclared_defaults, ", ") + " above " + plural(n, "is", "are") +
               " sent by the server but absent from the schema \xE2\x80\x94 whether you can set " +
               plural(n, "it", "them") + " is undeclared)\n";
      }
    }
  }
  out += "\n" + std::string(kNoGuarantee) + "\n";
  return out;
}

std::string param_summary(const catalog::Parameter& p) {
  std::vector<std::string> parts;
  if (!p.type.empty()) parts.push_back(p.type);
  if (p.required) parts.push_back("required");
  if (!p.enum_values.empty()) {
    std::vector<std::string> values;
    for (const auto& v : p.enum_values) values.push_back(util::value_text(v));
    parts.push_back("one of [" + util::join(values, ", ") + "]");
  }
  if (!p.range.empty()) parts.push_back(p.range);
  if (p.default_value) parts.push_back("default " + util::value_text(*p.default_value));
  if (!p.description.empty()) parts.push_back("\xE2\x80\x94 " + p.description);
  return util::join(parts, "  ");
}

void write_param_map(std::string& out, const std::string& title, const util::Value& map,
                     const std::vector<std::string>& undeclared) {
  if (!map.is_object() || map.empty()) return;
  out += title + ":\n";
  for (auto it = map.begin(); it != map.end(); ++it) {
    const bool marked = std::find(undeclared.begin(), undeclared.end(), it.key()) != undeclared.end();
    out += "  " + pad_right(it.key(), 22) + " " + util::value_text(it.value()) + (marked ? "   (not in the schema)" : "") +
           "\n";
  }
}

std::vector<std::string> misdeclared_media_params(const catalog::Variant& v) {
  std::vector<std::string> names;
  for (const auto& cap : v.capabilities) {
    if (catalog::cli_type(cap) != "text") continue;
    const auto& media = media_param_names();
    for (const auto& p : v.parameters) {
      if (std::find(media.begin(), media.end(), util::to_lower(p.name)) != media.end()) names.push_back(p.name);
    }
    return names;
  }
  return names;
}

std::string plural(size_t n, const std::string& one, const std::string& many) { return n == 1 ? one : many; }

}  // namespace velmor::cli
