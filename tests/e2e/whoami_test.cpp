/*
 * Runs `whoami` end to end against the emulated service and compares exit code and printed text
 * with the requests the emulator logged. A sign-in comes from an environment variable or from a
 * stored credential, and tokens are expired or faults injected before the command starts. The
 * request log then shows how often the client called, renewed or exchanged, which the printed
 * output alone would not reveal.
 */
#include <gtest/gtest.h>

#include "support/harness.hpp"

using velmor::testing::read_file;

class Whoami : public velmor::testing::ServiceTest {};

TEST_F(Whoami, EnvironmentTokenShowsTheBalanceUser) {
  // The padding has to be stripped by the client: the authorization header checked below must hold
  // the bare token.
  velmor_.env()["VELMOR_TOKEN"] = "  " + emu_.token() + "  ";
  auto human = run({"whoami"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_NE(human.out.find("account: " + emu_.user_id() + " (via VELMOR_TOKEN)\n"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("endpoint: " + endpoint() + "\n"), std::string::npos);
  EXPECT_NE(human.out.find("next gen bills: the personal account (" + emu_.user_id() + ")\n"), std::string::npos);

  auto json = run({"whoami", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["auth_source"], "VELMOR_TOKEN");
  EXPECT_EQ(doc["billing_account_type"], "user");
  EXPECT_EQ(doc["billing_source"], "personal account");
  EXPECT_EQ(doc["user_id"], emu_.user_id());
  EXPECT_TRUE(doc["available_points"].is_number_integer());
  // The key must be absent, not null, since contains() is also true for a null value. A stored
  // credential does show the email, as DefaultTeamBillsTheTeam checks.
  EXPECT_FALSE(doc.contains("email"));
  EXPECT_FALSE(doc.contains("billing_team_id"));

  auto calls = requests_for("Balance");
  // One call for each of the two runs. The check is fatal because the lines below index into the
  // list.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["headers"]["authorization"], "Bearer " + emu_.token());
  // rfind() with position 0 matches only at the start, so this is a prefix test that leaves the
  // text after `linux/` open.
  EXPECT_EQ(calls[0]["headers"]["user-agent"].get<std::string>().rfind("velmor-cli/0.1.2 (linux/", 0), 0u);
}

TEST_F(Whoami, NoSignInFailsBeforeAnyRequest) {
  auto r = run({"whoami", "--json"});
  EXPECT_EQ(r.exit_code, 3);
  // With --json the error is a document on standard output too, even though the run fails.
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["error"]["cli_code"], "unauthenticated");
  EXPECT_EQ(doc["error"]["message"], "not logged in to " + endpoint());
  EXPECT_EQ(doc["error"]["next_step"], "run `velmor login --endpoint " + endpoint() + "`");
  // The whole log must be empty, not just its Balance entries: the missing sign-in is found
  // locally.
  EXPECT_TRUE(emu_.requests().empty());
}

TEST_F(Whoami, StoredCredentialRenewsOnceWhenRejectedAndIsRewritten) {
  auto cred = store_signed_in_credential();
  // Only the emulator learns that the token has ended. The stored file is unchanged, so the client
  // finds out when its first Balance call is rejected.
  emu_.expire_token(cred["token"]);
  // Taken before the run so that only new connections count. The difference of 1 expected at the
  // end also relies on the control calls made in between, each with a client of its own, staying
  // out of the count.
  const auto connections_before = emu_.connections();
  auto r = run({"whoami"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("session renewed (valid until "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("account: " + emu_.email() + " (" + emu_.user_id() + ")\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("session valid until: "), std::string::npos);

  EXPECT_EQ(requests_for("RefreshSession").size(), 1u);
  ASSERT_EQ(requests_for("Balance").size(), 2u);  // rejected, then replayed with the new token
  auto file = nlohmann::json::parse(read_file(home_file("credentials")));
  auto renewed = file["profiles"][endpoint()];
  EXPECT_NE(renewed["token"], cred["token"]);
  // Entry 1 is the replay. Comparing it with the file proves that the token sent is the same one
  // that was saved.
  EXPECT_EQ(requests_for("Balance")[1]["headers"]["authorization"], "Bearer " + renewed["token"].get<std::string>());
  EXPECT_EQ(velmor::testing::file_mode(home_file("credentials")), 0600u);
  // The renewal and the replayed call share one connection.
  EXPECT_EQ(emu_.connections() - connections_before, 1);
}

TEST_F(Whoami, RejectedTwiceFailsWithTheExpiredSession) {
  // The emulator will refuse this refresh token, so the renewal fails and no second Balance call
  // follows.
  auto cred = store_signed_in_credential([](nlohmann::json& c) { c["refresh_token"] = "not-a-refresh-token"; });
  emu_.expire_token(cred["token"]);
  auto r = run({"whoami"});
  EXPECT_EQ(r.exit_code, 3);
  // The refused renewal is the reason, not the expired token it was meant to replace.
  EXPECT_NE(r.err.find("error: session for " + endpoint() + " has expired and could not be renewed\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("next step: run `velmor login --endpoint " + endpoint() + "`\n"), std::string::npos) << r.err;
  EXPECT_EQ(requests_for("Balance").size(), 1u);
  EXPECT_EQ(requests_for("RefreshSession").size(), 1u);
  // The stored record is left for the next run to try again.
  auto file = nlohmann::json::parse(read_file(home_file("credentials")));
  EXPECT_EQ(file["profiles"][endpoint()]["token"], cred["token"]);
}

TEST_F(Whoami, ARevokedStoredKeyIsTheReasonTheSessionEnded) {
  auto cred = store_signed_in_credential([&](nlohmann::json& c) { c["cli_key"] = emu_.cli_key(); });
  emu_.expire_token(cred["token"]);
  // Token and key are both ended: the rejected token leads the client to exchange the key, and the
  // refused exchange then supplies the error message.
  emu_.expire_token(emu_.cli_key());
  auto r = run({"whoami", "--json"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["error"]["cli_code"], "unauthenticated");
  EXPECT_EQ(doc["error"]["message"],
            "the CLI key for " + endpoint() + " was rejected: it may have been revoked, or the account is frozen");
  EXPECT_TRUE(doc["error"]["next_step"].get<std::string>().starts_with("issue a new key in the web app"))
      << doc["error"]["next_step"];
  // A refused key is tried once and not again.
  EXPECT_EQ(requests_for("ExchangeCLIKey").size(), 1u);
}

TEST_F(Whoami, EnvironmentKeyIsExchangedAndNothingIsStored) {
  velmor_.env()["VELMOR_KEY"] = emu_.cli_key();
  auto r = run({"whoami", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["auth_source"], "VELMOR_KEY");
  auto exchanges = requests_for("ExchangeCLIKey");
  ASSERT_EQ(exchanges.size(), 1u);
  auto device = exchanges[0]["body"]["device_id"].get<std::string>();
  // The 11 characters of `velmor-cli-` plus 16 more make 27.
  EXPECT_EQ(device.size(), 27u);
  EXPECT_EQ(device.rfind("velmor-cli-", 0), 0u);
  // The exchange is the call that obtains a token, so it goes out without a bearer header.
  EXPECT_FALSE(exchanges[0]["headers"].contains("authorization"));
  EXPECT_FALSE(std::filesystem::exists(home_file("credentials")));
}

TEST_F(Whoami, DefaultTeamBillsTheTeam) {
  store_signed_in_credential();
  // This is a run of its own, so the team reaches the next run only through the saved config.
  ASSERT_EQ(run({"config", "set-team", "team-a"}).exit_code, 0);
  auto r = run({"whoami"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("next gen bills: team team-a (from default_team in ~/.velmor/config)\n"), std::string::npos);
  EXPECT_NE(r.out.find("note: the points above are the personal wallet; the team's balance is only checked "
                       "server-side\n"),
            std::string::npos);
  auto doc = nlohmann::json::parse(run({"whoami", "--json"}).out);
  EXPECT_EQ(doc["billing_account_type"], "team");
  EXPECT_EQ(doc["billing_team_id"], "team-a");
  EXPECT_EQ(doc["auth_source"], "credentials");
  EXPECT_EQ(doc["email"], emu_.email());
}

TEST_F(Whoami, ServiceFailuresMapToTheirExitCodes) {
  velmor_.env()["VELMOR_TOKEN"] = emu_.token();
  // The code in the envelope decides the outcome: 60002 gives exit code 4 here, while 40301 below
  // gives 2.
  emu_.inject_fault("Balance", velmor::testing::EmulatorFault::envelope(60002, "out of points"));
  auto points = run({"whoami", "--json"});
  EXPECT_EQ(points.exit_code, 4);
  EXPECT_EQ(nlohmann::json::parse(points.out)["error"]["cli_code"], "points_insufficient");

  emu_.inject_fault("Balance", velmor::testing::EmulatorFault::envelope(40301, "account frozen"));
  auto refused = run({"whoami"});
  EXPECT_EQ(refused.exit_code, 2);
  // Matching from position 0 also proves that nothing is printed ahead of the error and that the
  // server's own message is passed on.
  EXPECT_EQ(refused.err.rfind("error: account frozen\nnext step: the server refused this resource", 0), 0u) << refused.err;
}
