#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/paths.hpp"
#include "support/velmor.hpp"
#include "util/error.hpp"

namespace fs = std::filesystem;

namespace velmor::config {
namespace {

using velmor::testing::ScopedEnv;
using velmor::testing::TempDir;
using velmor::testing::error_of;

// Each test gets its own home folder through VELMOR_HOME.
class ConfigTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  fs::path home_ = tmp_.path() / "home";
  ScopedEnv env_{"VELMOR_HOME", home_.string()};
};

using velmor::testing::read_file;
constexpr auto write_plain = velmor::testing::write_file;
constexpr auto mode_of = velmor::testing::file_mode;

std::vector<std::string> temp_files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind(".tmp-", 0) == 0) out.push_back(name);
  }
  return out;
}


// --- home folder ---

TEST_F(ConfigTest, HomeIsTrimmedVelmorHomeCreatedOwnerOnly) {
  fs::path nested = tmp_.path() / "a" / "b";
  ScopedEnv env("VELMOR_HOME", "  " + nested.string() + "\t");
  EXPECT_EQ(home(), nested);
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_EQ(path("credentials"), nested / "credentials");

  ::chmod(nested.c_str(), 0755);
  home();
  EXPECT_EQ(mode_of(nested), 0700u);
}

TEST_F(ConfigTest, HomeFallsBackToDotVelmorInTheUsersHome) {
  ScopedEnv unset("VELMOR_HOME", "   ");
  ScopedEnv user_home("HOME", tmp_.path().string());
  EXPECT_EQ(home(), tmp_.path() / ".velmor");
  EXPECT_EQ(mode_of(tmp_.path() / ".velmor"), 0700u);
}

TEST_F(ConfigTest, HomeThatIsAFileFails) {
  write_plain(tmp_.path() / "file", "x");
  ScopedEnv env("VELMOR_HOME", (tmp_.path() / "file").string());
  EXPECT_NE(error_of([] { home(); }).find("Not a directory"), std::string::npos);
}

// --- settings file ---

TEST_F(ConfigTest, MissingFileLoadsAsVersionOneAndWritesNothing) {
  Config cfg = load();
  EXPECT_EQ(cfg.version, 1);
  EXPECT_TRUE(cfg.endpoint.empty());
  EXPECT_TRUE(cfg.auth_method.empty());
  EXPECT_FALSE(fs::exists(home_ / "config"));
}

TEST_F(ConfigTest, SaveWritesDeclaredOrderSortedMapsAndOmitsEmpty) {
  Config cfg;
  cfg.endpoint = "https://api.velmor.ai";
  cfg.default_model = {{"video", "v-model"}, {"image", "i-model"}};
  cfg.set_auth_method("https://b.example", "email");
  cfg.set_auth_method("https://a.example", "google");
  cfg.google_client_id = "cid";
  cfg.set_default_team("https://a.example", " team-1 ");
  save(cfg);

  EXPECT_EQ(cfg.version, 1);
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

  Config back = load();
  EXPECT_EQ(back.endpoint, cfg.endpoint);
  EXPECT_EQ(back.default_model, cfg.default_model);
  EXPECT_EQ(back.auth_method, cfg.auth_method);
  EXPECT_EQ(back.google_client_id, "cid");
  EXPECT_EQ(back.default_team, cfg.default_team);
}

