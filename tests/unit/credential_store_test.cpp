#include "auth/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "support/velmor.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;

namespace velmor::auth {
namespace {

using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using std::chrono::seconds;

// The credentials file of a home folder that does not exist yet.
struct StoreDir {
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path file = home / "credentials";
  Store store{file};
};

Credential minimal(const std::string& endpoint, const std::string& token) {
  Credential c;
  c.endpoint = endpoint;
  c.token = token;
  return c;
}

TEST(CredentialStore, FreshHomeReadsAsEmptyAndCreatesNothing) {
  StoreDir d;
  EXPECT_EQ(d.store.get("https://api.example.test"), std::nullopt);
  EXPECT_TRUE(d.store.endpoints().empty());
  EXPECT_FALSE(d.store.remove("https://api.example.test"));
  EXPECT_FALSE(fs::exists(d.file));
  EXPECT_EQ(d.store.path(), d.file);
}

TEST(CredentialStore, ProfilesAreKeptApartAndTheLastRemovalDeletesTheFile) {
  StoreDir d;
  for (const char* endpoint : {"https://b.example", "http://z.example", "https://a.example"}) {
    Credential c = minimal(endpoint, std::string("tok ") + endpoint);
    d.store.put(c);
  }
  // Byte order: ':' sorts before 's'.
  EXPECT_EQ(d.store.endpoints(), (std::vector<std::string>{"http://z.example", "https://a.example", "https://b.example"}));
  // Keys are taken as given: no normalisation on lookup.
  EXPECT_EQ(d.store.get("https://a.example/"), std::nullopt);

  Credential replaced = minimal("https://a.example", "tok 2");
  d.store.put(replaced);
  ASSERT_TRUE(d.store.get("https://a.example"));
  EXPECT_EQ(d.store.get("https://a.example")->token, "tok 2");

  EXPECT_TRUE(d.store.remove("https://a.example"));
  EXPECT_FALSE(d.store.remove("https://a.example"));
  EXPECT_TRUE(d.store.remove("http://z.example"));
  EXPECT_EQ(d.store.get("https://a.example"), std::nullopt);
  ASSERT_TRUE(d.store.get("https://b.example"));
  EXPECT_EQ(d.store.get("https://b.example")->token, "tok https://b.example");
  EXPECT_EQ(d.store.endpoints(), std::vector<std::string>{"https://b.example"});

  EXPECT_TRUE(d.store.remove("https://b.example"));
  EXPECT_FALSE(fs::exists(d.file));
  EXPECT_TRUE(d.store.endpoints().empty());
}

TEST(CredentialStore, WritesTheExactLayoutOwnerOnly) {
  StoreDir d;
  // A file left readable by others is tightened by the next write.
  write_file(d.file, "{\"version\": 1}");
  fs::permissions(d.file, fs::perms(0644));

  Credential full;
  full.record_version = 7;
  full.endpoint = "https://b.example";
  full.token = "t-b";
  full.refresh_token = "r-b";
  full.expires_at = "2030-01-01T00:00:00Z";
  full.refresh_token_expires_at = "2030-02-01T00:00:00Z";
  full.user_id = "u1";
  full.username = "ann";
  full.email = "ann@example.test";
  full.device_id = "dev";
  full.session_id = "s1";
  full.user_type = "personal";
  full.teams = {{"t1", "One <&>"}, {"t2", ""}};
  full.current_team_id = "t1";
  full.cli_key = "ck";
  Credential bare = minimal("https://a.example", "t-a");

  const auto before = std::chrono::floor<seconds>(std::chrono::system_clock::now());
  d.store.put(full);
  d.store.put(bare);
  const auto after = std::chrono::system_clock::now();

  // The caller's record is stamped in place.
  EXPECT_EQ(full.record_version, 1);
  for (const Credential* c : {&full, &bare}) {
    ASSERT_EQ(c->updated_at.size(), 20u) << c->updated_at;
    EXPECT_EQ(c->updated_at.back(), 'Z');
    auto stamped = parse_rfc3339(c->updated_at);
    ASSERT_TRUE(stamped);
    EXPECT_GE(*stamped, before);
    EXPECT_LE(*stamped, after);
  }

  const std::string expected = R"({
  "version": 1,
  "profiles": {
    "https://a.example": {
      "record_version": 1,
      "endpoint": "https://a.example",
      "token": "t-a",
      "refresh_token": "",
      "expires_at": "",
      "refresh_token_expires_at": "",
      "user_id": "",
      "username": "",
      "email": "",
      "device_id": "",
      "session_id": "",
      "user_type": "",
      "updated_at": ")" + bare.updated_at + R"("
    },
    "https://b.example": {
      "record_version": 1,
      "endpoint": "https://b.example",
      "token": "t-b",
      "refresh_token": "r-b",
      "expires_at": "2030-01-01T00:00:00Z",
      "refresh_token_expires_at": "2030-02-01T00:00:00Z",
      "user_id": "u1",
      "username": "ann",
      "email": "ann@example.test",
      "device_id": "dev",
      "session_id": "s1",
      "user_type": "personal",
      "teams": [
        {
          "team_id": "t1",
          "team_name": "One \u003c\u0026\u003e"
        },
        {
          "team_id": "t2",
          "team_name": ""
        }
      ],
      "current_team_id": "t1",
      "cli_key": "ck",
      "updated_at": ")" + full.updated_at + R"("
    }
  }
}
)";
  EXPECT_EQ(read_file(d.file), expected);
  EXPECT_EQ(file_mode(d.file), 0600u);

