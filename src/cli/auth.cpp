/*
 * Signs a user in, signs them out and shows the current account, each for one endpoint. The add_
 * functions register a command whose action calls the matching run_ function after parsing; flags
 * land in an options struct shared with that action. Login turns the answer of one of three
 * sign-in methods into a credential in the store, and logout removes it from there. Whoami goes
 * through the session and the client instead, and needs a credential or an environment variable to
 * be present.
 */
#include "cli/auth.hpp"

#include <memory>
#include <tuple>

#include "cli/app.hpp"
#include "cli/choice.hpp"
#include "cli/login.hpp"
#include "errors/errors.hpp"
#include "util/build_info.hpp"
#include "util/record.hpp"
#include "util/url.hpp"

namespace velmor::cli {

namespace {

// Text that does not parse as a URL is returned unchanged, so the help still has something to
// show.
std::string host_of(const char* url) {
  auto u = util::parse_url(url);
  return u ? u->host : url;
}

// Words joined into lines of at most `width` columns.
std::string wrap(const std::string& text, size_t width) {
  std::string out, line;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    // The last word has no space after it: it ends at the end of the text, and start then lands
    // one past the end, which stops the loop.
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    start = end + 1;
    // The 1 is the joining space. With width 10, "sign in with Google" breaks after "sign in" (7 +
    // 1 + 4 = 12) and again after "with" (4 + 1 + 6 = 11). A word longer than the width gets a
    // line of its own, uncut, because an empty line is never flushed. Sizes are bytes, so
    // non-ASCII text wraps early.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  // The last line carries no newline; the caller adds its own spacing.
  return out + line;
}

std::string login_long_help() {
  // The host names come from build constants, so the length of this paragraph is not fixed and it
  // is wrapped at run time. The rest of the help is broken by hand.
  const std::string choice =
      "Without --method the endpoint decides: " + host_of(build::kSiteCN) +
      " signs in with email and password, every other endpoint with Google, because the production international "
      "site " + host_of(build::kSiteAI) +
      " offers Google only. The first method that works for an endpoint is remembered for it, so an environment "
      "that differs from its site's default, such as the development host " + host_of(build::kDevExample) +
      ", which accepts email, needs --method just once.";
  return "Sign in with Google, with email and password, or with a CLI key.\n\n"
         "  --method google   opens a browser, signs in with Google, and completes the\n"
         "                    exchange over a loopback redirect with PKCE\n"
         "  --method email    reads the password from stdin without echoing it\n"
         "  --method key      reads a CLI key (velmor_sk_...) from stdin without echoing\n"
         "                    it; issue one in the web app. The key never expires and the\n"
         "                    CLI renews the session with it automatically, so this is\n"
         "                    the method that works unattended \xE2\x80\x94 and it works no matter\n"
         "                    how the web account signs in\n\n" +
         wrap(choice, 79) +
         "\n\n"
         "There are deliberately no --password or --key flags: they would land in the\n"
         "shell history and in process listings. For CI and containers set VELMOR_KEY\n"
         "(a CLI key, exchanged automatically) or VELMOR_TOKEN (a raw access token,\n"
         "used as-is) instead of logging in.\n\n"
         "Credentials are stored per endpoint in ~/.velmor/credentials with mode 0600.\n"
         "The same email is a different account on each site, so logging in to one\n"
         "endpoint never affects another.";
}

}  // namespace

void add_login(CLI::App& parent, App& app) {
  // The flag readers keep references to these fields and write to them during parsing, after this
  // function has returned. The copy of the pointer held by cmd.run keeps the struct alive until
  // then.
  auto opts = std::make_shared<LoginOptions>();
  Command& cmd = app.commands().add(parent, "login", "Sign in and store credentials for this endpoint",
                                    login_long_help(), ArgsRule::none());
  add_string_flag(*cmd.cli, "--email", opts->email, "account email for --method email (prompted when omitted)");
  add_string_flag(*cmd.cli, "--method", opts->method,
                  "sign-in method: google|email|key (default: inferred from the endpoint, then remembered)");
  cmd.run = [&app, opts](const std::vector<std::string>&) { run_login(app, *opts); };
}

void run_login(App& app, const LoginOptions& opts) {
  const std::string endpoint = app.endpoint();
  const LoginMethod how = resolve_login_method(opts.method, app.config(), endpoint);
  // Announced before any sign-in step starts, and only when the user did not choose the method, so
  // an inferred or remembered choice is not a surprise.
  if (how.source != "--method") app.out().progress("signing in with " + how.method + " (" + how.source + "); pass --method to choose");

  api::LoginData data;
  // Stays empty for google and email, so cred.cli_key is filled only after a key login.
  std::string key;
  if (how.method == "key") {
    std::tie(data, key) = login_with_key(app, endpoint);
  } else if (how.method == "google") {
    // Whatever is neither "key" nor "google" takes the email branch below, so a new method name
    // needs a branch of its own.
    data = login_with_google(app);
  } else {
    data = login_with_email(app, endpoint, opts.email);
  }
  // Both tokens are registered before the messages and the document that follow are written.
  app.secrets().add(data.token);
  app.secrets().add(data.refresh_token);
  auth::Credential cred = auth::credential_from_login(endpoint, data);
  cred.cli_key = key;
  // Stored before the settings are touched: if recording the method fails, the login itself still
  // holds.
  app.store().put(cred);
  try {
    // The method is recorded under this endpoint alone, and the result replaces the settings held
    // in memory. Only util::Error is reduced to a warning; other exceptions leave the function.
    app.config() =
        config::update(app.env(), app.ctx(), [&](config::Config& c) { c.set_auth_method(endpoint, how.method); });
  } catch (const util::Error& e) {
    app.out().warn("signed in, but could not record the sign-in method for next time: " + e.message());
  }
  app.out().progress("signed in to " + endpoint + " as " + cred.email + " (credentials in " +
                     app.store().path().string() + ", mode 0600)");

  output::Document doc;
  // The members describe the account and the session's expiry; the tokens and the CLI key are left
  // out of the output. This reference points into doc, so it must not be used after the move
  // below.
  util::Json& m = doc.members;
  m["auth_method"] = how.method;
  m["email"] = cred.email;
  m["endpoint"] = endpoint;
  m["expires_at"] = cred.expires_at;
  m["teams"] = util::record_json(data.teams);  // null when the answer had none
  m["user_id"] = cred.user_id;
  m["username"] = cred.username;
  doc.lines = {"logged in: " + cred.email, "endpoint: " + endpoint, "method: " + how.method};
  app.out().emit_document(std::move(doc));
}

void add_logout(CLI::App& parent, App& app) {
  auto opts = std::make_shared<LogoutOptions>();
  Command& cmd =
      app.commands().add(parent, "logout", "Remove stored credentials for this endpoint", "", ArgsRule::none());
  add_bool_flag(*cmd.cli, "--all", opts->all, "remove credentials for every endpoint");
  cmd.run = [&app, opts](const std::vector<std::string>&) { run_logout(app, *opts); };
}

void run_logout(App& app, const LogoutOptions& opts) {
  const auth::Store& store = app.store();
  output::Result r = output::new_result("succeeded");
  if (opts.all) {
    // A list of its own, taken before the loop starts to remove entries. This branch does not
    // resolve the current endpoint at all.
    const std::vector<std::string> endpoints = store.endpoints();
    for (const auto& e : endpoints) {
      store.remove(e);
      app.out().progress("signed out of " + e);
    }
    // Counts the endpoints listed, so an empty store reports 0 and still succeeds.
    r.human_lines.push_back(util::format("removed %d stored session(s)", static_cast<int>(endpoints.size())));
  } else {
    const std::string endpoint = app.endpoint();
    // The return value of remove picks the message; having no session is not an error, and the
    // result stays "succeeded".
    r.human_lines.push_back(store.remove(endpoint) ? "signed out of " + endpoint : "no stored session for " + endpoint);
  }
  app.out().emit_result(r);
}

void add_whoami(CLI::App& parent, App& app) {
  Command& cmd = app.commands().add(parent, "whoami", "Show the signed-in account, endpoint and available credits", "",
                                    ArgsRule::none());
  cmd.run = [&app](const std::vector<std::string>&) { run_whoami(app); };
}

void run_whoami(App& app) {
  const std::string endpoint = app.endpoint();
  api::Client& client = app.client();
  auth::Session& session = app.session();
  // One of the three sources is enough. Testing here, before the balance is requested, gives a
  // signed-out user the exact login command to run.
  if (!session.credential() && !session.using_env_token() && !session.using_env_key()) {
    throw errors::unauthenticated("not logged in to " + endpoint, "run `velmor login --endpoint " + endpoint + "`");
  }
  const api::PointsBalance balance = client.balance(app.ctx());
  // The call may have renewed the session: show the credential as it is now.
  const std::optional<auth::Credential> cred = session.credential();
  // This command has no --team flag, so the empty string makes the lookup start at the endpoint's
  // default team.
  const BillingTeam billing = resolve_billing_team(app, "", endpoint);
  // The order matters when several sources are present: the token variable is named first, then
  // the key variable, then the stored credential.
  const std::string auth_source =
      session.using_env_token() ? "VELMOR_TOKEN" : session.using_env_key() ? "VELMOR_KEY" : "credentials";
  const std::string billing_line =
      billing.team_id.empty() ? "next gen bills: the personal account (" + balance.user_id + ")"
                              : "next gen bills: team " + billing.team_id + " (from " + billing.source + ")";

  output::Document doc;
  util::Json& m = doc.members;
  m["endpoint"] = endpoint;
  m["available_points"] = balance.available_points;
  m["total_points"] = balance.total_points;
  m["frozen_points"] = balance.frozen_points;
  m["plan"] = balance.plan;
  m["billing_account_type"] = billing.team_id.empty() ? "user" : "team";
  // Present only when a team pays, whereas billing_source is written either way.
  if (!billing.team_id.empty()) m["billing_team_id"] = billing.team_id;
  m["billing_source"] = billing.source;
  m["auth_source"] = auth_source;
  m["user_id"] = cred ? cred->user_id : balance.user_id;
  // Without a credential these members are absent rather than null, and user_id above comes from
  // the balance answer.
  if (cred) {
    m["email"] = cred->email;
    m["username"] = cred->username;
    m["user_type"] = cred->user_type;
    m["expires_at"] = cred->expires_at;
    m["current_team_id"] = cred->current_team_id;
    // No teams is written as null, not as an empty array.
    m["teams"] = cred->teams.empty() ? util::Json(nullptr) : util::record_json(cred->teams);
  }

  auto& lines = doc.lines;
  if (cred) {
    lines.push_back("account: " + cred->email + " (" + cred->user_id + ")");
  } else {
    lines.push_back("account: " + balance.user_id + " (via " + auth_source + ")");
  }
  lines.push_back("endpoint: " + endpoint);
  // The cast makes the argument match %lld whatever integer type the field has.
  lines.push_back(util::format("available points: %lld (plan %s)", static_cast<long long>(balance.available_points),
                               balance.plan));
  if (cred) {
    if (cred->teams.empty()) lines.push_back("teams: none");
    for (const auto& t : cred->teams) {
      lines.push_back("team: " + t.team_id + " " + t.team_name +
                      (t.team_id == cred->current_team_id ? " (current)" : ""));
    }
    lines.push_back("session valid until: " + cred->expires_at);
  }
  lines.push_back(billing_line);
  // The balance call above names no team, so its points need this note whenever a team is the one
  // billed.
  if (!billing.team_id.empty()) {
    lines.push_back("note: the points above are the personal wallet; the team's balance is only checked server-side");
  }
  app.out().emit_document(std::move(doc));
}

}  // namespace velmor::cli