TEST_F(ConfigTest, VersionZeroOrMissingReadsAndSavesAsOne) {
  for (const char* body : {R"({"endpoint":"https://x.example"})", R"({"version":0,"endpoint":"https://x.example"})"}) {
    SCOPED_TRACE(body);
    write_plain(home_ / "config", body);
    Config cfg = load();
    EXPECT_EQ(cfg.version, 1);
    save(cfg);
    EXPECT_EQ(read_file(home_ / "config"), "{\n  \"version\": 1,\n  \"endpoint\": \"https://x.example\"\n}\n");
  }
}

TEST_F(ConfigTest, UnknownKeysAreDroppedOnSave) {
  write_plain(home_ / "config",
              R"({"version":1,"future":{"a":[1,2]},"output_dir":"/out","google_client_secret":"s","extra":true})");
  Config cfg = load();
  EXPECT_EQ(cfg.output_dir, "/out");
  save(cfg);
  EXPECT_EQ(read_file(home_ / "config"),
            "{\n  \"version\": 1,\n  \"output_dir\": \"/out\",\n  \"google_client_secret\": \"s\"\n}\n");
}

TEST_F(ConfigTest, BlankDefaultTeamRemovesEntryAndEmptyMap) {
  Config cfg;
  cfg.set_default_team("https://a.example", "t1");
  cfg.set_default_team("https://b.example", "t2");
  cfg.set_default_team("https://a.example", "  ");
  save(cfg);
  EXPECT_EQ(load().default_team, (std::map<std::string, std::string>{{"https://b.example", "t2"}}));

  cfg.set_default_team("https://b.example", "  ");
  save(cfg);
  EXPECT_EQ(read_file(home_ / "config").find("default_team"), std::string::npos);
}

TEST_F(ConfigTest, AccessorsTrimEntriesAndAnswerEmptyWhenAbsent) {
  Config cfg;
  EXPECT_EQ(cfg.auth_method_for("https://a.example"), "");
  EXPECT_EQ(cfg.default_team_for("https://a.example"), "");
  EXPECT_EQ(cfg.default_model_for("image"), "");
  cfg.auth_method["https://a.example"] = " key ";
  cfg.default_team["https://a.example"] = "\tteam ";
  cfg.default_model["image"] = " m1 ";
  EXPECT_EQ(cfg.auth_method_for("https://a.example"), "key");
  EXPECT_EQ(cfg.default_team_for("https://a.example"), "team");
  EXPECT_EQ(cfg.default_model_for("image"), "m1");
  EXPECT_EQ(cfg.default_model_for("video"), "");
}

TEST_F(ConfigTest, MalformedFileFailsAndIsLeftAlone) {
  const std::pair<const char*, const char*> cases[] = {
      {"{\"version\": 1,", "parse error"},
      {"", "parse error"},
      {"[1]", "expected a JSON object"},
      {R"({"version":"1"})", "\"version\""},
      {R"({"version":1.5})", "\"version\""},
      {R"({"endpoint":5})", "\"endpoint\""},
      {R"({"default_team":{"https://a.example":7}})", "\"default_team\""},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    write_plain(home_ / "config", body);
    std::string err = error_of([] { load(); });
    EXPECT_NE(err.find(want), std::string::npos) << err;
    EXPECT_EQ(err.find("[json.exception"), std::string::npos) << err;
    EXPECT_EQ(read_file(home_ / "config"), body);
  }
}

TEST_F(ConfigTest, UnreadableFileFailsWithTheSystemMessage) {
  fs::create_directories(home_ / "config");  // a folder where the file belongs
  EXPECT_NE(error_of([] { load(); }).find("Is a directory"), std::string::npos);
}

TEST(ConfigDefaults, BuiltinModelPerType) {
  EXPECT_EQ(builtin_default_model("image"), "bytedance/seedream-v5.0-lite");
  EXPECT_EQ(builtin_default_model("video"), "doubao-seedance-2-0-260128");
  EXPECT_EQ(builtin_default_model("audio"), "elevenlabs/music");
  EXPECT_EQ(builtin_default_model("text"), "wavespeed-ai/any-llm");
  EXPECT_EQ(builtin_default_model("Image"), "");
}

// --- owner-only writers ---

using SecretFilesTest = ConfigTest;

TEST_F(SecretFilesTest, WriteReplacesAtomicallyOwnerOnly) {
  fs::path file = home_ / "sub" / "data.json";
  write_plain(file, "old content that is longer");
  ::chmod(file.c_str(), 0644);
  ::chmod(file.parent_path().c_str(), 0755);

  write_file_secret(file, "new");
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_TRUE(temp_files_in(file.parent_path()).empty());

  fs::path fresh = tmp_.path() / "x" / "y" / "fresh";
  write_file_secret(fresh, "");
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(mode_of(fresh.parent_path()), 0700u);
}

TEST_F(SecretFilesTest, FailedWriteLeavesTargetAndNoTemporaryFile) {
  fs::path target = home_ / "target";
  fs::create_directories(target / "inside");
  std::string err = error_of([&] { write_file_secret(target, "data"); });
  EXPECT_NE(err.find(target.string()), std::string::npos) << err;
  EXPECT_NE(err.find("Is a directory"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_TRUE(temp_files_in(home_).empty());

  // A folder that cannot be created fails before any temporary file exists.
  write_plain(tmp_.path() / "plain", "x");
  EXPECT_NE(error_of([&] { write_file_secret(tmp_.path() / "plain" / "f", "data"); }).find("Not a directory"),
            std::string::npos);
}

TEST_F(SecretFilesTest, AppendAddsOneLineFeedOnlyWhenMissing) {
  fs::path file = home_ / "lines.jsonl";
  append_file_secret(file, "{}");
  append_file_secret(file, "{\"a\":1}\n");
  append_file_secret(file, "");
  EXPECT_EQ(read_file(file), "{}\n{\"a\":1}\n\n");
  EXPECT_EQ(mode_of(file), 0600u);

  fs::path shared = home_ / "shared.jsonl";
  write_plain(shared, "x\n");
  ::chmod(shared.c_str(), 0640);
  append_file_secret(shared, "y");
  EXPECT_EQ(read_file(shared), "x\ny\n");
  EXPECT_EQ(mode_of(shared), 0640u);  // an existing file keeps its mode

  fs::create_directories(home_ / "dir.jsonl");
  EXPECT_NE(error_of([&] { append_file_secret(home_ / "dir.jsonl", "z"); }).find("Is a directory"),
            std::string::npos);
}

TEST_F(SecretFilesTest, ConcurrentAppendsNeverInterleaveWithinALine) {
  fs::path file = home_ / "busy.jsonl";
  constexpr int kWriters = 4, kLines = 40;
  constexpr size_t kWidth = 32 * 1024;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::string line(kWidth, static_cast<char>('a' + w));
      for (int i = 0; i < kLines; ++i) append_file_secret(file, line);
    });
  }
  for (auto& t : writers) t.join();

  std::ifstream in(file);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.size(), kWidth);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "line " << count << " is mixed";
  }
  EXPECT_EQ(count, kWriters * kLines);
}

}  // namespace
}  // namespace velmor::config
