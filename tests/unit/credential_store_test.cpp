/*
 * Exercises the store that keeps one login record per endpoint in a single JSON file, along with
 * the expiry checks on a record and its creation from a login answer. StoreDir supplies a fresh
 * path and a fixed clock. Tests then either go through put, get, remove and endpoints or write raw
 * text to the file first, and compare what comes back or what is on disk. Writers share the file
 * through a lock: put and remove take it for one change, while hold keeps it across a read and a
 * later write. Two tests check that writers neither lose each other's changes nor slip past a held
 * lock.
 */
#include "auth/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "support/files.hpp"
#include "support/velmor.hpp"
#include "util/context.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;

namespace velmor::auth {
namespace {

using testing::error_of;
using testing::file_mode;
using testing::read_file;
using testing::temp_files_in;
using testing::TempDir;
using testing::write_file;
using std::chrono::seconds;

// The extra 700 milliseconds show that the stamp is cut to whole seconds: the tests expect
// 04:05:06Z, where rounding would give 04:05:07Z.
const util::WallTime kWriteTime = *util::parse_rfc3339("2031-02-03T04:05:06Z") + std::chrono::milliseconds(700);

// The credentials file of a home folder that does not exist yet.
struct StoreDir {
  // The order of these members matters, because each is initialised from the one before: home
  // needs tmp, file needs home and store needs file.
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path file = home / "credentials";
  // The second argument is the clock that put reads for updated_at; a fixed one makes the written
  // bytes predictable.
  Store store{file, [] { return kWriteTime; }, util::Context()};
};

// Sets just the two fields most tests look at. Callers keep the result in a named variable because
// put changes the record it is given.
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
  // Removing what is not there answers false instead of failing, and none of these three calls may
  // bring the file into being.
  EXPECT_FALSE(d.store.remove("https://api.example.test"));
  EXPECT_FALSE(fs::exists(d.file));
  EXPECT_EQ(d.store.path(), d.file);
}

TEST(CredentialStore, ProfilesAreKeptApartAndTheLastRemovalDeletesTheFile) {
  StoreDir d;
  // Stored in the order b, z, a, so the sorted list expected below cannot come from the order of
  // insertion.
  for (const char* endpoint : {"https://b.example", "http://z.example", "https://a.example"}) {
    Credential c = minimal(endpoint, std::string("tok ") + endpoint);
    d.store.put(c);
  }
  // Byte order: ':' sorts before 's'.
  EXPECT_EQ(d.store.endpoints(), (std::vector<std::string>{"http://z.example", "https://a.example", "https://b.example"}));
  // Keys are taken as given: no normalisation on lookup.
  EXPECT_EQ(d.store.get("https://a.example/"), std::nullopt);

  // A record with an endpoint already in the file replaces the old one; no second entry appears.
  Credential replaced = minimal("https://a.example", "tok 2");
  d.store.put(replaced);
  ASSERT_TRUE(d.store.get("https://a.example"));
  EXPECT_EQ(d.store.get("https://a.example")->token, "tok 2");

  EXPECT_TRUE(d.store.remove("https://a.example"));
  // The return value tells whether a record was there, so repeating a removal is harmless and
  // answers false.
  EXPECT_FALSE(d.store.remove("https://a.example"));
  EXPECT_TRUE(d.store.remove("http://z.example"));
  EXPECT_EQ(d.store.get("https://a.example"), std::nullopt);
  ASSERT_TRUE(d.store.get("https://b.example"));
  EXPECT_EQ(d.store.get("https://b.example")->token, "tok https://b.example");
  EXPECT_EQ(d.store.endpoints(), std::vector<std::string>{"https://b.example"});

  // With the last record gone the file itself goes, and the store then reads as empty just as it
  // does in a fresh home.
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
  // A value other than 1, to show that put overwrites the version of the record and does not keep
  // what the caller had.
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

  // The b record is stored first, yet the file lists a first, since profiles are written in key
  // order.
  d.store.put(full);
  d.store.put(bare);

  // The caller's record is stamped in place, with whole seconds in UTC.
  EXPECT_EQ(full.record_version, 1);
  EXPECT_EQ(full.updated_at, "2031-02-03T04:05:06Z");
  EXPECT_EQ(bare.updated_at, "2031-02-03T04:05:06Z");

  // The whole text is compared, so key order, indentation and the final newline count. The bare
  // record shows which members depend on content: teams, current_team_id and cli_key are absent
  // there, while the other empty strings are written as "".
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
  // The escapes in the file are only a way of writing: reading gives the plain characters back.
  EXPECT_EQ(back->teams[0].team_name, "One <&>");
  EXPECT_EQ(back->current_team_id, "t1");
  EXPECT_EQ(back->cli_key, "ck");
  EXPECT_EQ(back->refresh_token_expires_at, "2030-02-01T00:00:00Z");
  EXPECT_EQ(back->updated_at, full.updated_at);
}

TEST(CredentialStore, LoadsOlderAndPartialFiles) {
  // The unknown member "mystery" must not stop the record from loading.
  const std::string record = R"({"endpoint": "https://x.example", "token": "t-x", "mystery": [1, 2]})";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> endpoints;
  };
  // Neither a missing version nor an unfamiliar number keeps the profiles from loading, and a
  // missing or null profiles member, or a file that is just null, counts as holding no records.
  const std::vector<Case> cases = {
      {"version missing", R"({"profiles": {"https://x.example": )" + record + "}}", {"https://x.example"}},
      {"version zero", R"({"version": 0, "profiles": {"https://x.example": )" + record + "}}", {"https://x.example"}},
      {"later version", R"({"version": 2, "profiles": {"https://x.example": )" + record + "}}", {"https://x.example"}},
      {"profiles null", R"({"version": 1, "profiles": null})", {}},
      {"profiles missing", R"({"version": 1, "extra": {"a": 1}})", {}},
      {"empty object", "{}", {}},
      {"null", "null", {}},
      {"null between blanks", " \n null \n", {}},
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

    // Writing after such a load has to work too. The new record joins the old ones, and the
    // version becomes 1 whatever it was, so a file marked 2 is marked 1 afterwards.
    Credential n = minimal("https://new.example", "t-n");
    d.store.put(n);
    auto doc = util::Value::parse(read_file(d.file));
    EXPECT_EQ(doc["version"], 1);
    EXPECT_EQ(doc["profiles"].size(), c.endpoints.size() + 1);
    // Top-level keys this program does not know are not carried over.
    EXPECT_EQ(read_file(d.file).find("extra"), std::string::npos);
  }
}

// A record read and stored again: nulls read as empty, unknown members and
// empty optional ones are left out, every string is written.
TEST(CredentialStore, ARecordReadAndStoredAgainKeepsItsBytes) {
  // The end of each expected record, closing brace included. It replaces whatever updated_at held
  // before, null in the first case.
  const std::string stamp = R"("updated_at":"2031-02-03T04:05:06Z"})";
  // The run of members between token and teams that are written even when empty.
  const std::string empties =
      R"("refresh_token":"","expires_at":"","refresh_token_expires_at":"","user_id":"","username":"","email":"",)"
      R"("device_id":"","session_id":"","user_type":"",)";
  struct Case {
    const char* name;
    std::string stored, written;
  };
  const std::vector<Case> cases = {
      {"nulls", R"({"record_version":null,"endpoint":"https://x.example","token":null,"teams":null,)"
                R"("current_team_id":null,"cli_key":null,"updated_at":null})",
       R"({"record_version":1,"endpoint":"https://x.example","token":"",)" + empties + stamp},
      {"unknown members and a partial team",
       R"({"mystery":[1],"endpoint":"https://x.example","token":"t","teams":[{"team_id":"a","team_name":null,"x":1},)"
       R"({"team_name":"B"}],"current_team_id":"a","cli_key":"","record_version":3})",
       R"({"record_version":1,"endpoint":"https://x.example","token":"t",)" + empties +
           R"("teams":[{"team_id":"a","team_name":""},{"team_id":"","team_name":"B"}],"current_team_id":"a",)" + stamp},
      {"no teams", R"({"endpoint":"https://x.example","teams":[],"username":"ann"})",
       R"({"record_version":1,"endpoint":"https://x.example","token":"","refresh_token":"","expires_at":"",)"
       R"("refresh_token_expires_at":"","user_id":"","username":"ann","email":"","device_id":"","session_id":"",)"
       R"("user_type":"",)" + stamp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir d;
    write_file(d.file, R"({"version": 1, "profiles": {"https://x.example": )" + c.stored + "}}");
    auto cred = d.store.get("https://x.example");
    ASSERT_TRUE(cred);
    d.store.put(*cred);
    // Parsing and printing again without indentation removes the layout, so only members, their
    // order and their values are compared.
    const auto written = util::parse_file_json(read_file(d.file), "after")["profiles"]["https://x.example"];
    EXPECT_EQ(util::to_json(written, false), c.written);
  }

  // A team of the wrong shape fails the load, naming the key.
  const std::pair<std::string, std::string> damaged[] = {
      {R"({"teams":["s3cr3t"]})", "key \"teams\": expected a list of objects"},
      {R"({"teams":[{"team_id":5}]})", "key \"team_id\": expected a string"},
      {R"({"teams":[{"team_id":"a"},null]})", "key \"teams\": expected a list of objects"},
      {R"({"record_version":1.5})", "key \"record_version\": expected an integer"},
  };
  for (const auto& [record, reason] : damaged) {
    SCOPED_TRACE(record);
    StoreDir d;
    write_file(d.file, R"({"version": 1, "profiles": {"https://x.example": )" + record + "}}");
    const std::string err = error_of([&] { d.store.get("https://x.example"); });
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the message begins with the text. The tests below use the same form.
    EXPECT_EQ(err.rfind("parse " + d.file.string() + ": " + reason, 0), 0u) << err;
    EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
  }
}

TEST(CredentialStore, StoringOneRecordLeavesTheOthersExactlyAsTheyWereRead) {
  StoreDir d;
  // Written by an older release (no record_version), by a later one (keys
  // this release does not know), and a record that is null.
  write_file(d.file, R"({"version": 1, "profiles": {
    "https://old.example": {"token": "t-old", "endpoint": "https://old.example", "expires_at": ""},
    "https://new.example": {"record_version": 3, "endpoint": "https://new.example", "token": "t-new",
                            "scopes": ["a", {"b": 1.5}], "updated_at": "2030-01-01T00:00:00Z"},
    "https://null.example": null}})");
  // Taken before the store touches the file, as the reference for both comparisons below.
  const auto before = util::parse_file_json(read_file(d.file), "before")["profiles"];

  Credential mine = minimal("https://mine.example", "t-mine");
  d.store.put(mine);
  auto after = util::parse_file_json(read_file(d.file), "after")["profiles"];
  for (const char* other : {"https://old.example", "https://new.example", "https://null.example"}) {
    SCOPED_TRACE(other);
    // If put passed the neighbours through Credential, "scopes" would be lost, the old record
    // would gain a record_version and the null one would become an object. Comparing the printed
    // JSON catches each of these.
    EXPECT_EQ(util::to_json(after[other]), util::to_json(before[other]));
  }

  EXPECT_TRUE(d.store.remove("https://mine.example"));
  after = util::parse_file_json(read_file(d.file), "after")["profiles"];
  // Removing a record must be as careful as adding one: the three originals remain, and the null
  // record still counts as an entry.
  ASSERT_EQ(after.size(), 3u);
  for (const auto& [endpoint, record] : before.items()) EXPECT_EQ(util::to_json(after[endpoint]), util::to_json(record));
}

TEST(CredentialStore, RunsChangingDifferentEndpointsAtOnceKeepEveryChange) {
  StoreDir d;
  Credential seed = minimal("https://gone.example", "t");
  // This record exists before the processes start, so that one of them can remove it while the
  // others are writing.
  d.store.put(seed);
  constexpr int kRuns = 8, kRounds = 4;
  const int failed = testing::run_in_processes(kRuns, [&](int i) {
    const std::string endpoint = "https://e" + std::to_string(i) + ".example";
    for (int round = 0; round < kRounds; ++round) {
      Credential c = minimal(endpoint, "t-" + std::to_string(round));
      d.store.put(c);
      // One removal in the midst of the writes. A process that wrote back a copy read before it
      // would bring gone.example to life again, and the count below would be 9 instead of 8.
      if (i == 0 && round == 2) d.store.remove("https://gone.example");
    }
  });
  EXPECT_EQ(failed, 0);
  std::vector<std::string> endpoints = d.store.endpoints();
  ASSERT_EQ(endpoints.size(), static_cast<size_t>(kRuns)) << read_file(d.file);
  // With four rounds counted from 0, t-3 is the last token each process stored.
  for (const auto& endpoint : endpoints) EXPECT_EQ(d.store.get(endpoint)->token, "t-3") << endpoint;
  EXPECT_TRUE(temp_files_in(d.home).empty());
}

// A renewal holds the file from reading the record to writing the answer:
// its own write goes through the lock it holds, and every other writer
// waits for it, for as long as its run lets it.
TEST(CredentialStore, AHeldFileIsWrittenThroughItsLockWhileOtherWritersWait) {
  StoreDir d;
  Credential kept = minimal("https://kept.example", "t-kept");
  d.store.put(kept);
  // Cancelled from the start, so a writer that would have to wait for the lock gives up with
  // Cancelled instead of blocking the test.
  auto cancelled = std::make_shared<util::CancelSource>();
  cancelled->cancel();
  // A second store on the same file, which plays the other run.
  const Store impatient(d.file, [] { return kWriteTime; }, util::Context(cancelled));
  {
    // The lock lasts as long as this object, so the inner block ends the hold before the checks
    // that follow it.
    const Store::Held held = d.store.hold(util::Context());
    EXPECT_EQ(held.get("https://a.example"), std::nullopt);
    Credential renewed = minimal("https://a.example", "t-renewed");
    // The write goes through held, because this lock is the very one that d.store.put would have
    // to wait for.
    held.put(renewed);
    EXPECT_EQ(renewed.updated_at, "2031-02-03T04:05:06Z");
    // Reading through held already sees the record just written, not the state from when the lock
    // was taken.
    EXPECT_EQ(held.get("https://a.example")->token, "t-renewed");

    Credential other = minimal("https://b.example", "t-b");
    EXPECT_THROW(impatient.put(other), util::Cancelled);
    EXPECT_THROW(impatient.remove("https://kept.example"), util::Cancelled);
    // Here the context is the one passed to hold, not the one the store was built with: d.store
    // itself is not cancelled.
    EXPECT_THROW(d.store.hold(util::Context(cancelled)), util::Cancelled);
  }
  EXPECT_EQ(d.store.get("https://a.example")->token, "t-renewed");
  EXPECT_EQ(d.store.get("https://kept.example")->token, "t-kept");
  // The put that gave up must have left nothing behind, and kept.example above shows the same for
  // the removal.
  EXPECT_EQ(d.store.get("https://b.example"), std::nullopt);
  EXPECT_TRUE(impatient.remove("https://kept.example"));  // a free lock is taken whatever the run's state
}

TEST(CredentialStore, DamagedFileFailsEveryOperationAndIsLeftAlone) {
  // Columns count from 1 and mark where reading stopped. "not json" fails at column 2, since n
  // could still begin null but o cannot follow it. The later rows are valid JSON of the wrong
  // shape, so their message names a key or a type instead of a place.
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"", "line 1, column 1: syntax error while parsing value - unexpected end of input"},
      {"{", "line 1, column 2: syntax error while parsing object key - unexpected end of input"},
      {"not json", "line 1, column 2: syntax error while parsing value - invalid literal"},
      {"{\n  \"profiles\": {\"https://x.example\": {\"token\": \"s3cr3t",
       "line 2, column 54: syntax error while parsing value - invalid string: missing closing quote"},
      {"{\"profiles\": {\"https://x.example\": {\"token\": s3cr3t}}}",
       "line 1, column 46: syntax error while parsing value - invalid literal"},
      {"[]", "expected a JSON object, found array"},
      {R"({"version": 1, "profiles": []})", "key \"profiles\": expected an object"},
      {R"({"version": 1, "profiles": {"https://x.example": "s3cr3t"}})", "profile is not an object"},
      // A member of the wrong type would be lost on the next write.
      {R"({"version": "1", "profiles": {}})", "key \"version\": expected an integer"},
      {R"({"version": 1, "profiles": {"https://x.example": {"token": 5}}})", "key \"token\": expected a string"},
      {R"({"version": 1, "profiles": {"https://x.example": {"teams": {}}}})", "key \"teams\": expected a list"},
  };
  for (const auto& [text, reason] : damaged) {
    SCOPED_TRACE(text);
    StoreDir d;
    write_file(d.file, text);
    Credential c = minimal("https://x.example", "t");
    const std::string want = "parse " + d.file.string() + ": " + reason;
    // Each operation checks the whole file, even those that need little of it: endpoints fails on
    // a token of the wrong type although it returns only keys. Put must fail as well, or it would
    // write over a file it could not read.
    for (const auto& op : std::vector<std::function<void()>>{[&] { d.store.get("https://x.example"); },
                                                             [&] { d.store.endpoints(); }, [&] { d.store.put(c); },
                                                             [&] { d.store.remove("https://x.example"); }}) {
      const std::string err = error_of(op);
      EXPECT_EQ(err.rfind(want, 0), 0u) << err;
      EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
      EXPECT_EQ(err.find("[json.exception"), std::string::npos) << err;
    }
    // Checked after put and remove have both been tried, so neither replaced the damaged text nor
    // left a temporary file.
    EXPECT_EQ(read_file(d.file), text);
    EXPECT_TRUE(temp_files_in(d.home).empty());
  }
}

TEST(CredentialStore, AFileThatIsNotARegularFileIsRefusedAtOnce) {
  for (const auto& hostile : testing::hostile_files()) {
    SCOPED_TRACE(hostile.name);
    StoreDir d;
    // The home folder does not exist yet in a StoreDir, and the special file needs it in order to
    // be placed there.
    fs::create_directories(d.home);
    hostile.make(d.file);
    Credential c = minimal("https://x.example", "t");
    // The message starts with "read" and not "parse": the refusal comes before any content is
    // looked at.
    const std::string want = "read " + d.file.string() + ": " + hostile.reason;
    for (const auto& op : std::vector<std::function<void()>>{[&] { d.store.get("https://x.example"); },
                                                             [&] { d.store.put(c); },
                                                             [&] { d.store.remove("https://x.example"); }}) {
      const std::string err = error_of(op);
      EXPECT_EQ(err.rfind(want, 0), 0u) << err;
    }
  }
}

TEST(CredentialStore, NullProfileReadsAsAnEmptyRecord) {
  StoreDir d;
  write_file(d.file, R"({"version": 1, "profiles": {"https://x.example": null}})");
  auto got = d.store.get("https://x.example");
  // A null profile is present but empty, which differs from an endpoint that is not in the file,
  // where get answers nullopt.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->token, "");
}

TEST(CredentialStore, AccessExpiryHasAMinuteMarginRefreshExpiryNone) {
  // The time is passed in, so the limits can be tested to the second without waiting.
  const Credential::TimePoint now = *util::parse_rfc3339("2030-01-01T00:00:00Z");
  struct Case {
    std::string when;
    bool access_expired;
    bool refresh_expired;
  };
  // Access counts as expired when its time lies before now plus one minute, refresh when it lies
  // before now. So 00:00:59Z gives true and false, and 00:01:00Z gives false for both. Text that
  // is not a valid time never counts as expired. Offsets are applied first: 18:59:59-05:00 is
  // 23:59:59Z, one second in the past.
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
      // Past the end of the nanosecond clock (2262).
      {"2300-01-01T00:00:00Z", false, false},
      {"4040-02-29T23:59:60Z", false, false},
      {"9999-12-31T23:59:59Z", false, false},
      {"1900-01-01T00:00:00Z", true, true},
  };
  for (const auto& c : cases) {
    // The quotes keep the empty string and the one with a leading blank recognisable in a failure
    // message.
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
  data.teams = std::vector<api::Team>{{"t1", "One"}};
  data.is_new_user = true;

  // The current team is optional in the answer but a plain string in the record, so an absent one
  // must become "".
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
    // The key is not taken from the login answer, and updated_at stays empty because only storing
    // the record stamps it.
    EXPECT_EQ(c.cli_key, "");
    EXPECT_EQ(c.updated_at, "");
  }
}

}  // namespace
}  // namespace velmor::auth