  // What was written reads back field for field.
  auto back = d.store.get("https://b.example");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->teams.size(), 2u);
  EXPECT_EQ(back->teams[0].team_name, "One <&>");
  EXPECT_EQ(back->current_team_id, "t1");
  EXPECT_EQ(back->cli_key, "ck");
  EXPECT_EQ(back->refresh_token_expires_at, "2030-02-01T00:00:00Z");
  EXPECT_EQ(back->updated_at, full.updated_at);
}

TEST(CredentialStore, LoadsOlderAndPartialFiles) {
  const std::string record = R"({"endpoint": "https://x.example", "token": "t-x", "mystery": [1, 2]})";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> endpoints;
  };
  const std::vector<Case> cases = {
      {"version missing", R"({"profiles": {"https://x.example": )" + record + "}}", {"https://x.example"}},
      {"version zero", R"({"version": 0, "profiles": {"https://x.example": )" + record + "}}", {"https://x.example"}},
      {"later version", R"({"version": 2, "profiles": {"https://x.example": )" + record + "}}", {"https://x.example"}},
      {"profiles null", R"({"version": 1, "profiles": null})", {}},
      {"profiles missing", R"({"version": 1, "extra": {"a": 1}})", {}},
      {"empty object", "{}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir d;
    write_file(d.file, c.text);
    EXPECT_EQ(d.store.endpoints(), c.endpoints);
    if (!c.endpoints.empty()) {
      auto x = d.store.get("https://x.example");
      ASSERT_TRUE(x);
      EXPECT_EQ(x->token, "t-x");
    }

    Credential n = minimal("https://new.example", "t-n");
    d.store.put(n);
    auto doc = util::Value::parse(read_file(d.file));
    EXPECT_EQ(doc["version"], 1);
    EXPECT_EQ(doc["profiles"].size(), c.endpoints.size() + 1);
    // Keys this program does not know are not carried over.
    EXPECT_EQ(read_file(d.file).find("mystery"), std::string::npos);
    EXPECT_EQ(read_file(d.file).find("extra"), std::string::npos);
  }
}

TEST(CredentialStore, DamagedFileFailsEveryOperationAndIsLeftAlone) {
  const std::vector<std::string> damaged = {
      "",
      "{",
      "not json",
      "[]",
      R"({"version": 1, "profiles": []})",
      R"({"version": 1, "profiles": {"https://x.example": "token"}})",
      // A member of the wrong type would be lost on the next write.
      R"({"version": "1", "profiles": {}})",
      R"({"version": 1, "profiles": {"https://x.example": {"token": 5}}})",
      R"({"version": 1, "profiles": {"https://x.example": {"teams": {}}}})",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    StoreDir d;
    write_file(d.file, text);
    Credential c = minimal("https://x.example", "t");
    EXPECT_ANY_THROW(d.store.get("https://x.example"));
    EXPECT_ANY_THROW(d.store.endpoints());
    EXPECT_ANY_THROW(d.store.put(c));
    EXPECT_ANY_THROW(d.store.remove("https://x.example"));
    EXPECT_EQ(read_file(d.file), text);
    // Nothing was left beside it either (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(d.home), fs::directory_iterator()), 1);
  }
}

TEST(CredentialStore, NullProfileReadsAsAnEmptyRecord) {
  StoreDir d;
  write_file(d.file, R"({"version": 1, "profiles": {"https://x.example": null}})");
  auto got = d.store.get("https://x.example");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->token, "");
}

TEST(CredentialStore, AccessExpiryHasAMinuteMarginRefreshExpiryNone) {
  const auto now = *parse_rfc3339("2030-01-01T00:00:00Z");
  struct Case {
    std::string when;
    bool access_expired;
    bool refresh_expired;
  };
  const std::vector<Case> cases = {
      {"", false, false},
      {"soon", false, false},
      {"2029-12-31T23:00:00", false, false},  // no zone: not a time
      {"2029-12-31 23:00:00Z", false, false},
      {" 2029-12-31T23:00:00Z", false, false},
      {"2029-12-31T23:00:00.Z", false, false},
      {"2029-02-30T23:00:00Z", false, false},
      {"2029-02-29T23:00:00Z", false, false},  // not a leap year
      {"2028-02-29T23:00:00Z", true, true},
      {"2030-01-01T00:01:01Z", false, false},
      {"2030-01-01T00:01:00.5Z", false, false},  // fractional second
      {"2030-01-01T00:01:00Z", false, false},    // exactly a minute ahead
      {"2030-01-01T00:00:59Z", true, false},
      {"2030-01-01T00:00:30Z", true, false},
      {"2030-01-01T01:00:30+01:00", true, false},  // same instant, other zone
      {"2030-01-01T00:00:00Z", true, false},       // the current time is not after it
      {"2029-12-31T23:59:59.5Z", true, true},
      {"2029-12-31T18:59:59-05:00", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.when + "\"");
    Credential cred;
    cred.expires_at = c.when;
    cred.refresh_token_expires_at = c.when;
    EXPECT_EQ(cred.access_expired(now), c.access_expired);
    EXPECT_EQ(cred.refresh_expired(now), c.refresh_expired);
  }
}

TEST(CredentialStore, RecordFromLoginCopiesTheAnswerAndDropsWhatIsNotKept) {
  api::LoginData data;
  data.token = "t";
  data.refresh_token = "r";
  data.user_id = "u";
  data.session_id = "s";
  data.device_id = "d";
  data.expires_at = "2030-01-01T00:00:00Z";
  data.refresh_token_expires_at = "2030-02-01T00:00:00Z";
  data.username = "ann";
  data.email = "ann@example.test";
  data.roles = {"admin"};
  data.user_type = "team";
  data.teams = {{"t1", "One"}};
  data.is_new_user = true;

  for (const std::optional<std::string>& current : {std::optional<std::string>(), std::optional<std::string>("t1")}) {
    data.current_team_id = current;
    Credential c = credential_from_login("https://api.example.test", data);
    EXPECT_EQ(c.record_version, 1);
    EXPECT_EQ(c.endpoint, "https://api.example.test");
    EXPECT_EQ(c.token, "t");
    EXPECT_EQ(c.refresh_token, "r");
    EXPECT_EQ(c.user_id, "u");
    EXPECT_EQ(c.session_id, "s");
    EXPECT_EQ(c.device_id, "d");
    EXPECT_EQ(c.expires_at, "2030-01-01T00:00:00Z");
    EXPECT_EQ(c.refresh_token_expires_at, "2030-02-01T00:00:00Z");
    EXPECT_EQ(c.username, "ann");
    EXPECT_EQ(c.email, "ann@example.test");
    EXPECT_EQ(c.user_type, "team");
    ASSERT_EQ(c.teams.size(), 1u);
    EXPECT_EQ(c.teams[0].team_id, "t1");
    EXPECT_EQ(c.teams[0].team_name, "One");
    EXPECT_EQ(c.current_team_id, current.value_or(""));
    EXPECT_EQ(c.cli_key, "");
    EXPECT_EQ(c.updated_at, "");
  }
}

}  // namespace
}  // namespace velmor::auth
