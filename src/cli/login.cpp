/*
 * Picks a way to sign in to an endpoint and carries it out: by Google identity, by CLI key, or by
 * email and password. resolve_login_method settles the method; each login_with_ function then
 * gathers its credential, makes one service call through app.anonymous() with a device id, and
 * returns the service's LoginData. Secrets that are read or received are handed to app.secrets()
 * before they are sent. When the service answers that the caller is unauthenticated,
 * refused_sign_in swaps in advice that fits the method. new_google_flow builds the browser flow
 * from the environment, the settings and the App.
 */
#include "cli/login.hpp"

#include "auth/session.hpp"
#include "cli/app.hpp"
#include "config/endpoint.hpp"
#include "errors/errors.hpp"
#include "oauth/client.hpp"
#include "oauth/flow.hpp"
#include "transport/errors.hpp"
#include "util/strings.hpp"

namespace velmor::cli {

namespace {

// The service's refusal of a sign-in, in the sign-in's own terms: the advice
// every other refused call gets ("run `velmor login`") would only send the
// user back here. Any other failure is mapped as every service call's is.
template <class Explain>
std::exception_ptr refused_sign_in(std::exception_ptr e, Explain explain) {
  // Rethrows only to look at the type and hands the result back as a pointer, so a caller has to
  // rethrow it for the failure to go on. An exception not derived from std::exception passes
  // through the empty handler and comes back unchanged.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    const auto* api = util::find_in_chain<transport::APIError>(ex);
    if (!api || !api->is_unauthenticated()) return transport::to_cli_error(e);
    return std::make_exception_ptr(explain(*api));
  } catch (...) {
  }
  return e;
}

}  // namespace

namespace {

// Matches lower case only. The flag is folded before it gets here and a remembered value is not,
// so a stored "Google" counts as unknown.
bool known_method(const std::string& m) { return m == "google" || m == "email" || m == "key"; }

std::string new_sign_in_device_id() { return auth::new_device_id("unknown"); }

// One secret line from standard input, with the prompt and the line end
// written straight to the console when there is one.
std::string read_secret(App& app, const std::string& prompt) {
  const bool terminal = app.input().is_terminal();
  if (terminal) app.out().prompt(prompt);
  // The line end comes from a destructor so that the console also moves to a new line when
  // read_password throws.
  struct LineEnd {
    App& app;
    bool on;
    ~LineEnd() {
      if (on) app.out().prompt("\n");
    }
  } line_end{app, terminal};
  std::string secret = app.input().read_password(app.ctx());
  // Registered before any caller can put it in a message or a request.
  app.secrets().add(secret);
  return secret;
}

}  // namespace

LoginMethod resolve_login_method(const std::string& flag, const config::Config& cfg, const std::string& endpoint) {
  // Trimmed and lower-cased first: " Google " becomes "google", and a flag of blanks alone counts
  // as not given.
  if (std::string m = util::to_lower(util::trim(flag)); !m.empty()) {
    if (!known_method(m)) {
      throw errors::invalid_argument("unknown sign-in method " + util::quote(flag),
                                     "use --method google, --method email or --method key");
    }
    return {m, "--method"};
  }
  // An unknown remembered value is passed over in favour of the inferred method, whereas an
  // unknown flag above is an error.
  if (std::string remembered = cfg.auth_method_for(endpoint); known_method(remembered)) {
    return {remembered, "remembered for " + endpoint};
  }
  return {config::infer_auth_method(endpoint), "inferred from " + endpoint};
}

api::LoginData login_with_google(App& app) {
  // Tested before the flow is built, so a run that nobody can answer fails at once.
  if (!app.interactive()) {
    throw errors::unauthenticated(
        "Google sign-in needs an interactive terminal and a browser",
        "set VELMOR_TOKEN for non-interactive use, or run `velmor login --method email` with the "
        "password on stdin");
  }
  std::unique_ptr<oauth::IdTokenSource> flow = app.google_flow();
  const std::string id_token = flow->id_token(app.ctx());
  app.secrets().add(id_token);
  api::LoginData data;
  // Only the service call is wrapped. A failure inside the flow above reaches the caller as it was
  // thrown, without the advice on accounts.
  try {
    data = app.anonymous()->auth_with_google(app.ctx(), id_token, new_sign_in_device_id());
  } catch (...) {
    std::rethrow_exception(google_auth_error(std::current_exception()));
  }
  if (data.is_new_user) app.out().progress("a new Velmor account was created for this Google identity");
  return data;
}

std::exception_ptr google_auth_error(std::exception_ptr e) {
  return refused_sign_in(e, [](const transport::APIError& api) {
    // A substring test on the lower-cased message: "Invalid Google token" selects the advice on
    // the OAuth client, any other wording the advice on an unlinked account. The service's own
    // message is kept in both cases.
    const bool token_refused = util::to_lower(api.api_message()).find("google token") != std::string::npos;
    return transport::refusal_as(
        api, errors::code::kUnauthenticated, api.api_message(),
        token_refused ? "the server rejected the Google ID token itself: most often this OAuth client id is not in the "
                        "endpoint's allowed client list, so confirm it with whoever operates the endpoint, or sign in "
                        "with `velmor login --method email`"
                      : "the Google identity was accepted, so this usually means the account exists with a password "
                        "and has never been linked to Google: sign in with Google once in the web app to link them, "
                        "or run `velmor login --method email`");
  });
}

