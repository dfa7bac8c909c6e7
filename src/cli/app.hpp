#pragma once

#include <filesystem>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "auth/session.hpp"
#include "auth/store.hpp"
#include "cli/command.hpp"
#include "config/config.hpp"
#include "gen/model_choice.hpp"
#include "gen/ports.hpp"
#include "ledger/ledger.hpp"
#include "refs/resolver.hpp"
#include "transfer/downloader.hpp"
#include "upload/uploader.hpp"
#include "netenv/proxy.hpp"
#include "transport/trust.hpp"
#include "output/read.hpp"
#include "output/output.hpp"
#include "output/writer.hpp"
#include "util/context.hpp"
#include "util/duration.hpp"
#include "util/env.hpp"
#include "util/interrupts.hpp"
#include "util/notify.hpp"
#include "util/process.hpp"
#include "util/secrets.hpp"

namespace velmor::catalog {
struct Model;
}
namespace velmor::oauth {
class IdTokenSource;
}

namespace velmor::cli {

// Makes the HTTP client of a service or transfer call: its overall limit,
// the proxy variables and the trusted certificate authorities of the run.
using HttpFactory = std::function<std::shared_ptr<transport::HttpClient>(
    util::Duration timeout, const transport::ProxyEnvironment& proxies, const transport::TrustStore& trust)>;
// Opens a URL in the user's browser without waiting for it; throws
// util::Error when no browser could be started.
using BrowserOpener = std::function<void(const std::string& url)>;

class App;
// Makes the Google sign-in flow of `login`; tests point it at a fake Google.
using GoogleFlowFactory = std::function<std::unique_ptr<oauth::IdTokenSource>(App& app)>;
// Whether the run has someone to answer prompts and use a browser.
using InteractiveCheck = std::function<bool(App& app)>;

// Everything a run takes from outside the program. main passes the real
// ones (Deps::real()); tests pass fakes. Every one must be given: a missing
// one is a programming error, never a quiet fallback to the real one.
struct Deps {
  util::Env env;
  util::WallClock now;
  util::MonotonicClock monotonic;  // the run's context measures time on it
  util::JitterSource jitter;       // the spread of retry and polling waits
  util::Sleeper sleep;
  HttpFactory http;
  BrowserOpener open_browser;
  std::shared_ptr<output::Input> input;
  std::shared_ptr<util::Spawner> spawner;
  GoogleFlowFactory google_flow;
  InteractiveCheck interactive;
  // What interrupts mean to the run (optional: without it the run's context
  // is all there is, and no interrupt is graceful).
  std::shared_ptr<util::Interrupts> interrupts;
  // The ledger's fold, kept by a process that serves many runs (optional:
  // without it every query reads the whole file).
  std::shared_ptr<ledger::LiveFold> ledger_fold;
  // What the sessions of a process that serves many runs share: one
  // renewal between them (optional: without it the run renews alone).
  std::shared_ptr<auth::SessionShare> session_share;
  // The run answers an agent's tool call (the agent server's runs): what
  // only a person at a terminal may override is refused outright.
  bool agent_call = false;

  // The real dependencies of this process.
  static Deps real();
};

// The global flags of one run.
struct GlobalFlags {
  bool json = false;
  bool quiet = false;
  bool no_color = false;
  util::Duration timeout{0};
  std::string endpoint;
};

// The per-run application context. Collaborators are built on first use
// and kept for the rest of the run, so `version` touches no settings,
// credentials or network. Building one is not thread-safe: a run that works
// on several threads builds them all first (share_with_threads), after which
// handing them out only reads.
class App {
 public:
  // `ctx` carries the run's cancellation; the App measures its time on the
  // monotonic clock of `deps`. Throws std::logic_error when a dependency is missing.
  App(const util::Context& ctx, output::Writer& out, output::Writer& err, Deps deps);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const util::Context& ctx() const { return ctx_; }
  // The run's outside dependencies, for a command that starts runs of its own.
  const Deps& deps() const { return deps_; }
  // The run's raw standard output and error, for a command that speaks a
  // protocol of its own instead of emitting one document.
  output::Writer& stdout_writer() { return stdout_; }
  output::Writer& stderr_writer() { return stderr_; }
  const util::Env& env() const { return deps_.env; }
  const util::WallClock& now() const { return deps_.now; }
  const util::Sleeper& sleeper() const { return deps_.sleep; }
  output::Input& input() { return *deps_.input; }
  util::Spawner& spawner() { return *deps_.spawner; }
  const BrowserOpener& browser_opener() const { return deps_.open_browser; }
  std::unique_ptr<oauth::IdTokenSource> google_flow();
  bool interactive() { return deps_.interactive(*this); }
  bool stderr_is_terminal() const { return output::is_terminal(stderr_); }
  GlobalFlags& flags() { return flags_; }
  CommandTree& commands() { return tree_; }

