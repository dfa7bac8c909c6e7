/*
 * Registers the `config` command group and carries out its three commands: showing the effective
 * settings, choosing the team to bill, and recording a Google OAuth client. Command lambdas copy
 * the positional argument into an options struct and pass it to a run function, which checks it
 * before changing anything. Changes go through `config::update`, and its result replaces
 * `app.config()` so that later reads in the same process see the new settings. Team and sign-in
 * method are looked up per endpoint, while the OAuth client is one pair for the whole
 * configuration.
 */
#include "cli/config.hpp"

#include "cli/app.hpp"
#include "config/endpoint.hpp"
#include "config/paths.hpp"
#include "errors/errors.hpp"
#include "oauth/client.hpp"
#include "output/read.hpp"

namespace velmor::cli {

namespace {

// This text promises that membership is not checked locally. `run_config_set_team` keeps to it by
// testing only that the id is not empty.
const char* kSetTeamLong =
    "Record the team that `velmor gen` should bill on this endpoint.\n"
    "\n"
    "The team is never taken from the token automatically, even though the token\n"
    "carries a current_team_id. Spending a team's credits has to be a deliberate act:\n"
    "unlike the web app there is no visible \"team canvas\" here, so an implicit choice\n"
    "would leave nothing on screen to say whose credits were being spent.\n"
    "\n"
    "Membership is not checked locally — a cached list goes stale, and the signed\n"
    "token is the only authority. The server rejects a team this account does not\n"
    "belong to.";

const char* kSetGoogleClientLong =
    "Record the OAuth client for this installation, once, instead of passing\n"
    "VELMOR_GOOGLE_CLIENT_ID on every call.\n"
    "\n"
    "Released binaries normally have the client baked in at build time and need none\n"
    "of this. Use it for a build from source, or to point a stock binary at a\n"
    "different client.\n"
    "\n"
    "The client must be a Google OAuth **Desktop app** client, and its id has to be in\n"
    "the server's own allowed-client list for the endpoint you sign in to — otherwise\n"
    "the ID token is refused with \"invalid google token\" no matter what is set here.\n"
    "\n"
    "A Desktop client's secret is not confidential (PKCE protects the exchange), but\n"
    "--secret-stdin reads it from stdin anyway so it stays out of the shell history\n"
    "and out of process listings:\n"
    "\n"
    "  velmor config set-google-client <client_id> --secret-stdin < secret.txt";

// A result document in the human form, or the given object with --json.
void emit(App& app, std::vector<std::string> lines, util::Json members) {
  output::Document doc;
  doc.members = std::move(members);
  doc.lines = std::move(lines);
  app.out().emit_document(std::move(doc));
}

}  // namespace

// The group itself gets no run function; only its subcommands do. The option structs are shared
// with the lambdas because the flags are bound to their fields and must stay valid until the
// command has run.
void add_config(CLI::App& parent, App& app) {
  Command& group = app.commands().add(parent, "config", "Read and write ~/.velmor/config", "", ArgsRule::none());

  Command& show = app.commands().add(*group.cli, "show", "Show the effective settings for this endpoint", "",
                                     ArgsRule::none());
  show.run = [&app](const std::vector<std::string>&) { run_config_show(app); };

  auto team_opts = std::make_shared<SetTeamOptions>();
  Command& team = app.commands().add(*group.cli, "set-team [team_id]",
                                     "Bill a team instead of the personal account on this endpoint", kSetTeamLong,
                                     ArgsRule::at_most(1));
  add_bool_flag(*team.cli, "--clear", team_opts->clear, "bill the personal account again");
  team.run = [&app, team_opts](const std::vector<std::string>& args) {
    // Presence is kept apart from the value, so `set-team ""` is reported as an empty id and plain
    // `set-team` as a missing one. The argument rule admits at most one word, so args[0] is the
    // whole input.
    team_opts->has_team = !args.empty();
    team_opts->team_id = args.empty() ? "" : args[0];
    run_config_set_team(app, *team_opts);
  };

  auto google_opts = std::make_shared<SetGoogleClientOptions>();
  Command& google = app.commands().add(*group.cli, "set-google-client [client_id]",
                                       "Record the Google OAuth client used by `login --method google`",
                                       kSetGoogleClientLong, ArgsRule::at_most(1));
  add_bool_flag(*google.cli, "--secret-stdin", google_opts->secret_stdin, "read the client secret from stdin");
  add_bool_flag(*google.cli, "--clear", google_opts->clear, "remove the configured client");
  google.run = [&app, google_opts](const std::vector<std::string>& args) {
    google_opts->has_client_id = !args.empty();
    google_opts->client_id = args.empty() ? "" : args[0];
    run_config_set_google_client(app, *google_opts);
  };
}

// Reads the settings and reports them twice, as lines for people and as JSON members. Neither form
// contains the client secret, only whether there is one, and that must stay so when fields are
// added.
void run_config_show(App& app) {
  const std::string endpoint = app.endpoint();
  config::Config& cfg = app.config();
  const std::string file = app.home_file("config").string();
  // The environment is passed along with the stored pair, so the client shown may come from
  // outside the settings file; `client.source` says which one was chosen.
  oauth::ClientChoice client = oauth::client_credentials(app.env(), cfg.google_client_id, cfg.google_client_secret);
  const std::string method = cfg.auth_method_for(endpoint);
  const std::string team = cfg.default_team_for(endpoint);

  std::vector<std::string> lines = {"config file: " + file, "endpoint: " + endpoint};
  // An inferred method is marked as such in the text, while the JSON `auth_method` keeps the
  // stored value and is an empty string in that case.
  lines.push_back(method.empty() ? "sign-in method: " + config::infer_auth_method(endpoint) + " (inferred)"
                                 : "sign-in method: " + method);
  lines.push_back(team.empty() ? "gen bills: the personal account" : "gen bills: team " + team);
  if (!cfg.output_dir.empty()) lines.push_back("output dir: " + cfg.output_dir);
  lines.push_back(client.id.empty()
                      ? "google oauth client: none configured — `velmor config set-google-client <client_id>`"
                      : "google oauth client: " + client.id + " from " + client.source +
                            (client.secret.empty() ? " (no client secret)" : " (with client secret)"));

  util::Json doc = util::Json::object();
  doc["alias"] = config::endpoint_alias_of(endpoint);
  doc["auth_method"] = method;
  doc["config_file"] = file;
  // An unset model is written as null, unlike the team and output directory, which appear as empty
  // strings. Scripts that read the JSON can depend on this difference.
  doc["default_model"] = cfg.default_model.empty() ? util::Json(nullptr) : util::Json(cfg.default_model);
  doc["default_team"] = team;
  doc["endpoint"] = endpoint;
  doc["google_client_id"] = client.id;
  doc["google_client_source"] = client.source;
  doc["google_has_client_secret"] = !client.secret.empty();
  doc["output_dir"] = cfg.output_dir;
  emit(app, std::move(lines), std::move(doc));
}

// Requires exactly one of a team id and --clear; both together or neither is an error, raised
// before the settings are touched.
void run_config_set_team(App& app, const SetTeamOptions& opts) {
  if (opts.clear && opts.has_team) {
    throw errors::invalid_argument("--clear cannot be combined with a team id",
                                   "pass either a team id or --clear, not both");
  }
  if (!opts.clear && !opts.has_team) {
    throw errors::invalid_argument("a team id is required",
                                   "pass a team id, or --clear to bill the personal account again");
  }
  const std::string endpoint = app.endpoint();
  std::string team;
  if (opts.has_team) {
    // Surrounding blanks are dropped before the test, so an argument of blanks alone is refused as
    // well. With --clear this block is skipped and `team` stays empty, which from here on means
    // the personal account.
    team = util::trim(opts.team_id);
    if (team.empty()) throw errors::invalid_argument("the team id is empty", "pass a non-empty team id, or --clear");
  }
  // The setting is stored for the current endpoint only, so choosing a team on one endpoint does
  // not select it on another.
  app.config() = config::update(app.env(), app.ctx(), [&](config::Config& c) { c.set_default_team(endpoint, team); });

  std::vector<std::string> lines;
  if (team.empty()) {
    lines.push_back("gen now bills the personal account on " + endpoint);
  } else {
    lines.push_back("gen now bills team " + team + " on " + endpoint);
    lines.push_back("run `velmor whoami` to confirm, or `velmor config set-team --clear` to undo");
  }
  emit(app, std::move(lines), {{"default_team", team}, {"endpoint", endpoint}});
}

// Either removes the stored client or replaces it. All checks on the arguments come before stdin
// is read, so a missing or blank client id fails without consuming the secret.
void run_config_set_google_client(App& app, const SetGoogleClientOptions& opts) {
  app.config();  // a damaged settings file fails before the secret is asked for
  if (opts.clear) {
    if (opts.has_client_id || opts.secret_stdin) {
      throw errors::invalid_argument("--clear cannot be combined with other arguments",
                                     "pass either a client id or --clear, not both");
    }
    // Id and secret are cleared together, so no secret is left behind without its client.
    app.config() = config::update(app.env(), app.ctx(), [](config::Config& c) {
      c.google_client_id.clear();
      c.google_client_secret.clear();
    });
    output::Result r = output::new_result("succeeded");
    r.human_lines.push_back("removed the configured Google OAuth client");
    app.out().emit_result(r);
    return;
  }
  if (!opts.has_client_id)
    throw errors::invalid_argument("a client id is required", "pass the client id, or --clear to remove it");
  const std::string id = util::trim(opts.client_id);
  if (id.empty()) throw errors::invalid_argument("the client id is empty", "pass a non-empty client id");
  std::string secret;
  if (opts.secret_stdin) {
    try {
      secret = util::trim(app.input().read_password(app.ctx()));
      // Registered as soon as it is read, ahead of the remaining steps, which may raise errors or
      // print output.
      app.secrets().add(secret);
    } catch (const util::Cancelled&) {
      // This handler comes first so that a cancellation passes through unchanged; the one below
      // would turn it into an invalid-argument error about stdin.
      throw;
    } catch (const std::exception& e) {
      throw errors::invalid_argument("could not read the client secret: " + std::string(e.what()),
                                     "pipe the client secret on stdin");
    }
    // An empty secret is an error only when --secret-stdin asked for one. Without the flag, an
    // empty string is the normal case.
    if (secret.empty())
      throw errors::invalid_argument("the client secret is empty", "provide the client secret, or omit --secret-stdin");
  }
  app.config() = config::update(app.env(), app.ctx(), [&](config::Config& c) {
    c.google_client_id = id;
    // Written even when empty: recording an id without --secret-stdin also removes the secret
    // stored earlier, so an old secret is never paired with a new id.
    c.google_client_secret = secret;
  });
  const std::string file = app.home_file("config").string();

  emit(app,
       {"Google OAuth client: " + id, "stored in " + file + " (mode 0600)",
        secret.empty() ? "no client secret stored; add one with --secret-stdin if Google issued one"
                       : "client secret stored",
        "next: `velmor login --method google`"},
       {{"config_file", file}, {"google_client_id", id}, {"has_client_secret", !secret.empty()}});
}

}  // namespace velmor::cli
