#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "catalog/catalog.hpp"
#include "catalog/detail.hpp"
#include "errors/errors.hpp"
#include "gen/options.hpp"
#include "transport/errors.hpp"
#include "util/context.hpp"
#include "util/notify.hpp"

namespace velmor::gen {

// Where a model choice came from, as progress lines and next steps name it.
namespace source {
inline constexpr const char* kFlag = "-m";
inline constexpr const char* kConfig = "default_model in ~/.velmor/config";
inline constexpr const char* kBuiltin = "the built-in default";
inline constexpr const char* kCatalog = "the first usable model in the catalog";
}  // namespace source

// What choosing and pricing a model needs from the run.
struct ModelChoice {
  // The settings' default model for a type (trimmed; empty for none).
  std::function<std::string(const std::string& type)> configured_default;
  // The endpoint's catalog; `refresh` skips the cached copy.
  std::function<std::vector<catalog::Model>(bool refresh)> catalog;
  // One model's detail from the (cached) registry; none when it is not
  // listed; may throw. May be empty.
  std::function<std::optional<catalog::Detail>(const std::string& model_id)> detail;
  util::Notify progress;
  util::Notify warn;
};

struct ChosenModel {
  std::string model_id;
  std::string source;
};

// -m, else the settings' default for the type, else the built-in default,
// else the first catalog entry of the type. Not checked here: pricing is
// the check.
ChosenModel resolve_model(const ModelChoice& mc, const GenOptions& o);

// Prices the request. A model the service does not know or refuses for
// this account is replaced (unless --strict-model) by the first model of
// the type in a freshly read catalog that prices; `req` then names it, and
// `replaced` (when given) receives the model asked for and why it was not used.
struct Replacement {
  std::string requested_model_id;
  std::string reason;
};
api::PriceQuote quote_with_fallback(const ModelChoice& mc, const util::Context& ctx, const api::Client& client,
                                    api::GenerationRequest& req, const GenOptions& o, const std::string& source,
                                    std::optional<Replacement>* replaced = nullptr);

// The error for a model that cannot be used, with a next step that fits
// where the model came from and how many others were tried.
errors::CLIError model_unavailable_error(const transport::APIError& e, const std::string& model_id,
                                         const std::string& source, int tried);

}  // namespace velmor::gen
