/*
 * Checks the config commands both by what they print and by what they leave in the settings file
 * under the runner's home folder. A test runs a command through VelmorRunner and then reads the
 * file back with settings_of, so a success message without the matching write is caught. Runs
 * within one test share a home, so later steps depend on what earlier ones stored. Covered are the
 * default team, the Google client, the choice between environment and file, and a file that cannot
 * be parsed.
 */
#include <gtest/gtest.h>

#include "support/velmor.hpp"
#include "util/json.hpp"

using velmor::testing::read_file;
using velmor::testing::VelmorRunner;

namespace {

// Parsing throws on text that is not JSON, so call this only after a command that has written the
// settings.
nlohmann::json settings_of(const VelmorRunner& v) { return nlohmann::json::parse(read_file(v.home() / ".velmor" / "config")); }

}  // namespace

TEST(ConfigCommands, SetTeamWritesAndClearsPerEndpoint) {
  VelmorRunner v;
  auto set = v.run({"config", "set-team", " team-7 ", "--endpoint", "localhost:8080"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out,
            "status: succeeded\ngen now bills team team-7 on https://localhost:8080\n"
            "run `velmor whoami` to confirm, or `velmor config set-team --clear` to undo\n");
  EXPECT_EQ(settings_of(v)["default_team"]["https://localhost:8080"], "team-7");
  // Only the owner may read the file or enter the folder, since the same file can hold a client
  // secret.
  EXPECT_EQ(velmor::testing::file_mode(v.home() / ".velmor" / "config"), 0600u);
  EXPECT_EQ(velmor::testing::file_mode(v.home() / ".velmor"), 0700u);

  // This spelling has a scheme and a trailing slash, yet must lead to the same key as
  // "localhost:8080" above, or the clear would miss the stored entry.
  auto clear = v.run({"--json", "config", "set-team", "--clear", "--endpoint", "https://localhost:8080/"});
  ASSERT_EQ(clear.exit_code, 0) << clear.err;
  EXPECT_EQ(clear.out, "{\n  \"default_team\": \"\",\n  \"endpoint\": \"https://localhost:8080\",\n"
                       "  \"schema_version\": \"velmor.cli.v1\",\n  \"status\": \"succeeded\"\n}\n");
  // Clearing the last team removes the whole object instead of leaving an empty one behind.
  EXPECT_FALSE(settings_of(v).contains("default_team"));
}

TEST(ConfigCommands, SetTeamRefusals) {
  VelmorRunner v;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"config", "set-team", "t", "--clear"}, "--clear cannot be combined with a team id"},
      {{"config", "set-team"}, "a team id is required"},
      {{"config", "set-team", "  "}, "the team id is empty"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back("--json");
    auto r = v.run(args);
    EXPECT_EQ(r.exit_code, 2);
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["error"]["cli_code"], "invalid_argument");
    EXPECT_EQ(doc["error"]["message"], c.message);
  }
  // Too many arguments end with exit code 1, while the refusals in the table above end with 2 and
  // the code invalid_argument.
  auto many = v.run({"config", "set-team", "a", "b"});
  EXPECT_EQ(many.exit_code, 1);
  EXPECT_EQ(many.err, "error: accepts at most 1 arg(s), received 2\n");
  // This covers all the runs above: a refused command must not even create the file.
  EXPECT_FALSE(std::filesystem::exists(v.home() / ".velmor" / "config"));
}

TEST(ConfigCommands, GoogleClientSecretComesFromStdinOnly) {
  VelmorRunner v;
  // The second argument of run is the text given on stdin. The blanks and the newline around it
  // must not become part of the secret.
  auto with_secret = v.run({"config", "set-google-client", "cid-1", "--secret-stdin"}, std::string(" s3cret \n"));
  ASSERT_EQ(with_secret.exit_code, 0) << with_secret.err;
  EXPECT_NE(with_secret.out.find("client secret stored\n"), std::string::npos);
  EXPECT_EQ(settings_of(v)["google_client_secret"], "s3cret");

  // A new id without --secret-stdin drops the earlier secret and says so.
  auto without = v.run({"--json", "config", "set-google-client", "cid-2"});
  ASSERT_EQ(without.exit_code, 0);
  auto doc = nlohmann::json::parse(without.out);
  EXPECT_EQ(doc["has_client_secret"], false);
  EXPECT_FALSE(settings_of(v).contains("google_client_secret"));
  EXPECT_NE(v.run({"config", "set-google-client", "cid-2"}).out.find("no client secret stored; add one with --secret-stdin"),
            std::string::npos);

  // Blank input is read and then found empty, while input without a single byte fails at the read
  // itself; the two get different messages.
  auto empty_secret = v.run({"config", "set-google-client", "cid", "--secret-stdin"}, std::string("  \n"));
  EXPECT_EQ(empty_secret.exit_code, 2);
  EXPECT_EQ(empty_secret.err, "error: the client secret is empty\nnext step: provide the client secret, or omit --secret-stdin\n");
  auto no_input = v.run({"config", "set-google-client", "cid", "--secret-stdin"}, std::string());
  EXPECT_EQ(no_input.exit_code, 2);
  EXPECT_NE(no_input.err.find("could not read the client secret: EOF"), std::string::npos);

  auto both = v.run({"config", "set-google-client", "--clear", "--secret-stdin"});
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_NE(both.err.find("--clear cannot be combined with other arguments"), std::string::npos);
  auto cleared = v.run({"config", "set-google-client", "--clear"});
  EXPECT_EQ(cleared.out, "status: succeeded\nremoved the configured Google OAuth client\n");
  EXPECT_FALSE(settings_of(v).contains("google_client_id"));
}

TEST(ConfigCommands, ShowReportsTheEffectiveClient) {
  VelmorRunner v;
  ASSERT_EQ(v.run({"config", "set-google-client", "from-file"}).exit_code, 0);
  // The file already names another client, so the two sources disagree and the output shows which
  // one wins.
  v.env()["VELMOR_GOOGLE_CLIENT_ID"] = "from-env";
  v.env()["VELMOR_GOOGLE_CLIENT_SECRET"] = "env-secret";
  auto r = v.run({"--json", "config", "show", "--endpoint", "cn"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["google_client_id"], "from-env");
  EXPECT_EQ(doc["google_client_source"], "the environment");
  EXPECT_EQ(doc["google_has_client_secret"], true);
  EXPECT_EQ(doc["alias"], "cn");
  EXPECT_EQ(doc["default_model"], nullptr);

  // Only the id is removed. The secret variable stays set, yet the client from the file must be
  // shown without a secret: a secret from the environment is not paired with an id from the file.
  v.env().erase("VELMOR_GOOGLE_CLIENT_ID");
  auto human = v.run({"config", "show", "--endpoint", "cn"});
  EXPECT_NE(human.out.find("sign-in method: email (inferred)\n"), std::string::npos);
  EXPECT_NE(human.out.find("google oauth client: from-file from ~/.velmor/config (no client secret)\n"),
            std::string::npos);
}

TEST(ConfigCommands, MalformedSettingsFailEveryCommandThatReadsThem) {
  VelmorRunner v;
  velmor::testing::write_file(v.home() / ".velmor" / "config", "{broken");
  auto r = v.run({"--json", "config", "show"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(nlohmann::json::parse(r.out)["error"]["cli_code"], "internal_error");
  // The failed command must leave the broken text as it was, not replace it with fresh settings.
  EXPECT_EQ(read_file(v.home() / ".velmor" / "config"), "{broken");
}
