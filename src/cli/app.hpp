#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "auth/session.hpp"
#include "auth/store.hpp"
#include "cli/command.hpp"
#include "config/config.hpp"
#include "output/output.hpp"
#include "output/writer.hpp"
#include "util/context.hpp"
#include "util/duration.hpp"

namespace velmor::catalog {
struct Model;
}

namespace velmor::cli {

// The global flags of one run.
struct GlobalFlags {
  bool json = false;
  bool quiet = false;
  bool no_color = false;
  std::string timeout_text;  // as typed; parsed into `timeout` after parsing
  util::Duration timeout{0};
  std::string endpoint;
};

// The per-run application context. Collaborators are built on first use
// and kept for the rest of the run, so `version` touches no settings,
// credentials or network.
class App {
 public:
  App(util::Context ctx, output::Writer& out, output::Writer& err);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const util::Context& ctx() const { return ctx_; }
  GlobalFlags& flags() { return flags_; }
  CommandTree& commands() { return tree_; }

  // The output channel; made once flags are parsed, before any action runs.
  void make_output();
  bool has_output() const { return out_ != nullptr; }
  output::Output& out() { return *out_; }

  // --timeout when above zero, else 60 seconds.
  util::Duration request_timeout() const;

  // The settings, loaded once.
  config::Config& config();
  // The endpoint of this run, resolved once (warns once when it comes from
  // the settings and is not the built-in default).
  const std::string& endpoint();
  // The credential store.
  const auth::Store& store();
  // The signed-in service client and its session (made together; no
  // request and no credentials read until the first signed call).
  api::Client& client();
  auth::Session& session();
  // A new client without sign-in, for the sign-in calls.
  std::unique_ptr<api::Client> anonymous();

  // ---- model catalog ----
  // The registry rows of this endpoint: the cache while fresh (no sign-in,
  // no request), else fetched and cached; `refresh` (--refresh-models)
  // skips the fresh cache. Read afresh on every call.
  std::vector<api::EndpointModel> catalog_rows(bool refresh);
  // The catalog entries over those rows.
  std::vector<catalog::Model> catalog(bool refresh);
  // ---- end of model catalog ----

 private:
  util::Context ctx_;
  output::Writer& stdout_;
  output::Writer& stderr_;
  GlobalFlags flags_;
  CommandTree tree_;
  std::unique_ptr<output::Output> out_;
  std::optional<config::Config> config_;
  std::optional<std::string> endpoint_;
  std::optional<auth::Store> store_;
  std::unique_ptr<api::Client> renewal_client_;
  std::unique_ptr<auth::Session> session_;
  std::unique_ptr<api::Client> client_;

  // Applies the network environment, then a new HTTP client with the
  // request timeout on the run's shared connection pool.
  std::shared_ptr<transport::HttpClient> http_client();
  std::string base_url();
};

}  // namespace velmor::cli