  // The secrets this run holds; every text the output channel writes has
  // them redacted, and so must every text the run records.
  util::Secrets& secrets() { return secrets_; }
  std::string redact(std::string text) const { return secrets_.redact(std::move(text)); }

  // The output channel; made once flags are parsed, before any action runs.
  void make_output();
  bool has_output() const { return out_ != nullptr; }
  output::Output& out() { return *out_; }

  // --timeout when above zero, else 60 seconds.
  util::Duration request_timeout() const;

  // A warning on stderr; the same text only once per run. Thread-safe.
  void warn_once(const std::string& line);

  // Builds every collaborator that work on other threads may ask for (the
  // output, the settings and endpoint, the sign-in, the network choice and
  // certificate authorities, the ledger, the upload cache)
  // and marks the App as shared by threads: from then on a collaborator not
  // built yet throws std::logic_error instead of being built in a race.
  // Call before starting the threads.
  void share_with_threads();

  // The proxy choice of this run, made on first use; announced once when it
  // comes from the machine's settings.
  const netenv::Network& network();
  // The hint for a network failure (also before any request was made).
  std::string network_hint();
  // The certificate authorities of this run (SSL_CERT_FILE, SSL_CERT_DIR),
  // checked on first use.
  const transport::TrustStore& trust();
  // A new HTTP client with the request timeout, for service calls.
  std::shared_ptr<transport::HttpClient> http_client() { return http_client(request_timeout()); }
  std::shared_ptr<transport::HttpClient> http_client(util::Duration timeout);

  // A file in the home folder (the first use of the folder in a run warns
  // when others could change what is in it).
  std::filesystem::path home_file(std::string_view name);
  // The folder of the lock files that keep two runs from submitting under
  // one request id.
  std::filesystem::path request_locks() { return home_file("locks"); }
  // A client of its own, sharing this run's session, for work on another thread.
  std::unique_ptr<api::Client> worker_client();
  // A downloader of its own (its own HTTP client, with the downloader's
  // limit), for work on another thread: it reports through `notify` and
  // draws no transfer bar, which the threads would fight over.
  std::unique_ptr<transfer::Downloader> worker_downloader(util::Notify notify);
  // Graceful interrupts (see util::Interrupts), and whether the first one came.
  void graceful_interrupts(bool on) {
    if (deps_.interrupts) deps_.interrupts->set_graceful(on);
  }
  bool stop_requested() const { return deps_.interrupts && deps_.interrupts->stop_requested(); }
  // The next interrupt aborts what the first would let finish.
  void next_interrupt_aborts() {
    if (deps_.interrupts) deps_.interrupts->next_aborts();
  }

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

  // The registry rows of this endpoint: the cache while fresh (no sign-in,
  // no request), else fetched and cached; `refresh` (--refresh-models)
  // skips the fresh cache. Read afresh on every call.
  std::vector<api::EndpointModel> catalog_rows(bool refresh);
  // As above, with the cache's warnings passed to `warn` instead of the output.
  std::vector<api::EndpointModel> catalog_rows(bool refresh, const std::function<void(const std::string&)>& warn);
  // The catalog entries over those rows.
  std::vector<catalog::Model> catalog(bool refresh);

  // The task ledger of the home folder.
  const ledger::Ledger& ledger();
  // Resolves reference options for this endpoint: task references through
  // the ledger first and the service second, local files through an upload
  // whose tickets come through `client` and whose bytes go through
  // `downloader`.
  refs::Resolver resolver(const ledger::Ledger& ledger, const api::Client& client, transfer::Downloader& downloader,
                          const std::string& endpoint);
  // The settings, catalog and output lines that choosing a model uses.
  gen::ModelChoice model_choice();
  // Moves artifacts between the disk and storage URLs; each request may
  // take up to 600 seconds.
  transfer::Downloader& downloader();
  // What a generation or a wait works through, made of this run's
  // collaborators: the signed-in client, the ledger, the downloader, a
  // resolver for each generation, the output channel, the clock and the
  // sleeper. The client and the rest are made here if not yet.
  gen::Ports gen_ports();

 private:
  util::Context ctx_;
  Deps deps_;
  util::Secrets secrets_;  // outlives the output channel that reads it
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
  std::optional<netenv::Network> network_;
  std::optional<transport::TrustStore> trust_;
  std::optional<ledger::Ledger> ledger_;
  std::unique_ptr<transfer::Downloader> downloader_;
  std::optional<upload::Cache> upload_cache_;
  std::mutex warned_mu_;
  std::set<std::string> warned_;
  bool home_checked_ = false;
  std::atomic<bool> shared_{false};

  // Called before a collaborator is built: refuses once the App is shared.
  void building(const char* what) const;
  const upload::Cache& upload_cache();
  std::string base_url();
  void check_home();
  // Over `http`, or a new HTTP client with the request timeout.
  transport::Client service_transport(transport::TokenProvider* tokens, bool silent,
                                      std::shared_ptr<transport::HttpClient> http = nullptr);
};

}  // namespace velmor::cli
