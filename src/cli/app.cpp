/*
 * Builds what one command run works with, from settings to a signed-in service client, out of the
 * dependencies it is given. Most accessors return a stored object, or call building(), make it
 * from other accessors and keep it. One request can pull in a chain: gen_ports() needs client(),
 * which needs the endpoint, credential store and an HTTP client, and those need the settings, home
 * folder, trust store and proxy choice. out() dereferences a pointer that make_output() fills, so
 * make_output() has to come first. Before threads start, share_with_threads() builds the shared
 * pieces and then forbids building more.
 */
#include "cli/app.hpp"

#include <stdexcept>

#include "catalog/cache.hpp"
#include "catalog/catalog.hpp"
#include "catalog/detail.hpp"
#include "cli/login.hpp"
#include "config/endpoint.hpp"
#include "config/paths.hpp"
#include "errors/errors.hpp"
#include "oauth/browser.hpp"
#include "oauth/flow.hpp"
#include "transport/errors.hpp"
#include "util/build_info.hpp"
#include "util/strings.hpp"

namespace velmor::cli {

// The order matters in two places: the spawner takes the monotonic clock, and the browser opener
// copies the spawner pointer, so each must be set before it is used. The optional members stay
// null here, and a caller that wants them sets them afterwards.
Deps Deps::real() {
  Deps d;
  d.env = util::process_env();
  d.now = util::system_wall_clock();
  d.monotonic = util::real_monotonic_clock();
  d.jitter = util::real_jitter_source();
  d.sleep = [](const util::Context& ctx, util::Duration wait) { util::sleep_ctx(ctx, wait); };
  d.http = [](util::Duration timeout, const transport::ProxyEnvironment& proxies, const transport::TrustStore& trust) {
    // Each call makes a new HttpClient, but all of them are given the process-wide connection
    // pool.
    return std::make_shared<transport::HttpClient>(timeout, transport::ConnectionPool::process(), proxies, trust);
  };
  d.spawner = util::system_spawner(d.monotonic);
  d.open_browser = [spawner = d.spawner](const std::string& url) { oauth::open_browser(*spawner, url); };
  d.input = output::fd_input(0);
  d.google_flow = new_google_flow;
  d.interactive = is_interactive;
  return d;
}

namespace {

// A forgotten fake must fail loudly, not become a real sleep or a real clock.
const Deps& checked(const Deps& d) {
  // Gathers the names of all absent dependencies before throwing, so one failure reports the whole
  // list: without env and sleep the message ends in "env, sleep". The optional members of Deps are
  // not checked.
  std::string missing;
  auto need = [&](bool present, const char* name) {
    if (!present) missing += missing.empty() ? name : std::string(", ") + name;
  };
  need(static_cast<bool>(d.env), "env");
  need(static_cast<bool>(d.now), "now");
  need(static_cast<bool>(d.monotonic), "monotonic");
  need(static_cast<bool>(d.jitter), "jitter");
  need(static_cast<bool>(d.sleep), "sleep");
  need(static_cast<bool>(d.http), "http");
  need(static_cast<bool>(d.open_browser), "open_browser");
  need(static_cast<bool>(d.input), "input");
  need(static_cast<bool>(d.spawner), "spawner");
  need(static_cast<bool>(d.google_flow), "google_flow");
  need(static_cast<bool>(d.interactive), "interactive");
  if (!missing.empty()) throw std::logic_error("the run is missing dependencies: " + missing);
  return d;
}

}  // namespace

// ctx_ is declared before deps_ in the class, so it is initialized first: checked() sees `deps`
// while it is still whole, and the move happens afterwards. Swapping the two members would check
// and read a moved-from object.
App::App(const util::Context& ctx, output::Writer& out, output::Writer& err, Deps deps)
    : ctx_(ctx.with_clock(checked(deps).monotonic, deps.jitter)), deps_(std::move(deps)), stdout_(out), stderr_(err) {
  // Secrets from the environment are known before anything can fail.
  for (const char* name : {"VELMOR_TOKEN", "VELMOR_KEY", "VELMOR_GOOGLE_CLIENT_SECRET"}) {
    // Reads through deps_, since the parameter `deps` has been moved from by now.
    secrets_.add(util::trim(deps_.env(name)));
  }
}

App::~App() = default;

std::unique_ptr<oauth::IdTokenSource> App::google_flow() { return deps_.google_flow(*this); }

// Callers reach this when their object does not exist yet, so objects built before sharing are
// still handed out afterwards. `what` ends up in the message and names the collaborator to add to
// share_with_threads().
void App::building(const char* what) const {
  if (shared_.load()) {
    throw std::logic_error(std::string("the ") + what +
                           " was first asked for after the run started threads: build it in share_with_threads()");
  }
}

// The settings are loaded through endpoint(), and the session and credential store through
// client(). The downloader is not built here, so a first call to downloader() after this throws;
// threads take a worker_downloader() instead.
void App::share_with_threads() {
  make_output();
  check_home();
  (void)trust();
  (void)network();
  (void)endpoint();
  (void)client();
  (void)ledger();
  (void)upload_cache();
  // Set last, because every builder above goes through building(), which throws once this is true.
  shared_ = true;
}

void App::make_output() {
  if (!out_) {
    building("output channel");
    // The secrets are passed by address, so those that config() adds later go into the same set
    // the channel was given.
    out_ = std::make_unique<output::Output>(stdout_, stderr_, flags_.json, flags_.quiet, &secrets_, deps_.now);
  }
}

util::Duration App::request_timeout() const {
  if (flags_.timeout > util::Duration::zero()) return flags_.timeout;
  return std::chrono::seconds(60);
}

void App::warn_once(const std::string& line) {
  {
    // The lock covers the set of seen lines and is released before anything is written. Insertion
    // and test are one step, so of two threads with the same text one goes on to print it.
    std::lock_guard lk(warned_mu_);
    if (!warned_.insert(line).second) return;
  }
  make_output();
  out().warn(line);
}

const netenv::Network& App::network() {
  if (!network_) {
    building("network choice");
    // Stored before the notice is written, so a later call returns this choice and does not
    // announce it again.
    network_ = netenv::Network::detect(deps_.env, *deps_.spawner);
    if (std::string notice = network_->notice(); !notice.empty()) {
      make_output();
      out().progress(notice);
    }
  }
  return *network_;
}

// Reads the choice if there is one and does not make it, so asking for a hint while reporting a
// failure starts no detection and cannot trip building().
std::string App::network_hint() { return network_ ? network_->hint() : netenv::hint_for("", ""); }

const transport::TrustStore& App::trust() {
  if (!trust_) building("trust store");
  // If from_env throws, trust_ stays empty and the next call tries again.
  if (!trust_) trust_ = transport::TrustStore::from_env(deps_.env);
  return *trust_;
}

std::shared_ptr<transport::HttpClient> App::http_client(util::Duration timeout) {
  // A bad setting fails before the proxy choice announces itself.
  const transport::TrustStore& cas = trust();
  return deps_.http(timeout, transport::ProxyEnvironment::from_map(network().variables()), cas);
}

void App::check_home() {
  if (home_checked_) return;
  building("home folder check");
  // Set before the check runs, so a folder that cannot be determined is not checked again on every
  // later use.
  home_checked_ = true;
  std::vector<std::string> lines;
  try {
    lines = config::home_warnings(config::home(env()));
  } catch (const util::Error&) {
    return;  // the use of the folder that follows reports it
  }
  // Written outside the try block, so an error raised while warning is not swallowed along with
  // those of the folder check.
  for (const auto& line : lines) warn_once(line);
}

std::filesystem::path App::home_file(std::string_view name) {
  check_home();
  return config::path(env(), name);
}

config::Config& App::config() {
  if (!config_) {
    building("settings");
    // Comes before the load, so a warning about the folder appears ahead of any error in the
    // settings read from it.
    check_home();
    config_ = config::load(env());
    // Registered straight after loading, before a caller can put the value into a message.
    secrets_.add(config_->google_client_secret);
  }
  return *config_;
}

const std::string& App::endpoint() {
  if (endpoint_) return *endpoint_;
  building("endpoint");
  config::Config& cfg = config();
  const std::string builtin = config::builtin_default_endpoint();
  config::ResolvedEndpoint resolved;
  try {
    // The flag, the environment variable, the settings and the built-in default are all handed
    // over together; the result also says which source won, and the warning below depends on that.
    resolved = config::resolve_endpoint_with_source(flags_.endpoint, env()("VELMOR_ENDPOINT"), &cfg, builtin);
  } catch (const util::Error& e) {
    throw errors::invalid_argument("invalid endpoint: " + e.message(),
                                   std::string("pass an absolute URL, e.g. --endpoint ") + build::kDevExample,
                                   e.clone());
  }
  // Both conditions are needed: an endpoint from a flag or the environment was chosen for this
  // run, and a setting equal to the default changes nothing, so neither warns.
  if (resolved.source == "config" && resolved.endpoint != builtin) {
    make_output();
    out().warn("using " + resolved.endpoint + " from config, not the built-in default " + builtin +
               " — pass --endpoint to override for one command, or `velmor profile use " + builtin +
               "` to change it");
  }
  // Kept only after resolving succeeded; a rejected value leaves endpoint_ empty, and the next
  // call fails the same way instead of returning something half-made.
  endpoint_ = resolved.endpoint;
  return *endpoint_;
}

const auth::Store& App::store() {
  if (!store_) building("credential store");
  if (!store_) store_.emplace(home_file("credentials"), now(), ctx_);
  return *store_;
}

std::string App::base_url() {
  std::string url = endpoint();
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// `tokens` is borrowed: null makes an unsigned client, and a session must outlive the client
// returned. A silent client gets empty callbacks for notices and warnings, which keeps it off the
// run's output.
transport::Client App::service_transport(transport::TokenProvider* tokens, bool silent,
                                         std::shared_ptr<transport::HttpClient> http) {
  make_output();
  return transport::Client({
      .base_url = base_url(),
      .http = http ? std::move(http) : http_client(),
      .tokens = tokens,
      .notify = silent ? util::Notify() : out().progress_notify(),
      .warn = silent ? util::Notify() : [this](const std::string& line) { warn_once(line); },
      .sleep = deps_.sleep,
  });
}

std::unique_ptr<api::Client> App::anonymous() { return std::make_unique<api::Client>(service_transport(nullptr, false)); }

api::Client& App::client() {
  if (client_) return *client_;
  building("signed-in client");
  make_output();
  // The renewal call speaks only through the session's own lines. It runs
  // between the main client's calls, never during one, so the two take
  // turns on one HTTP client: a renewal reuses the connection of the call
  // it cures.
  const std::shared_ptr<transport::HttpClient> http = http_client();
  renewal_client_ = std::make_unique<api::Client>(service_transport(nullptr, true, http));
  // The session's callbacks hold this raw pointer, and the main client holds one to the session.
  // The members are declared in the order renewal client, session, client, so they are destroyed
  // in reverse and no pointer outlives its target.
  api::Client* renewal = renewal_client_.get();
  auth::SessionParts parts{
      .endpoint = endpoint(),
      .store = store(),
      .env_token = env()("VELMOR_TOKEN"),
      .env_key = env()("VELMOR_KEY"),
      .refresh_fn = [renewal](const util::Context& ctx, const std::string& refresh_token,
                              const std::string& device) { return renewal->refresh_session(ctx, refresh_token, device); },
      .exchange_fn = [renewal](const util::Context& ctx, const std::string& key,
                               const std::string& device) { return renewal->exchange_cli_key(ctx, key, device); },
      .notify = out().progress_notify(),
      .now = deps_.now,
      .secrets = &secrets_,
      .share = deps_.session_share,
  };
  session_ = std::make_unique<auth::Session>(std::move(parts));
  // Assigned last: client_ is what the early return tests, so a failure in any step above makes
  // the next call start over.
  client_ = std::make_unique<api::Client>(service_transport(session_.get(), false, http));
  return *client_;
}

std::unique_ptr<api::Client> App::worker_client() {
  // Called for its effect: it makes the session that the new client borrows. No HTTP client is
  // passed below, so the worker gets one of its own rather than sharing the main client's.
  client();
  // Silent: its notices would race with the other threads' on the shared output.
  return std::make_unique<api::Client>(service_transport(session_.get(), true));
}

auth::Session& App::session() {
  if (!session_) client();
  return *session_;
}

std::vector<api::EndpointModel> App::catalog_rows(bool refresh) {
  make_output();
  return catalog_rows(refresh, [this](const std::string& line) { out().warn(line); });
}

std::vector<api::EndpointModel> App::catalog_rows(bool refresh, const std::function<void(const std::string&)>& warn) {
  catalog::RowSource source;
  source.endpoint = endpoint();
  // The file name is derived from the endpoint, and the lambda keeps its own copy of that string.
  source.cache_file = [this, endpoint = source.endpoint] { return home_file(catalog::cache_file_name(endpoint)); };
  source.clock = now();
  source.ctx = ctx();
  // Connecting and fetching are callbacks, so client() is not built unless the catalog code asks
  // for it.
  source.connect = [this] { client(); };
  source.fetch = [this] { return client().endpoint_models(ctx()).models; };
  source.warn = warn;
  return catalog::catalog_rows(source, refresh);
}

std::vector<catalog::Model> App::catalog(bool refresh) { return catalog::catalog(catalog_rows(refresh)); }

const ledger::Ledger& App::ledger() {
  if (!ledger_) building("task ledger");
  // The ledger gets a raw pointer to the fold, null when none was given. deps_ holds the owning
  // pointer and is declared earlier, so it outlives the ledger.
  if (!ledger_) ledger_.emplace(home_file("tasks.jsonl"), now(), ctx_, &secrets_, deps_.ledger_fold.get());
  return *ledger_;
}

const upload::Cache& App::upload_cache() {
  if (!upload_cache_) {
    building("upload cache");
    upload_cache_.emplace(home_file("uploads.jsonl"), now(), ctx_, &secrets_);
  }
  return *upload_cache_;
}

// The resolver returned keeps references to `client` and `downloader` in its callbacks, so both
// must outlive it and every copy of it.
refs::Resolver App::resolver(const ledger::Ledger& ledger, const api::Client& client, transfer::Downloader& downloader,
                             const std::string& endpoint) {
  make_output();
  refs::Resolver r;
  r.ledger = refs::ledger_lookup(ledger, endpoint);
  r.remote = refs::remote_lookup(client);
  r.notify = out().progress_notify();

  // A filled-in template, held by shared pointer so that the upload callback keeps it alive after
  // this function returns.
  auto up = std::make_shared<upload::Uploader>();
  up->endpoint = endpoint;
  try {
    if (auto cred = session().credential()) up->user_id = cred->user_id;
  } catch (const std::exception&) {
    // Only recorded beside the upload; not knowing it stops nothing.
  }
  up->cache = &upload_cache();
  up->tickets = [&client](const util::Context& ctx, const std::vector<upload::FileSpec>& specs) {
    std::vector<api::UploadTicketFile> files;
    for (const auto& s : specs) files.push_back({s.md5, s.content_type, s.size});
    api::UploadTicketData data;
    try {
      data = client.upload_tickets(ctx, files);
    } catch (const transport::APIError& e) {
      // These two statuses are taken to mean that the endpoint offers no uploads, and become a
      // not-implemented error with another way to pass the file. Any other status, such as 401 or
      // 500, is rethrown unchanged.
      if (e.http_status() != 404 && e.http_status() != 503) throw;
      throw transport::refusal_as(e, errors::code::kNotImplemented,
                                  "this endpoint does not accept local file uploads: " + e.api_message(),
                                  "host the file at an https:// URL and pass that, or pass task:<task_id> to reuse an "
                                  "artifact from a previous `velmor gen`");
    }
    std::vector<upload::Ticket> tickets;
    for (const auto& t : data.tickets) tickets.push_back({t.md5, t.key, t.upload_url, t.url, t.content_type, t.size});
    return tickets;
  };
  up->put = [&downloader](const util::Context& ctx, const std::string& url, const std::string& type, int64_t size,
                          int fd, const std::string& name) { return downloader.put(ctx, url, type, size, fd, name); };
  up->head = [&downloader](const util::Context& ctx, const std::string& url) { return downloader.head(ctx, url); };
  // Each upload reports where the resolver that asks for it reports.
  r.upload = [up](const util::Context& ctx, const std::string& path, const util::Notify& notify) {
    // Works on a copy, so setting `notify` for one upload does not redirect the messages of
    // another that uses the same template.
    upload::Uploader u = *up;
    u.notify = notify;
    return u.resolve(ctx, path);
  };
  return r;
}

transfer::Downloader& App::downloader() {
  if (!downloader_) {
    // Building the output first matters here, because the progress callback is taken from out()
    // while the downloader is being made.
    building("downloader");
    make_output();
    downloader_ = std::make_unique<transfer::Downloader>(http_client(std::chrono::seconds(600)), out().progress_notify());
    downloader_->set_meter({
        .update = [this](std::string_view name, int64_t done, int64_t total) { out().transfer_progress(name, done, total); },
        .end = [this] { out().transfer_end(); },
    });
  }
  return *downloader_;
}

// Still goes through trust() and network(), so on another thread it relies on share_with_threads()
// having built both.
std::unique_ptr<transfer::Downloader> App::worker_downloader(util::Notify notify) {
  return std::make_unique<transfer::Downloader>(http_client(transfer::kTransferTimeout), std::move(notify));
}

// The settings and catalog are read when a callback runs, not when the choice is made. The
// callbacks hold `this`, so the result must not outlive the App.
gen::ModelChoice App::model_choice() {
  make_output();
  return gen::ModelChoice{
      .configured_default = [this](const std::string& type) { return config().default_model_for(type); },
      .catalog = [this](bool refresh) { return catalog(refresh); },
      // A side check: whatever keeps the cached registry from being read stays quiet.
      .detail =
          [this](const std::string& model_id) {
            return catalog::describe(catalog_rows(false, [](const std::string&) {}), model_id);
          },
      .progress = out().progress_notify(),
      .warn = [this](const std::string& line) { out().warn(line); },
  };
}

gen::Ports App::gen_ports() {
  // Everything is built into locals first, which fixes the order in which failures surface. The
  // endpoint is a copy, while the client, ledger and downloader are references to objects this App
  // owns, so the ports must not outlive it.
  const std::string endpoint = this->endpoint();
  api::Client& client = this->client();
  const ledger::Ledger& ledger = this->ledger();
  gen::ModelChoice models = model_choice();
  transfer::Downloader& downloader = this->downloader();
  return gen::Ports{
      .ctx = ctx_,
      .endpoint = endpoint,
      .client = client,
      .ledger = ledger,
      .request_locks = request_locks(),
      .downloader = downloader,
      .resolver = [this, &client, &ledger, &downloader, endpoint] { return resolver(ledger, client, downloader, endpoint); },
      .models = std::move(models),
      .user_id =
          [this] {
            auto cred = session().credential();
            // A run without a credential yields an empty user id instead of an error.
            return cred ? cred->user_id : std::string();
          },
      .configured_output_dir = [this] { return config().output_dir; },
      .now = deps_.now,
      .sleep = deps_.sleep,
      .progress = out().progress_notify(),
      .warn = [this](const std::string& line) { out().warn(line); },
      .emit = [this](const output::Result& r) { out().emit_result(r); },
  };
}

}  // namespace velmor::cli
