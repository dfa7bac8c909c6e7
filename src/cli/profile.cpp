/*
 * Shows which endpoints the user can work with and changes the one that later commands use by
 * default. add_profile hangs the group under the given parser and hands its two subcommands
 * closures that call the run functions. Listing only reads the config and the credential store,
 * while switching saves a new config and puts it back into the app, so that later reads in the
 * same run see it. Both fill one output::Document with JSON members and text lines from the same
 * values and emit it once at the end.
 */
#include "cli/profile.hpp"

#include <algorithm>
#include <set>

#include "cli/app.hpp"
#include "config/endpoint.hpp"
#include "errors/errors.hpp"
#include "util/build_info.hpp"

namespace velmor::cli {

namespace {

std::string profile_long_help() {
  return std::string("One velmor serves both sites of the service: `ai` and `cn` are aliases for the\n"
                     "international site (") +
         build::kSiteAI + ") and the China site (" + build::kSiteCN +
         "),\nand any absolute URL is equally valid, such as the development sites " + build::kDevExample +
         " and\n" + build::kDevExampleCN + ", or http://localhost:8080.\n\n"
         "Credentials, the task ledger, the upload cache and the model catalog are already\n"
         "stored per endpoint, so switching profiles never mixes two accounts. This command\n"
         "only saves typing --endpoint on every call.";
}

}  // namespace

void add_profile(CLI::App& parent, App& app) {
  Command& group = app.commands().add(parent, "profile", "Inspect and switch the default endpoint",
                                      profile_long_help(), ArgsRule::none());
  Command& list = app.commands().add(*group.cli, "list", "List endpoints with stored credentials", "",
                                     ArgsRule::none());
  // The closure holds app by reference, so app must outlive the command tree that keeps the
  // closure.
  list.run = [&app](const std::vector<std::string>&) { run_profile_list(app); };
  Command& use = app.commands().add(*group.cli, "use <ai|cn|url>", "Set the default endpoint for later commands", "",
                                    ArgsRule::exact(1));
  // args.at(0) is present because the exact(1) rule is checked before run is called.
  use.run = [&app](const std::vector<std::string>& args) { run_profile_use(app, ProfileUseOptions{args.at(0)}); };
}

void run_profile_list(App& app) {
  config::Config& cfg = app.config();
  const std::string active = app.endpoint();
  const auth::Store& store = app.store();
  // The set drops duplicates and sorts: an active endpoint that is also an alias target or has
  // credentials appears once. The active one and both aliases are listed even when nothing is
  // stored for them.
  std::set<std::string> endpoints{active, config::resolve_endpoint_alias("ai"), config::resolve_endpoint_alias("cn")};
  for (auto& e : store.endpoints()) endpoints.insert(e);

  output::Document doc;
  util::Json profiles = util::Json::array();
  for (const auto& endpoint : endpoints) {
    auto cred = store.get(endpoint);
    std::string alias = config::endpoint_alias_of(endpoint);
    std::string method = cfg.auth_method_for(endpoint);
    std::string team = cfg.default_team_for(endpoint);

    util::Json entry = util::Json::object();
    entry["endpoint"] = endpoint;
    // Optional members are left out when empty, so a reader must test for the key; active and
    // logged_in are present in each entry.
    if (!alias.empty()) entry["alias"] = alias;
    entry["active"] = endpoint == active;
    entry["logged_in"] = cred.has_value();
    if (cred && !cred->email.empty()) entry["email"] = cred->email;
    if (!method.empty()) entry["auth_method"] = method;
    if (!team.empty()) entry["default_team"] = team;
    profiles.push_back(std::move(entry));

    std::string line = (endpoint == active ? "* " : "  ") + endpoint;
    if (!alias.empty()) line += " (" + alias + ")";
    line += cred ? " — " + cred->email : " — not signed in";
    if (!team.empty()) line += " — bills team " + team;
    doc.lines.push_back(line);
  }
  doc.members = {{"active", active}, {"profiles", std::move(profiles)}};
  app.out().emit_document(std::move(doc));
}

void run_profile_use(App& app, const ProfileUseOptions& opts) {
  std::string endpoint;
  try {
    // Normalizing comes before the config update, so a bad endpoint leaves the saved default as it
    // was.
    endpoint = config::normalize_endpoint(opts.endpoint);
  } catch (const util::Error& e) {
    throw errors::invalid_argument("invalid endpoint " + util::quote(opts.endpoint) + ": " + e.message(),
                                   std::string("pass `ai`, `cn`, or an absolute URL such as ") + build::kDevExample,
                                   e.clone());
  }
  // The updated config replaces the app's own before cfg is bound, so the team lookup below reads
  // the new state and not the one loaded earlier.
  config::Config& cfg = app.config() =
      config::update(app.env(), app.ctx(), [&](config::Config& c) { c.endpoint = endpoint; });
  auto cred = app.store().get(endpoint);
  const std::string team = cfg.default_team_for(endpoint);

  output::Document doc;
  doc.lines.push_back("default endpoint: " + endpoint);
  if (cred) {
    doc.lines.push_back("signed in as " + cred->email);
  } else {
    // The login hint is a progress line and stays out of the document, which states only "not
    // signed in".
    app.out().progress("no stored credentials for " + endpoint + "; run `velmor login`");
    doc.lines.push_back("not signed in");
  }
  if (!team.empty()) doc.lines.push_back("gen bills team " + team);
  doc.members = {{"alias", config::endpoint_alias_of(endpoint)},
                 {"default_team", team},
                 {"endpoint", endpoint},
                 {"logged_in", cred.has_value()}};
  app.out().emit_document(std::move(doc));
}

}  // namespace velmor::cli