std::pair<api::LoginData, std::string> login_with_key(App& app, const std::string& endpoint) {
  std::string raw;
  try {
    raw = read_secret(app, "CLI key for " + endpoint + ": ");
  } catch (const util::Cancelled&) {
    // Caught ahead of util::Error and passed on, so a cancelled prompt is not reported as an
    // unreadable key.
    throw;
  } catch (const util::Error& e) {
    throw errors::invalid_argument("could not read the CLI key: " + e.message(),
                                   "pipe the key on stdin, set VELMOR_KEY, or run in a terminal");
  }
  const std::string key = util::trim(raw);
  if (key.empty()) throw errors::invalid_argument("no CLI key was provided", "paste the key issued in the web app");
  const std::string prefix = config::expected_key_prefix(endpoint);
  // The prefix decides before anything is sent, so a key without this endpoint's prefix is refused
  // here, with no request made. The trimmed key goes back with the answer.
  if (util::starts_with(key, prefix)) {
    try {
      return {app.anonymous()->exchange_cli_key(app.ctx(), key, new_sign_in_device_id()), key};
    } catch (...) {
      std::rethrow_exception(refused_sign_in(std::current_exception(), [&](const transport::APIError& api) {
        return transport::refusal_as(api, errors::code::kUnauthenticated, auth::key_rejected_text(endpoint),
                                     "issue a new key in the web app and sign in with that one");
      }));
    }
  }
  // Reached only when the endpoint's own prefix did not match, so the general prefix here means a
  // key of the other site.
  if (util::starts_with(key, "velmor_sk_")) {
    throw errors::invalid_argument(
        util::format("this key does not match %s (expected prefix %s)", endpoint, prefix),
        "issue a key on " + endpoint + " itself \xE2\x80\x94 keys are per site and this one belongs to the other site");
  }
  throw errors::invalid_argument("the input does not look like a CLI key",
                                 "paste the full key shown at issuance, it starts with " + prefix);
}

api::LoginData login_with_email(App& app, const std::string& endpoint, const std::string& email_flag) {
  const bool terminal = app.input().is_terminal();
  std::string email = email_flag;
  if (util::trim(email).empty()) {
    // Without a terminal, standard input is kept for the password, so the address has to come by
    // flag.
    if (!terminal) {
      throw errors::invalid_argument("stdin is not a terminal and --email was not given",
                                     "pass --email, or set VELMOR_TOKEN to skip login entirely");
    }
    app.out().prompt("Email for " + endpoint + ": ");
    email = app.input().read_line(app.ctx());
  }
  email = util::trim(email);
  if (email.empty()) throw errors::invalid_argument("email is required", "provide the account email");

  std::string password;
  try {
    password = read_secret(app, "Password: ");
  } catch (const util::Cancelled&) {
    throw;
  } catch (const util::Error& e) {
    throw errors::invalid_argument("could not read password: " + e.message(),
                                   "pipe the password on stdin, or run in a terminal");
  }
  // Only emptiness is tested. Unlike the key and the email, the password is sent untrimmed, since
  // blanks may be part of it.
  if (password.empty()) throw errors::invalid_argument("password is required", "provide the account password");
  try {
    return app.anonymous()->login(app.ctx(), email, password, new_sign_in_device_id());
  } catch (...) {
    std::rethrow_exception(refused_sign_in(std::current_exception(), [](const transport::APIError& api) {
      return transport::refusal_as(api, errors::code::kUnauthenticated, api.api_message(),
                                   "check the email and the password and try again; a forgotten password is reset "
                                   "in the web app");
    }));
  }
}

std::unique_ptr<oauth::IdTokenSource> new_google_flow(App& app) {
  app.network();
  std::string configured_id, configured_secret;
  try {
    // If reading the settings throws, the strings stay empty and the choice below goes on without
    // them.
    configured_id = app.config().google_client_id;
    configured_secret = app.config().google_client_secret;
  } catch (const util::Error&) {
    // A damaged settings file only means no configured client.
  }
  const oauth::ClientChoice client = oauth::client_credentials(app.env(), configured_id, configured_secret);
  app.secrets().add(client.secret);
  if (!client.source.empty() && client.source != "this build") {
    app.out().progress("using the Google OAuth client from " + client.source);
  }
  auto flow = std::make_unique<oauth::Flow>();
  flow->client_id = client.id;
  flow->client_secret = client.secret;
  flow->open_browser = app.browser_opener();
  flow->notify = app.out().progress_notify();
  // Sent as a prompt because --quiet drops progress lines, and the URL must still be seen. The
  // capture is a reference, so the flow must not outlive the App's output.
  flow->show_url = [&out = app.out()](const std::string& line) { out.prompt(line + "\n"); };
  flow->http = app.http_client(std::chrono::seconds(30));
  flow->network_hint = app.network_hint();
  return flow;
}

bool is_interactive(App& app) { return app.input().is_terminal() || app.stderr_is_terminal(); }

}  // namespace velmor::cli
