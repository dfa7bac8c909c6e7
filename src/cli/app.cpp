#include "cli/app.hpp"

#include "catalog/cache.hpp"
#include "catalog/catalog.hpp"
#include "config/endpoint.hpp"
#include "netenv/proxy.hpp"
#include "config/paths.hpp"
#include "output/error.hpp"
#include "util/build_info.hpp"

namespace velmor::cli {

App::App(util::Context ctx, output::Writer& out, output::Writer& err)
    : ctx_(std::move(ctx)), stdout_(out), stderr_(err) {}

App::~App() = default;

void App::make_output() {
  if (!out_) out_ = std::make_unique<output::Output>(stdout_, stderr_, flags_.json, flags_.quiet);
}

util::Duration App::request_timeout() const {
  if (flags_.timeout > util::Duration::zero()) return flags_.timeout;
  return std::chrono::seconds(60);
}

}  // namespace velmor::cli

namespace velmor::cli {

config::Config& App::config() {
  if (!config_) config_ = config::load();
  return *config_;
}

const std::string& App::endpoint() {
  if (endpoint_) return *endpoint_;
  config::Config& cfg = config();
  const std::string builtin = config::builtin_default_endpoint();
  config::ResolvedEndpoint resolved;
  try {
    resolved = config::resolve_endpoint_with_source(flags_.endpoint, &cfg, builtin);
  } catch (const util::Error& e) {
    throw output::CLIError(output::code::kInvalidArgument, 2, "invalid endpoint: " + e.message(),
                           std::string("pass an absolute URL, e.g. --endpoint ") + build::kDevExample, e.clone());
  }
  if (resolved.source == "config" && resolved.endpoint != builtin) {
    make_output();
    out().warn("using " + resolved.endpoint + " from config, not the built-in default " + builtin +
               " — pass --endpoint to override for one command, or `velmor profile use " + builtin +
               "` to change it");
  }
  endpoint_ = resolved.endpoint;
  return *endpoint_;
}

const auth::Store& App::store() {
  if (!store_) store_.emplace(config::path("credentials"));
  return *store_;
}

std::shared_ptr<transport::HttpClient> App::http_client() {
  make_output();
  netenv::apply(out().progress_notify());
  return std::make_shared<transport::HttpClient>(request_timeout());
}

std::string App::base_url() {
  std::string url = endpoint();
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::unique_ptr<api::Client> App::anonymous() {
  const std::string base = base_url();
  transport::Client t(base, http_client(), nullptr, out().progress_notify());
  t.warn = [this](const std::string& line) { out().warn(line); };
  return std::make_unique<api::Client>(std::move(t));
}

api::Client& App::client() {
  if (client_) return *client_;
  const std::string base = base_url();
  const auth::Store& creds = store();
  renewal_client_ = std::make_unique<api::Client>(transport::Client(base, http_client()));
  api::Client* renewal = renewal_client_.get();
  session_ = std::make_unique<auth::Session>(
      endpoint(), creds, [renewal](const util::Context& ctx, const std::string& refresh_token, const std::string& device) {
        return renewal->refresh_session(ctx, refresh_token, device);
      });
  session_->exchange_fn = [renewal](const util::Context& ctx, const std::string& key, const std::string& device) {
    return renewal->exchange_cli_key(ctx, key, device);
  };
  session_->notify = out().progress_notify();
  transport::Client t(base, http_client(), session_.get(), out().progress_notify());
  t.warn = [this](const std::string& line) { out().warn(line); };
  client_ = std::make_unique<api::Client>(std::move(t));
  return *client_;
}

auth::Session& App::session() {
  if (!session_) client();
  return *session_;
}

}  // namespace velmor::cli

// ---- model catalog ----

namespace velmor::cli {

std::vector<api::EndpointModel> App::catalog_rows(bool refresh) {
  make_output();
  catalog::RowSource source;
  source.endpoint = endpoint();
  source.cache_file = [endpoint = source.endpoint] { return catalog::cache_path(endpoint); };
  source.clock = util::system_wall_clock();
  source.fetch = [this] { return client().endpoint_models(ctx()).models; };
  source.warn = [this](const std::string& line) { out().warn(line); };
  return catalog::catalog_rows(source, refresh);
}

std::vector<catalog::Model> App::catalog(bool refresh) { return catalog::catalog(catalog_rows(refresh)); }

}  // namespace velmor::cli

// ---- end of model catalog ----
