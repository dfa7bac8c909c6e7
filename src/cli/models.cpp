/*
 * Registers the `models` command and its `show` subcommand, and turns registry data into documents
 * for the output layer. Registration binds flags to shared option structs; when a command runs,
 * its callback completes the struct and passes it to a run function. Listing takes the catalog
 * rows, warns about capabilities it cannot map, then filters, sorts and emits. Showing one model
 * tries the same rows first and falls back to a direct lookup, so a model absent from the list can
 * still be described.
 */
#include "cli/models.hpp"

#include <algorithm>
#include <memory>

#include "catalog/render.hpp"
#include "cli/app.hpp"
#include "errors/errors.hpp"
#include "transport/errors.hpp"
#include "util/strings.hpp"

namespace velmor::cli {

namespace {

// Raw literal: line breaks and column alignment are part of the text, and it starts right after
// the parenthesis so that no blank line leads it.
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

}  // namespace

// The callbacks run after this function has returned, so they share ownership of the option
// structs that the flags write into. `app` is captured by reference and must outlive them.
void add_models(CLI::App& parent, App& app) {
  auto opts = std::make_shared<ModelsOptions>();
  Command& models = app.commands().add(parent, "models", "List the available generation models", kModelsLong,
                                       ArgsRule::none());
  CLI::Option* type = add_string_flag(*models.cli, "--type", opts->type, "filter by generation type: image|video|audio|text");
  add_bool_flag(*models.cli, "--refresh-models", opts->refresh, kRefreshHelp);
  models.run = [&app, opts, type](const std::vector<std::string>&) {
    // The count is known only after parsing, so it is read here and not at registration. It tells
    // an explicit empty --type from an absent one.
    opts->type_given = type->count() > 0;
    run_models(app, *opts);
  };

  auto show_opts = std::make_shared<ModelsShowOptions>();
  Command& show = app.commands().add(*models.cli, "show <model_id>",
                                     "Show a model's accepted parameters, server defaults and price", kShowLong,
                                     ArgsRule::exact(1));
  add_bool_flag(*show.cli, "--refresh-models", show_opts->refresh, kRefreshHelp);
  show.run = [&app, show_opts, opts](const std::vector<std::string>& args) {
    // Relies on ArgsRule::exact(1) above for the one argument.
    show_opts->model_id = args.at(0);
    // Also honoured when typed before "show".
    show_opts->refresh = show_opts->refresh || opts->refresh;
    run_models_show(app, *show_opts);
  };
}

void run_models(App& app, const ModelsOptions& opts) {
  // Checked before the rows are requested, so a mistyped type fails without any catalog work.
  if (opts.type_given && !api::is_request_type(opts.type)) throw catalog::bad_type(opts.type);
  const std::vector<api::EndpointModel> rows = app.catalog_rows(opts.refresh);
  // Works on the unfiltered rows, so these warnings appear whatever --type was given.
  for (const auto& [capability, ids] : catalog::unmapped_capabilities(rows)) {
    app.out().warn(util::format("not listed: %d model(s) with the unrecognized capability %s (%s) \xE2\x80\x94 use "
                                "them with -m, or report the capability",
                                static_cast<int>(ids.size()), util::quote(capability), util::join(ids, ", ")));
  }
  std::vector<catalog::Model> models = catalog::filter_by_type(catalog::catalog(rows), opts.type);
  // Stable, so models of one type keep their catalog order: if image sorts before video, then
  // video A, image B, video C becomes B, A, C.
  std::stable_sort(models.begin(), models.end(),
                   [](const catalog::Model& a, const catalog::Model& b) { return a.type < b.type; });

  app.out().emit_document(catalog::models_document(models));
}

void run_models_show(App& app, const ModelsShowOptions& opts) {
  std::optional<catalog::Detail> detail;
  std::exception_ptr catalog_error;
  try {
    detail = catalog::describe(app.catalog_rows(opts.refresh), opts.model_id);
  } catch (const std::exception&) {
    // Kept instead of thrown, because the direct lookup may still succeed when the catalog could
    // not be loaded.
    catalog_error = std::current_exception();
  }
  // Empty either because the catalog step threw or because it had no entry for this id.
  if (!detail) {
    try {
      detail = model_detail_from_config(app, opts.model_id);
    } catch (const std::exception&) {
      // When both steps fail, the catalog error wins as the earlier cause. If the catalog loaded
      // and merely lacked the model, the lookup's own error goes out.
      if (catalog_error) std::rethrow_exception(catalog_error);
      throw;
    }
  }
  // `detail` holds a value here, since the fallback either assigns it or throws.
  app.out().emit_document(catalog::detail_document(*detail));
}

catalog::Detail model_detail_from_config(App& app, const std::string& model_id) {
  api::Client& client = app.client();
  api::ModelConfig config;
  try {
    config = client.model_config(app.ctx(), model_id);
  } catch (const std::exception& e) {
    // Searches the whole exception chain, as the API error may be nested inside another. Only a
    // not-found code is swallowed, leaving `config` default-constructed; anything else is
    // converted to a CLI error and rethrown.
    const auto* api_error = util::find_in_chain<transport::APIError>(e);
    if (!api_error || api_error->code() != transport::service_code::kNotFound) std::rethrow_exception(transport::to_cli_error(std::current_exception()));
  }
  // An empty id covers both the swallowed not-found and a reply that names no model; both end in
  // the error below.
  if (!config.model_id.empty()) return catalog::detail_from_config(config);
  throw errors::not_found(model_id + " is not in this endpoint's model registry",
                          "run `velmor models` to list what this endpoint offers");
}

}  // namespace velmor::cli
