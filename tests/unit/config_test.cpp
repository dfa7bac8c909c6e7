/*
 * Checks how the settings file in a velmor home folder is found, read and rewritten. An
 * environment object names the folder, home resolves and creates it, and load and update work on
 * the file called config inside it. Update reads that file, lets a callback edit the Config,
 * writes the result back and returns it. Several tests put raw text there first and compare the
 * exact bytes or the error text afterwards, so the layout on disk is part of what is pinned.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/paths.hpp"
#include "support/folder_test.hpp"
#include "util/env.hpp"

namespace fs = std::filesystem;

namespace velmor::config {
namespace {

// Each test gets its own home folder through VELMOR_HOME.
class ConfigTest : public velmor::testing::FolderTest {
 protected:
  // With home_ as VELMOR_HOME, load(env_) and update(env_, ...) use home_ / "config", which is why
  // tests may write or read that path directly.
  util::Env env_ = util::fixed_env({{"VELMOR_HOME", home_.string()}});
};

// --- home folder ---

TEST_F(ConfigTest, HomeIsTrimmedVelmorHomeOrDotVelmorInTheUsersHome) {
  fs::path nested = tmp_.path() / "a" / "b";
  // Blanks at both ends are cut before the value becomes a path, and HOME is not consulted while
  // VELMOR_HOME has a value.
  auto env = util::fixed_env({{"VELMOR_HOME", "  " + nested.string() + "\t"}, {"HOME", "/nowhere"}});
  EXPECT_EQ(home(env), nested);
  EXPECT_EQ(path(env, "credentials"), nested / "credentials");

  // A value that is empty after trimming counts as not set, so three blanks lead to .velmor under
  // HOME.
  auto fallback = util::fixed_env({{"VELMOR_HOME", "   "}, {"HOME", tmp_.path().string()}});
  EXPECT_EQ(home(fallback), tmp_.path() / ".velmor");
}

TEST_F(ConfigTest, OnlyAFolderVelmorMadeOrTheDefaultOneIsMadeOwnerOnly) {
  struct Case {
    const char* name;
    bool exists_before;  // with mode 0755
    bool is_default;
    unsigned mode_after;
  };
  // The only row that keeps 0755 is a folder the user named and already had; one that home
  // created, or the default one, ends up at 0700.
  const Case cases[] = {
      {"named by VELMOR_HOME, created", false, false, 0700},
      {"named by VELMOR_HOME, existing: the user's own folder", true, false, 0755},
      {"default ~/.velmor, created", false, true, 0700},
      {"default ~/.velmor, existing", true, true, 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir user;
    const fs::path dir = c.is_default ? user.path() / ".velmor" : user.path() / "chosen";
    if (c.exists_before) {
      fs::create_directories(dir);
      ::chmod(dir.c_str(), 0755);
    }
    auto env = c.is_default ? util::fixed_env({{"HOME", user.str()}})
                            : util::fixed_env({{"VELMOR_HOME", dir.string()}, {"HOME", user.str()}});
    // This call has to come before the mode check, since in the "created" rows the folder appears
    // only through it.
    EXPECT_EQ(home(env), dir);
    EXPECT_EQ(mode_of(dir), c.mode_after);
    // Writing the settings there leaves the folder's mode as it is.
    update(env, util::Context(), [](Config& cfg) { cfg.endpoint = "https://x.example"; });
    EXPECT_EQ(mode_of(dir), c.mode_after);
    EXPECT_EQ(mode_of(dir / "config"), 0600u);
  }
}

TEST_F(ConfigTest, HomeThatIsAFileFails) {
  write_plain(tmp_.path() / "file", "x");
  auto env = util::fixed_env({{"VELMOR_HOME", (tmp_.path() / "file").string()}});
  EXPECT_NE(error_of([&] { home(env); }).find("Not a directory"), std::string::npos);
}

// --- settings file ---

TEST_F(ConfigTest, MissingFileLoadsAsVersionOneAndWritesNothing) {
  // A missing file is no error: load answers with defaults, and reading alone does not create the
  // file.
  Config cfg = load(env_);
  EXPECT_EQ(cfg.version, 1);
  EXPECT_TRUE(cfg.endpoint.empty());
  EXPECT_TRUE(cfg.auth_method.empty());
  EXPECT_FALSE(fs::exists(home_ / "config"));
}

TEST_F(ConfigTest, UpdateWritesDeclaredOrderSortedMapsAndOmitsEmpty) {
  // The entries go in unsorted, video before image and b before a, while the file lists them
  // sorted, so its bytes do not depend on the order of edits. Top-level keys follow a fixed order
  // instead, and output_dir, unset here, does not show up at all.
  Config written = update(env_, util::Context(), [](Config& cfg) {
    cfg.endpoint = "https://api.velmor.ai";
    cfg.default_model = {{"video", "v-model"}, {"image", "i-model"}};
    cfg.set_auth_method("https://b.example", "email");
    cfg.set_auth_method("https://a.example", "google");
    cfg.google_client_id = "cid";
    cfg.set_default_team("https://a.example", " team-1 ");
  });

  EXPECT_EQ(written.version, 1);
  EXPECT_EQ(read_file(home_ / "config"),
            "{\n"
            "  \"version\": 1,\n"
            "  \"endpoint\": \"https://api.velmor.ai\",\n"
            "  \"default_model\": {\n"
            "    \"image\": \"i-model\",\n"
            "    \"video\": \"v-model\"\n"
            "  },\n"
            "  \"auth_method\": {\n"
            "    \"https://a.example\": \"google\",\n"
            "    \"https://b.example\": \"email\"\n"
            "  },\n"
            "  \"google_client_id\": \"cid\",\n"
            "  \"default_team\": {\n"
            "    \"https://a.example\": \"team-1\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(mode_of(home_ / "config"), 0600u);
  EXPECT_EQ(mode_of(home_), 0700u);
  EXPECT_TRUE(temp_files_in(home_).empty());

  Config back = load(env_);
  EXPECT_EQ(back.endpoint, written.endpoint);
  EXPECT_EQ(back.default_model, written.default_model);
  EXPECT_EQ(back.auth_method, written.auth_method);
  EXPECT_EQ(back.google_client_id, "cid");
  EXPECT_EQ(back.default_team, written.default_team);
}

TEST_F(ConfigTest, AnyVersionIsWrittenBackAsOne) {
  for (const char* version : {"", "\"version\":0,", "\"version\":-7,", "\"version\":2,", "\"version\":null,"}) {
    SCOPED_TRACE(version);
    write_plain(home_ / "config", std::string("{") + version + "\"endpoint\":\"https://x.example\"}");
    // The callback changes nothing, yet update still rewrites the file, and that is what
    // normalises the version and the layout.
    update(env_, util::Context(), [](Config&) {});
    EXPECT_EQ(read_file(home_ / "config"), "{\n  \"version\": 1,\n  \"endpoint\": \"https://x.example\"\n}\n");
    EXPECT_EQ(load(env_).version, 1);
  }
}

TEST_F(ConfigTest, UpdateReadsTheFileAfreshAndDropsUnknownKeys) {
  write_plain(home_ / "config", R"({"version":1,"output_dir":"/out"})");
  // The result is dropped, as only the timing of this read matters. If update relied on anything
  // kept from it, endpoint and google_client_secret would be missing from the output below.
  load(env_);
  // Another run changes the file after this one read it.
  write_plain(home_ / "config",
              R"({"version":1,"future":{"a":[1,2]},"output_dir":"/out","google_client_secret":"s","extra":true,)"
              R"("endpoint":"https://e"})");
  update(env_, util::Context(), [](Config& cfg) { cfg.set_default_team("https://a.example", "t"); });
  EXPECT_EQ(read_file(home_ / "config"),
            "{\n  \"version\": 1,\n  \"endpoint\": \"https://e\",\n  \"output_dir\": \"/out\",\n"
            "  \"google_client_secret\": \"s\",\n  \"default_team\": {\n    \"https://a.example\": \"t\"\n  }\n}\n");
}

TEST_F(ConfigTest, NullsReadAsEmptyAndEmptyMembersAreLeftOut) {
  write_plain(home_ / "config",
              R"({"endpoint":null,"default_model":{"video":"v","image":null},"auth_method":null,"output_dir":"",)"
              R"("google_client_id":null,"default_team":{}})");
  Config cfg = load(env_);
  // A null inside a map keeps its key with an empty string, while a null or empty top-level member
  // vanishes on writing. So image survives below, but endpoint and default_team do not.
  EXPECT_EQ(cfg.default_model, (std::map<std::string, std::string>{{"image", ""}, {"video", "v"}}));
  update(env_, util::Context(), [](Config&) {});
  EXPECT_EQ(read_file(home_ / "config"),
            "{\n  \"version\": 1,\n  \"default_model\": {\n    \"image\": \"\",\n    \"video\": \"v\"\n  }\n}\n");
}

TEST_F(ConfigTest, RunsChangingTheSettingsAtOnceKeepEveryChange) {
  constexpr int kRuns = 8;
  // Each process edits only its own key. Update has to read, edit and write as one step: if two
  // processes started from the same state, the later write would drop the earlier one's entry and
  // the count would fall below 8.
  const int failed = velmor::testing::run_in_processes(kRuns, [&](int i) {
    for (int round = 0; round < 3; ++round) {
      update(env_, util::Context(), [&](Config& cfg) {
        cfg.set_default_team("https://e" + std::to_string(i) + ".example", "team-" + std::to_string(round));
      });
    }
  });
  EXPECT_EQ(failed, 0);
  Config cfg = load(env_);
  ASSERT_EQ(cfg.default_team.size(), static_cast<size_t>(kRuns));
  for (const auto& [endpoint, team] : cfg.default_team) EXPECT_EQ(team, "team-2") << endpoint;
  EXPECT_TRUE(temp_files_in(home_).empty());
}

TEST_F(ConfigTest, BlankDefaultTeamRemovesEntryAndEmptyMap) {
  update(env_, util::Context(), [](Config& cfg) {
    cfg.set_default_team("https://a.example", "t1");
    cfg.set_default_team("https://b.example", "t2");
    cfg.set_default_team("https://a.example", "  ");
  });
  EXPECT_EQ(load(env_).default_team, (std::map<std::string, std::string>{{"https://b.example", "t2"}}));

  update(env_, util::Context(), [](Config& cfg) { cfg.set_default_team("https://b.example", "  "); });
  // Taking out the last entry leaves an empty map, and then the whole key is omitted instead of
  // being written as {}.
  EXPECT_EQ(read_file(home_ / "config").find("default_team"), std::string::npos);
}

TEST_F(ConfigTest, AccessorsTrimEntriesAndAnswerEmptyWhenAbsent) {
  Config cfg;
  EXPECT_EQ(cfg.auth_method_for("https://a.example"), "");
  EXPECT_EQ(cfg.default_team_for("https://a.example"), "");
  EXPECT_EQ(cfg.default_model_for("image"), "");
  // These lines fill the maps directly and bypass the setters, so the trimming seen below happens
  // in the accessors.
  cfg.auth_method["https://a.example"] = " key ";
  cfg.default_team["https://a.example"] = "\tteam ";
  cfg.default_model["image"] = " m1 ";
  EXPECT_EQ(cfg.auth_method_for("https://a.example"), "key");
  EXPECT_EQ(cfg.default_team_for("https://a.example"), "team");
  EXPECT_EQ(cfg.default_model_for("image"), "m1");
  EXPECT_EQ(cfg.default_model_for("video"), "");
}

TEST_F(ConfigTest, MalformedFileFailsNamingThePlaceAndQuotingNothing) {
  const std::string file = (home_ / "config").string();
  // Positions count from 1: {"version": 1, has 14 characters, so the missing key is reported at
  // column 15. The 70 brackets are balanced and fail on depth alone, at the 65th. An empty file is
  // an error too, unlike a missing one.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"version\": 1,", "line 1, column 15: syntax error while parsing object key - unexpected end of input; "
                           "expected string literal"},
      {"", "line 1, column 1: syntax error while parsing value - unexpected end of input"},
      {"{\n  \"google_client_secret\": \"s3cr3t-value\n}",
       "line 2, column 40: syntax error while parsing value - invalid string: control character U+000A (LF) must be "
       "escaped"},
      {"{\"google_client_secret\": s3cr3t-value}", "line 1, column 26: syntax error while parsing value - invalid literal"},
      {"{\"endpoint\": \"https://x\"} s3cr3t-value", "line 1, column 27: syntax error while parsing value - invalid "
                                                  "literal; expected end of input"},
      {std::string(70, '[') + std::string(70, ']'), "line 1, column 65: nested deeper than 64 levels"},
      {"[1]", "expected a JSON object, found array"},
      {R"({"version":"1"})", "key \"version\": expected an integer, found string"},
      {R"({"version":1.5})", "key \"version\": expected an integer, found number"},
      {R"({"endpoint":5})", "key \"endpoint\": expected a string, found number"},
      {R"({"default_team":{"https://a.example":7}})", "key \"default_team\": expected string values, found number"},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    write_plain(home_ / "config", body);
    for (const auto& action : {std::function<void()>([&] { load(env_); }),
                               std::function<void()>([&] { update(env_, util::Context(), [](Config&) {}); })}) {
      std::string err = error_of(action);
      // The message must give the path and the place or key but no file content, because the file
      // can hold a client secret.
      EXPECT_NE(err.find("parse " + file + ": " + want), std::string::npos) << err;
      EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
      EXPECT_EQ(err.find("[json.exception"), std::string::npos) << err;
    }
    // A failed update must leave the bytes as they were, or the user would lose settings that
    // could still be repaired by hand.
    EXPECT_EQ(read_file(home_ / "config"), body);
  }
}

TEST_F(ConfigTest, AFileThatIsNotARegularFileIsRefusedAtOnce) {
  for (const auto& hostile : velmor::testing::hostile_files()) {
    SCOPED_TRACE(hostile.name);
    TempDir dir;
    auto env = util::fixed_env({{"VELMOR_HOME", dir.str()}});
    hostile.make(dir.path() / "config");
    // Both calls have to fail while reading, so update never gets as far as writing over such a
    // file.
    const std::string want = "read " + (dir.path() / "config").string() + ": " + hostile.reason;
    EXPECT_NE(error_of([&] { load(env); }).find(want), std::string::npos) << error_of([&] { load(env); });
    EXPECT_NE(error_of([&] { update(env, util::Context(), [](Config&) {}); }).find(want), std::string::npos);
  }
}

}  // namespace
}  // namespace velmor::config
