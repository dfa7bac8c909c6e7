/*
 * Picks the model for a generation request and prices the request, moving to another model of the
 * same type when the service will not serve the chosen one. resolve_model returns the id together
 * with its source, and that source is passed on to quote_with_fallback, where it shapes the
 * warnings and the final error. Choosing does not check the model; the first quote does. If no
 * substitute can be used either, model_unavailable_error turns the first refusal, not the last,
 * into the error the user sees.
 */
#include "gen/model_choice.hpp"

#include "config/config.hpp"
#include "util/strings.hpp"

namespace velmor::gen {

namespace {

// Any code but kForbidden reads as not registered, so this suits only errors for which
// is_model_unavailable() holds.
std::string reason_text(int64_t code) {
  return code == transport::service_code::kForbidden ? "refused for this account on this endpoint"
                                                      : "not registered in this environment";
}

}  // namespace

ChosenModel resolve_model(const ModelChoice& mc, const GenOptions& o) {
  // A value of blanks trims to empty and counts as not given, so the next source is asked.
  if (auto m = util::trim(o.model_id); !m.empty()) return {m, source::kFlag};
  if (auto m = util::trim(mc.configured_default(o.request_type)); !m.empty()) {
    mc.progress(util::format("using the configured default model for %s: %s", o.request_type, m));
    return {m, source::kConfig};
  }
  if (auto m = config::builtin_default_model(o.request_type); !m.empty()) {
    mc.progress(util::format("using the built-in default model for %s: %s", o.request_type, m));
    return {m, source::kBuiltin};
  }
  const auto models = catalog::filter_by_type(mc.catalog(o.refresh), o.request_type);
  if (models.empty()) {
    throw errors::not_found(util::format("no %s model is available on this endpoint", o.request_type),
                            "run `velmor models --type " + o.request_type + "` to see what this endpoint offers");
  }
  // Taken by position: a change in the catalog's order changes the model chosen here.
  return {models.front().model_id, source::kCatalog};
}

api::PriceQuote quote_with_fallback(const ModelChoice& mc, const util::Context& ctx, const api::Client& client,
                                    api::GenerationRequest& req, const GenOptions& o, const std::string& source,
                                    std::optional<Replacement>* replaced) {
  std::shared_ptr<const transport::APIError> first;
  try {
    return client.quote(ctx, req);
  } catch (const transport::APIError& e) {
    // Other failures say nothing about the model, so they go to the caller instead of starting a
    // search.
    if (!e.is_model_unavailable()) throw;
    // Cloned because the caught exception may be gone once its handler ends, while the code and
    // message are needed further down.
    first = std::static_pointer_cast<const transport::APIError>(e.clone());
  }
  const std::string model = req.model_id;
  if (o.strict_model) throw model_unavailable_error(*first, model, source, 0);
  // The parameter `source` does not get in the way of source::kFlag: lookup of a name before ::
  // ignores variables, so the namespace is found.
  const std::string reason =
      source == source::kFlag
          ? util::format("%s is %s (%s)", model, reason_text(first->code()), first->api_message())
          : util::format("%s came from %s and is %s (%s)", model, source, reason_text(first->code()),
                         first->api_message());
  mc.warn(reason);

  std::vector<catalog::Model> candidates;
  try {
    candidates = catalog::filter_by_type(mc.catalog(true), o.request_type);
  } catch (const std::exception&) {
    // An interrupt stops the run; any other failure only ends the search.
    ctx.check();
    throw model_unavailable_error(*first, model, source, 0);
  }
  int tried = 0;
  for (const auto& c : candidates) {
    if (c.model_id == model) continue;
    // Priced on a clone, so that `req` keeps the original model if every candidate fails.
    api::GenerationRequest alt = req.clone();
    alt.model_id = c.model_id;
    api::PriceQuote quote;
    try {
      quote = client.quote(ctx, alt);
    } catch (const std::exception&) {
      ctx.check();
      // Any failure to price counts, not just an unusable model. With A refused and B and C left,
      // B fails (tried = 1) and C prices, so C is used; if C fails too, the error is built with
      // tried = 2.
      ++tried;
      continue;
    }
    // Whoever chose the model with -m already chose; what they can still do is refuse a substitute.
    const char* remedy =
        source == source::kFlag ? "pass --strict-model to refuse substitutes" : "pass -m to choose one yourself";
    mc.warn(util::format(
        "continuing with %s (%s) at %lld point(s) instead — a substitute is not chosen for price, and pricing "
        "correctly is not a guarantee it generates; %s",
        c.model_id, c.name.empty() ? c.description : c.name, static_cast<long long>(quote.points()), remedy));
    req.model_id = c.model_id;
    // Written only when a substitute was priced; otherwise the caller's optional keeps what it
    // held.
    if (replaced) *replaced = Replacement{model, reason};
    return quote;
  }
  throw model_unavailable_error(*first, model, source, tried);
}

errors::CLIError model_unavailable_error(const transport::APIError& e, const std::string& model_id,
                                         const std::string& source, int tried) {
  const bool refused = e.code() == transport::service_code::kForbidden;
  std::string next;
  // Checked first: once others were tried, the model's source no longer decides the advice.
  // `tried` is 0 under --strict-model, when the catalog could not be read, and when it listed no
  // other model of the type.
  if (tried > 0) {
    next = util::format(
        "%s is unusable and none of the other %d model(s) of this type could be priced for this account either — "
        "run `velmor models --type <type>` and `velmor gen -m <model_id> --dry-run` to find one that works",
        model_id, tried);
  } else if (source == source::kFlag && refused) {
    next = "the server refused " + model_id +
           " for this account — it may be restricted to certain accounts, or simply not enabled in this "
           "environment; pick another model with `velmor models` plus `--dry-run`, or ask whoever operates the "
           "endpoint";
  } else if (source == source::kFlag) {
    next = model_id + " does not exist in this environment — run `velmor models` and pick another";
  } else {
    next = util::format(
        "%s came from %s, not from your command — pass `-m <model_id>` to choose one, run `velmor models` to list "
        "what this endpoint offers, or drop --strict-model to let a usable model be substituted",
        model_id, source);
  }
  // The error code here and the situation below both follow `refused` and must stay in step.
  errors::CLIError err = transport::refusal_as(e, refused ? errors::code::kForbidden : errors::code::kNotFound,
                                               e.api_message(), std::move(next));
  err.with_situation(refused ? errors::situation::kModelRefused : errors::situation::kModelMissing);
  err.with_error_member("model_id", model_id);
  return err;
}

}  // namespace velmor::gen
