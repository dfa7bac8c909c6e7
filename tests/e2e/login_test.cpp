/*
 * Drives the login and logout commands end to end against an emulator, then checks exit codes,
 * output, the requests the emulator recorded and the credentials and config files in the home
 * directory. Tests of key, email and logout pass arguments and stdin text to run(). The Google
 * sign-ins call use_fake_google first and then velmor_.run_here, so that the flow hook installed
 * in velmor_.adjust takes effect. That hook sends the sign-in address to follow_redirect, which
 * completes the round trip and leaves the callback's HTTP status in callback_status_.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>

#include "cli/app.hpp"
#include "cli/login.hpp"
#include "oauth/flow.hpp"
#include "support/harness.hpp"
#include "util/form.hpp"

using velmor::testing::read_file;

namespace {

class Login : public velmor::testing::ServiceTest {
 protected:
  // Gives the saved profiles, keyed by endpoint, read afresh from disk on each call so a test can
  // compare before and after a command. The result is JSON null both when the file is absent and
  // when it has no "profiles" entry; an empty profiles object would not compare equal to nullptr.
  nlohmann::json stored() const {
    auto path = home_file("credentials");
    if (!std::filesystem::exists(path)) return nullptr;
    return nlohmann::json::parse(read_file(path))["profiles"];
  }
  // There is no check for a missing file here, so call it only once a successful login or
  // write_settings has created the config.
  nlohmann::json settings() const { return nlohmann::json::parse(read_file(home_file("config"))); }
  // The directory is created first because a test may call this before any command has run in its
  // home.
  void write_settings(const nlohmann::json& cfg) {
    std::filesystem::create_directories(home_file("config").parent_path());
    velmor::testing::write_file(home_file("config"), cfg.dump());
  }

  // Google sign-in inside this process: the real flow factory, pointed at
  // the emulator's fake Google, with a "browser" that follows the redirect
  // back to the loopback callback itself.
  void use_fake_google() {
    velmor_.env()["VELMOR_GOOGLE_CLIENT_ID"] = "emu-client.apps.velmor.test";
    // The lambda keeps a pointer to the fixture and reads the emulator's addresses when a flow is
    // built, not when the hook is installed.
    velmor_.adjust = [this](velmor::cli::Deps& d) {
      // Google sign-in is refused with exit code 3 when there is no terminal, as the "GOOGLE" case
      // in RefusalsStoreNothing shows, so the check has to be answered with true here.
      d.interactive = [](velmor::cli::App&) { return true; };
      d.google_flow = [this](velmor::cli::App& app) {
        auto source = velmor::cli::new_google_flow(app);
        // The addresses and the browser opener are members of the concrete Flow, hence the cast.
        // The pointer is only borrowed: source keeps ownership and is what the command receives.
        auto* flow = dynamic_cast<velmor::oauth::Flow*>(source.get());
        flow->auth_url = emu_.google_auth_url();
        flow->token_url = emu_.google_token_url();
        // The whole browser round trip happens inside this call, so the loopback listener must
        // already be answering when the flow opens the browser.
        flow->open_browser = [this](const std::string& url) { callback_status_ = follow_redirect(url); };
        return source;
      };
    };
  }

  // Returns the status of the loopback callback, or -1 if the first request is not answered with a
  // 302 or the callback cannot be reached. The url must begin with the emulator's base URL,
  // because that many characters are cut off to get the path. httplib does not follow redirects by
  // default, which leaves the Location header readable here.
  int follow_redirect(const std::string& url) {
    httplib::Client google(emu_.base_url());
    auto res = google.Get(url.substr(emu_.base_url().size()).c_str());
    if (!res || res->status != 302) return -1;
    const std::string location = res->get_header_value("Location");
    const size_t path = location.find('/', std::string("http://").size());
    httplib::Client callback(location.substr(0, path));
    auto back = callback.Get(location.substr(path).c_str());
    return back ? back->status : -1;
  }

  // Stays 0 until a browser open is simulated, so a 200 proves that the callback was really
  // requested and served.
  int callback_status_ = 0;
};

TEST_F(Login, KeyThroughAPipeIsStoredAndRenewsALaterRun) {
  auto r = run({"login", "--method", "key", "--json"}, emu_.cli_key() + "\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Parsing the whole of stdout also proves that nothing but the JSON document is written there;
  // progress text belongs on stderr.
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["auth_method"], "key");
  EXPECT_EQ(doc["email"], emu_.email());
  EXPECT_EQ(doc["endpoint"], endpoint());
  EXPECT_EQ(doc["status"], "succeeded");
  EXPECT_EQ(doc["schema_version"], "velmor.cli.v1");
  EXPECT_EQ(doc["user_id"], emu_.user_id());
  for (const char* key : {"expires_at", "teams", "username"}) EXPECT_TRUE(doc.contains(key)) << key;
  EXPECT_EQ(r.err.find("CLI key for"), std::string::npos) << "no prompt without a terminal";
  EXPECT_NE(r.err.find("signed in to " + endpoint() + " as " + emu_.email() + " (credentials in "), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find(emu_.cli_key()), std::string::npos);

  // A copy taken before the token is renewed, so the last check can compare the old token with the
  // one on disk.
  auto cred = stored()[endpoint()];
  EXPECT_EQ(cred["cli_key"], emu_.cli_key());
  // Octal 0600: only the owner may read or write the file, which holds the key and the token.
  EXPECT_EQ(velmor::testing::file_mode(home_file("credentials")), 0600u);
  EXPECT_EQ(settings()["auth_method"][endpoint()], "key");
  ASSERT_EQ(requests_for("ExchangeCLIKey").size(), 1u);
  // Only the length is checked: 11 characters of prefix plus 16 more, 27 in all.
  EXPECT_EQ(requests_for("ExchangeCLIKey")[0]["body"]["device_id"].get<std::string>().size(),
            std::string("velmor-cli-").size() + 16);

  // whoami is given no key, so with the token expired the second exchange can only use the stored
  // one. The count of 2 includes the exchange made by the login, as the recorded requests are not
  // cleared in between.
  emu_.expire_token(cred["token"]);
  auto later = run({"whoami"});
  ASSERT_EQ(later.exit_code, 0) << later.err;
  EXPECT_EQ(requests_for("ExchangeCLIKey").size(), 2u);
  EXPECT_NE(stored()[endpoint()]["token"], cred["token"]);
}

TEST_F(Login, EmailWithFlagReadsThePasswordFromTheFirstLine) {
  // The spaces around the address must be trimmed before it is sent, and the second stdin line
  // must not become part of the password.
  auto r = run({"login", "--method", "email", "--email", "  " + emu_.email() + " "}, emu_.password() + "\nextra\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "status: succeeded\nlogged in: " + emu_.email() + "\nendpoint: " + endpoint() + "\nmethod: email\n");
  EXPECT_EQ(r.err.find("signing in with"), std::string::npos);
  EXPECT_EQ(r.err.find("Password:"), std::string::npos);
  auto calls = requests_for("Login");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["body"]["email"], emu_.email());
  // Passes whether cli_key is stored as null or left out, since indexing a missing key also yields
  // null.
  EXPECT_EQ(stored()[endpoint()]["cli_key"], nullptr);
  EXPECT_EQ(settings()["auth_method"][endpoint()], "email");

  // The method is remembered, and said when it is used.
  auto again = run({"login", "--email", emu_.email()}, emu_.password() + "\n");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.err.find("signing in with email (remembered for " + endpoint() + "); pass --method to choose"),
            std::string::npos)
      << again.err;
}

TEST_F(Login, RefusalsStoreNothing) {
  // input is the text on stdin. Exit code 2 marks input refused before any request is sent; 3
  // marks a refused sign-in, whether by the server or for want of a terminal.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::string message;
    std::string next_step;
  };
  // Well formed, but with the prefix of the other site: it must be refused on the prefix alone,
  // without asking the server.
  const std::string other_site = "velmor_sk_cn_0123456789abcdef";
  // Near neighbours are told apart on purpose: a line of spaces is "no key", while empty stdin is
  // a read error with its own advice. A blank --email counts as not given. "GOOGLE" gets the
  // Google refusal rather than "unknown method", so the flag ignores case there.
  const std::vector<Case> cases = {
      {{"--method", "key"},
       other_site + "\n",
       2,
       "this key does not match " + endpoint() + " (expected prefix velmor_sk_ai_)",
       "issue a key on " + endpoint() +
           " itself \xE2\x80\x94 keys are per site and this one belongs to the other site"},
      {{"--method", "key"},
       "hello\n",
       2,
       "the input does not look like a CLI key",
       "paste the full key shown at issuance, it starts with velmor_sk_ai_"},
      {{"--method", "key"}, "  \n", 2, "no CLI key was provided", "paste the key issued in the web app"},
      {{"--method", "key"},
       "",
       2,
       "could not read the CLI key: EOF",
       "pipe the key on stdin, set VELMOR_KEY, or run in a terminal"},
      {{"--method", "key"},
       "velmor_sk_ai_unknownkey000000000000\n",
       3,
       "the CLI key for " + endpoint() + " was rejected: it may have been revoked, or the account is frozen",
       "issue a new key in the web app and sign in with that one"},
      {{"--method", "email", "--email", "x@velmor.test"},
       "wrong-password\n",
       3,
       "invalid email or password",
       "check the email and the password and try again; a forgotten password is reset in the web app"},
      {{"--method", "email", "--email", "x@velmor.test"},
       "\n",
       2,
       "password is required",
       "provide the account password"},
      {{"--method", "email"},
       "pw\n",
       2,
       "stdin is not a terminal and --email was not given",
       "pass --email, or set VELMOR_TOKEN to skip login entirely"},
      {{"--method", "email", "--email", "  "},
       "pw\n",
       2,
       "stdin is not a terminal and --email was not given",
       "pass --email, or set VELMOR_TOKEN to skip login entirely"},
      {{"--method", "sso"},
       "",
       2,
       "unknown sign-in method \"sso\"",
       "use --method google, --method email or --method key"},
      {{"--method", "GOOGLE"},
       "",
       3,
       "Google sign-in needs an interactive terminal and a browser",
       "set VELMOR_TOKEN for non-interactive use, or run `velmor login --method email` with the password on stdin"},
  };
  for (const auto& c : cases) {
    // The cases share one emulator, so the record is emptied to make the no-request check below
    // speak for this case alone.
    emu_.clear_requests();
    std::vector<std::string> args = {"login", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back() << ": " << r.out;
    auto doc = nlohmann::json::parse(r.out);
    if (!c.message.empty()) {
      EXPECT_EQ(doc["error"]["message"], c.message);
      EXPECT_EQ(doc["error"]["next_step"], c.next_step);
    }
    if (c.exit_code == 2) {
      EXPECT_TRUE(emu_.requests().empty()) << c.message << ": no request may be sent";
    }
    // Sign-in never sends the user back to sign in the same way.
    EXPECT_EQ(doc["error"]["next_step"].get<std::string>().find("run `velmor login`"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("signing in with"), std::string::npos) << "--method was given";
    EXPECT_EQ(stored(), nullptr) << c.message;
    // A refused sign-in must not be remembered as the method either, so no config file may appear.
    EXPECT_FALSE(std::filesystem::exists(home_file("config"))) << c.message;
  }
}

TEST_F(Login, MethodIsInferredUnlessRememberedExactly) {
  // "Email" is not a remembered method: the endpoint decides.
  write_settings({{"version", 1}, {"auth_method", {{"https://api.velmor.cn", "Email"}, {endpoint(), "Email"}}}});
  // Leaving out --email makes the run stop right after it has announced the inferred method, which
  // is all this test needs from that endpoint.
  auto cn = run({"login", "--endpoint", "https://api.velmor.cn"}, "pw\n");
  EXPECT_EQ(cn.exit_code, 2);
  EXPECT_NE(cn.err.find("signing in with email (inferred from https://api.velmor.cn); pass --method to choose"),
            std::string::npos)
      << cn.err;
  EXPECT_NE(cn.err.find("stdin is not a terminal and --email was not given"), std::string::npos);

  // The same unusable "Email" entry leads to google for this endpoint, and with no terminal that
  // ends in exit code 3 before any request.
  auto here = run({"login"});
  EXPECT_EQ(here.exit_code, 3);
  EXPECT_NE(here.err.find("signing in with google (inferred from " + endpoint() + ")"), std::string::npos) << here.err;
  EXPECT_TRUE(emu_.requests().empty());
}

TEST_F(Login, GoogleThroughTheLoginCommand) {
  use_fake_google();
  emu_.configure({{"google_email", "new.person@velmor.test"}});
  auto r = velmor_.run_here({"login", "--method", "google", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(callback_status_, 200);
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["auth_method"], "google");
  EXPECT_EQ(doc["email"], "new.person@velmor.test");
  EXPECT_NE(r.err.find("using the Google OAuth client from the environment\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("opened the browser to sign in with Google; waiting for the redirect back to http://127.0.0.1:"),
            std::string::npos);
  EXPECT_NE(r.err.find("a new Velmor account was created for this Google identity\n"), std::string::npos);
  EXPECT_EQ(stored()[endpoint()]["email"], "new.person@velmor.test");
  EXPECT_EQ(settings()["auth_method"][endpoint()], "google");
  ASSERT_EQ(requests_for("GoogleToken").size(), 1u);
  // Only the client ID was put in the environment, so the token request must go out without a
  // secret.
  EXPECT_EQ(requests_for("GoogleToken")[0]["form"].contains("client_secret"), false);
  auto auth = requests_for("AuthWithGoogle");
  ASSERT_EQ(auth.size(), 1u);
  // The user has no session yet at this point, so the call must not carry an authorization header.
  EXPECT_EQ(auth[0]["headers"].contains("authorization"), false);

  // The same identity again is no longer new.
  auto again = velmor_.run_here({"login"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.err.find("signing in with google (remembered for " + endpoint() + ")"), std::string::npos);
  EXPECT_EQ(again.err.find("a new Velmor account"), std::string::npos);
}

TEST_F(Login, QuietStillShowsTheGoogleSignInAddress) {
  use_fake_google();
  for (const bool browser_opens : {true, false}) {
    std::string shown_url;
    // A copy of the hook from use_fake_google, wrapped below and put back after each run.
    // Otherwise the second pass would wrap the first pass's wrapper, which refers to a shown_url
    // that no longer exists.
    auto plain = velmor_.adjust;
    velmor_.adjust = [&, plain](velmor::cli::Deps& d) {
      plain(d);
      // The init capture copies the factory that plain(d) has just installed before the assignment
      // replaces it; capturing it by reference would make the new factory call itself.
      d.google_flow = [&, factory = d.google_flow](velmor::cli::App& app) {
        auto source = factory(app);
        auto* flow = dynamic_cast<velmor::oauth::Flow*>(source.get());
        // The user completes the sign-in by hand even when the opener fails.
        flow->open_browser = [&](const std::string& url) {
          shown_url = url;
          callback_status_ = follow_redirect(url);
          // Thrown after the redirect was followed, so the callback has already arrived: the login
          // must still succeed and not give up because the opener failed.
          if (!browser_opens) throw velmor::util::Error("launch browser: exec \"xdg-open\": not found");
        };
        return source;
      };
    };
    auto r = velmor_.run_here({"login", "--method", "google", "--quiet"});
    velmor_.adjust = plain;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_FALSE(shown_url.empty());
    // Even with --quiet the address is printed in both cases; only the lead line depends on
    // whether the opener worked.
    const std::string lead = browser_opens ? "if the browser shows an error instead of a sign-in page, open this yourself:\n"
                                           : "open this URL to sign in with Google, then return here:\n";
    EXPECT_NE(r.err.find(lead + shown_url + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("opened the browser"), std::string::npos) << "progress stays quiet: " << r.err;
    EXPECT_EQ(r.err.find("could not open a browser"), std::string::npos) << r.err;
  }
}

TEST_F(Login, GoogleRefusals) {
  use_fake_google();
  struct Case {
    std::function<void()> arrange;
    std::string message;
    std::string next_step_start;
  };
  // The two server refusals share code 40101 yet expect different advice, so the code alone cannot
  // select the next step. The first is also sent with HTTP status 401.
  const std::vector<Case> cases = {
      {[&] { emu_.configure({{"google_error", "access_denied"}}); }, "Google sign-in was declined",
       "run `velmor login` again and approve the request"},
      {[&] {
         emu_.inject_fault("AuthWithGoogle", velmor::testing::EmulatorFault::envelope(40101, "Invalid GOOGLE Token", 401));
       },
       "Invalid GOOGLE Token", "the server rejected the Google ID token itself"},
      {[&] { emu_.inject_fault("AuthWithGoogle", velmor::testing::EmulatorFault::envelope(40101, "account not linked")); },
       "account not linked", "the Google identity was accepted, so this usually means"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto r = velmor_.run_here({"login", "--method", "google", "--json"});
    EXPECT_EQ(r.exit_code, 3) << r.out;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["error"]["message"], c.message);
    // rfind with position 0 can only match at the start, so this is a prefix test and the rest of
    // the advice may change freely.
    EXPECT_EQ(doc["error"]["next_step"].get<std::string>().rfind(c.next_step_start, 0), 0u) << doc["error"]["next_step"];
    EXPECT_EQ(stored(), nullptr);
    // Removes the injected fault so that it cannot carry over into the next case.
    emu_.clear_faults();
  }

  // A secret without its ID does not count as a configured client: the run must end with code 2
  // and never claim to use one from the environment.
  velmor_.env().erase("VELMOR_GOOGLE_CLIENT_ID");
  velmor_.env()["VELMOR_GOOGLE_CLIENT_SECRET"] = "a-secret-without-its-id";
  auto none = velmor_.run_here({"login", "--method", "google"});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_NE(none.err.find("no Google OAuth client is configured for this installation"), std::string::npos) << none.err;
  EXPECT_EQ(none.err.find("using the Google OAuth client"), std::string::npos);
}

TEST_F(Login, LogoutOneEndpointTwiceAndAll) {
  store_signed_in_credential();
  write_settings({{"version", 1}, {"auth_method", {{endpoint(), "email"}}}});
  auto first = run({"logout"});
  ASSERT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, "status: succeeded\nsigned out of " + endpoint() + "\n");
  // Signing out again is not an error: it succeeds and says there was no session.
  auto second = run({"logout"});
  ASSERT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, "status: succeeded\nno stored session for " + endpoint() + "\n");
  EXPECT_EQ(settings()["auth_method"][endpoint()], "email");  // logout leaves the settings alone

  auto none = run({"logout", "--all", "--json"});
  ASSERT_EQ(none.exit_code, 0);
  // Compares the whole object, so a field added to this JSON output would fail the test. The count
  // of removed sessions appears only in the plain text.
  EXPECT_EQ(nlohmann::json::parse(none.out), nlohmann::json({{"schema_version", "velmor.cli.v1"}, {"status", "succeeded"}}));
  EXPECT_EQ(run({"logout", "--all"}).out, "status: succeeded\nremoved 0 stored session(s)\n");

  // The same emulator under a second name is a second endpoint.
  std::string other = endpoint();
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  ASSERT_EQ(run({"login", "--method", "key"}, emu_.cli_key() + "\n").exit_code, 0);
  ASSERT_EQ(run({"login", "--method", "email", "--email", emu_.email(), "--endpoint", other}, emu_.password() + "\n")
                .exit_code,
            0);
  // Drops the requests of the two logins, so the final check shows that logout itself contacts no
  // server.
  emu_.clear_requests();
  // --all never resolves the endpoint, so a broken one does not matter.
  velmor_.env()["VELMOR_ENDPOINT"] = "not a url";
  auto all = run({"logout", "--all"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(all.out, "status: succeeded\nremoved 2 stored session(s)\n");
  EXPECT_NE(all.err.find("signed out of " + endpoint() + "\n"), std::string::npos);
  EXPECT_NE(all.err.find("signed out of " + other + "\n"), std::string::npos);
  EXPECT_EQ(stored(), nullptr);
  EXPECT_TRUE(emu_.requests().empty());
}

}  // namespace
