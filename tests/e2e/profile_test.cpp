#include <gtest/gtest.h>

#include "support/harness.hpp"

using velmor::testing::read_file;
using velmor::testing::VelmorRunner;

TEST(ProfileCommands, FreshInstallListsBothSitesAndMarksTheActiveOne) {
  VelmorRunner v;
  auto r = v.run({"profile", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "status: succeeded\n"
            "* https://api.velmor.ai (ai) — not signed in\n"
            "  https://api.velmor.cn (cn) — not signed in\n");

  auto other = v.run({"--json", "profile", "list", "--endpoint", "localhost:9999"});
  ASSERT_EQ(other.exit_code, 0);
  auto doc = nlohmann::ordered_json::parse(other.out);
  EXPECT_EQ(doc["active"], "https://localhost:9999");
  ASSERT_EQ(doc["profiles"].size(), 3u);
  EXPECT_EQ(doc["profiles"][2].dump(), R"({"endpoint":"https://localhost:9999","active":true,"logged_in":false})");
  EXPECT_EQ(doc["profiles"][0]["alias"], "ai");
}

TEST(ProfileCommands, UseStoresTheNormalisedEndpoint) {
  VelmorRunner v;
  auto r = v.run({"--json", "profile", "use", " AI "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"alias\": \"ai\",\n  \"default_team\": \"\",\n  \"endpoint\": \"https://api.velmor.ai\",\n"
                   "  \"logged_in\": false,\n  \"schema_version\": \"velmor.cli.v1\",\n  \"status\": \"succeeded\"\n}\n");
  EXPECT_EQ(r.err, "no stored credentials for https://api.velmor.ai; run `velmor login`\n");

  auto local = v.run({"profile", "use", "HTTP://LocalHost:8080/"});
  ASSERT_EQ(local.exit_code, 0);
  EXPECT_EQ(local.out, "status: succeeded\ndefault endpoint: http://localhost:8080\nnot signed in\n");
  auto settings = read_file(v.home() / ".velmor" / "config");
  EXPECT_EQ(settings, "{\n  \"version\": 1,\n  \"endpoint\": \"http://localhost:8080\"\n}\n");

  // Later runs take it, with the warning that it is not the built-in default.
  auto list = v.run({"profile", "list"});
  EXPECT_NE(list.out.find("* http://localhost:8080 — not signed in"), std::string::npos);
  EXPECT_NE(list.err.find("warning: using http://localhost:8080 from config"), std::string::npos);

  auto bad = v.run({"profile", "use", "ftp://host"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "error: invalid endpoint \"ftp://host\": endpoint must be an absolute http or https URL\n"
                     "next step: pass `ai`, `cn`, or an absolute URL such as https://dev.velmor.ai\n");
  EXPECT_EQ(read_file(v.home() / ".velmor" / "config"), settings);

  auto none = v.run({"profile", "use"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "error: accepts 1 arg(s), received 0\n");
}

class ProfileSignedIn : public velmor::testing::ServiceTest {};

TEST_F(ProfileSignedIn, ListShowsTheStoredAccountAndTeam) {
  store_signed_in_credential();
  ASSERT_EQ(run({"config", "set-team", "team-a"}).exit_code, 0);
  auto r = run({"profile", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("* " + endpoint() + " — " + emu_.email() + " — bills team team-a\n"), std::string::npos)
      << r.out;
  auto use = run({"profile", "use", endpoint()});
  EXPECT_EQ(use.out, "status: succeeded\ndefault endpoint: " + endpoint() + "\nsigned in as " + emu_.email() +
                         "\ngen bills team team-a\n");
  EXPECT_TRUE(emu_.requests().empty());
}

// An endpoint saved by `profile use` is one every later command accepts.
TEST(ProfileCommands, SavedBracketedEndpointIsUsableLater) {
  VelmorRunner v;
  auto saved = v.run({"profile", "use", "http://[FE80::1%25a%24b]:8080/"});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_EQ(saved.out, "status: succeeded\ndefault endpoint: http://[fe80::1%25a%24b]:8080\nnot signed in\n");
  auto later = v.run({"--json", "profile", "list"});
  ASSERT_EQ(later.exit_code, 0) << later.err;
  EXPECT_EQ(nlohmann::json::parse(later.out)["active"], "http://[fe80::1%25a%24b]:8080");

  auto refused = v.run({"profile", "use", "http://[beef]:80"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find("endpoint must be an absolute http or https URL"), std::string::npos) << refused.err;
}
