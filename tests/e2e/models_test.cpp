#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "config/endpoint.hpp"
#include "support/harness.hpp"

using velmor::testing::EmulatorFault;
using velmor::testing::read_file;

namespace {

constexpr const char* kSeedreamLine =
    "image  bytedance/seedream-v5.0-lite                       4-80  text-to-image,image-to-image\n";

std::string utc_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

using velmor::testing::has;

class Models : public velmor::testing::ServiceTest {
 protected:
  void sign_in() { velmor_.env()["VELMOR_TOKEN"] = emu_.token(); }
  void sign_out() { velmor_.env().erase("VELMOR_TOKEN"); }

  std::filesystem::path cache_file() const {
    return home_file("models-" + velmor::config::endpoint_slug(endpoint()) + ".json");
  }
  nlohmann::json cache() const { return nlohmann::json::parse(read_file(cache_file())); }
  // A cache holding one made-up model, fetched at the given time.
  void write_cache(const std::string& fetched_at) {
    nlohmann::json row = {{"model_id", "cached/model"}, {"name", "Cached"},       {"model_type", "text-to-image"},
                          {"pricing", 9},               {"discount", 1},          {"discounted_points", 0},
                          {"is_active", true},          {"default_params", nullptr}};
    nlohmann::json doc = {{"version", 2}, {"endpoint", endpoint()}, {"fetched_at", fetched_at}, {"rows", {row}}};
    velmor::testing::write_file(cache_file(), doc.dump(2) + "\n");
  }
  size_t registry_fetches() const { return requests_for("EndpointModels").size(); }
};

TEST_F(Models, ListsTheCatalogByTypeAndCachesIt) {
  sign_in();
  auto human = run({"models"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(human.out.rfind("TYPE   MODEL_ID                                         POINTS  CAPABILITIES\n"
                            "audio  elevenlabs/music                                     12  text-to-audio\n",
                            0),
            0u)
      << human.out;
  EXPECT_TRUE(has(human.out, kSeedreamLine)) << human.out;
  EXPECT_TRUE(has(human.out, "\ntext   wavespeed-ai/any-llm                                1-5  "
                             "llm,image-to-text,video-to-text\n"));
  EXPECT_TRUE(has(human.out, "\n10 model(s)\nPOINTS is the registry's list price. A range means"));
  EXPECT_EQ(human.out.back(), '\n');
  EXPECT_TRUE(has(human.err, "warning: not listed: 1 model(s) with the unrecognized capability \"chat\" "
                             "(velmor-labs/chat) \xE2\x80\x94 use them with -m, or report the capability\n"))
      << human.err;
  EXPECT_TRUE(has(human.err, "capability \"text-to-text\" (velmor-labs/rewrite)"));

  auto json = run({"--json", "models", "--type", "video"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_TRUE(has(json.err, "warning: not listed: 1 model(s)")) << json.err;
  auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["status"], "succeeded");
  EXPECT_EQ(doc["schema_version"], "velmor.cli.v1");
  ASSERT_EQ(doc["total"], 3);
  ASSERT_EQ(doc["models"].size(), 3u);
  EXPECT_EQ(doc["models"][0]["model_id"], "doubao-seedance-2-0-260128");
  EXPECT_EQ(doc["models"][0]["capabilities"], nlohmann::json({"text-to-video", "image-to-video"}));
  EXPECT_EQ(doc["models"][1]["points"], 80);
  EXPECT_FALSE(doc["models"][1].contains("points_up_to"));
  // Keys sorted at the top, declared order inside an entry.
  EXPECT_LT(json.out.find("\"models\""), json.out.find("\"schema_version\""));
  EXPECT_LT(json.out.find("\"status\""), json.out.find("\"total\""));
  EXPECT_LT(json.out.find("\"model_id\""), json.out.find("\"name\""));

  auto audio = run({"--json", "models", "--type", "audio"});
  EXPECT_EQ(nlohmann::json::parse(audio.out)["total"], 2);

  // One fetch: the later runs read the cache.
  EXPECT_EQ(registry_fetches(), 1u);
  EXPECT_EQ(velmor::testing::file_mode(cache_file()), 0600u);
  auto file = cache();
  EXPECT_EQ(file["version"], 2);
  EXPECT_EQ(file["endpoint"], endpoint());
  EXPECT_GT(file["rows"].size(), 10u);
  EXPECT_EQ(file["rows"][0].size(), 11u);
}

TEST_F(Models, BadTypeIsRefusedBeforeAnythingIsFetched) {
  sign_in();
  struct Case {
    std::string value, message;
  };
  const std::vector<Case> cases = {
      {"Image", "unknown --type \"Image\""},
      {"images", "unknown --type \"images\""},
      {"", "unknown --type \"\""},
      {"chat", "\"chat\" is a server capability, not a CLI type"},
      {" LLM", "\" LLM\" is a server capability, not a CLI type"},
  };
  for (const auto& c : cases) {
    auto r = run({"--json", "models", "--type", c.value});
    EXPECT_EQ(r.exit_code, 2) << c.value;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["error"]["cli_code"], "invalid_argument");
    EXPECT_EQ(doc["error"]["message"], c.message);
  }
  EXPECT_TRUE(emu_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
}

TEST_F(Models, FreshCacheServesWithoutSignInOrRequest) {
  sign_in();
  ASSERT_EQ(run({"models"}).exit_code, 0);
  sign_out();
  emu_.clear_requests();

  auto list = run({"models"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_TRUE(has(list.out, kSeedreamLine));
  auto show = run({"models", "show", "doubao-seedance-2-0-260128"});
  EXPECT_EQ(show.exit_code, 0) << show.err;
  EXPECT_TRUE(emu_.requests().empty());
}

TEST_F(Models, StaleCacheIsRefetched) {
  write_cache("2020-01-01T00:00:00Z");
  sign_in();
  auto r = run({"models"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, kSeedreamLine));
  EXPECT_FALSE(has(r.out, "cached/model"));
  EXPECT_EQ(registry_fetches(), 1u);
  EXPECT_NE(cache()["fetched_at"], "2020-01-01T00:00:00Z");
}

TEST_F(Models, RefusedFetchFallsBackToTheStaleCopy) {
  write_cache("2020-01-01T00:00:00.5Z");
  sign_in();
  emu_.inject_fault("EndpointModels", EmulatorFault::envelope(40301, "registry closed").times(5));
  auto r = run({"models"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "image  cached/model                                          9  text-to-image\n")) << r.out;
  EXPECT_TRUE(has(r.err, "warning: could not refresh the model catalog (registry closed (code 40301)); using the "
                         "cached copy from 2020-01-01 00:00\n"))
      << r.err;
  EXPECT_EQ(cache()["fetched_at"], "2020-01-01T00:00:00.5Z");

  // --refresh-models falls back too, even from a fresh copy.
  write_cache(utc_now());
  auto refreshed = run({"models", "--refresh-models"});
  EXPECT_EQ(refreshed.exit_code, 0);
  EXPECT_TRUE(has(refreshed.err, "warning: could not refresh the model catalog")) << refreshed.err;
  EXPECT_EQ(registry_fetches(), 2u);
}

TEST_F(Models, UnusableTrustSettingIsTheRunsErrorEvenWithAStaleCopy) {
  write_cache("2020-01-01T00:00:00Z");
  sign_in();
  velmor_.env()["SSL_CERT_FILE"] = (velmor_.workdir() / "missing.pem").string();
  auto r = run({"models"});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "error: SSL_CERT_FILE names ")) << r.err;
  EXPECT_FALSE(has(r.err, "cached copy")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(registry_fetches(), 0u);

  // A fresh copy still serves without making a client at all.
  write_cache(utc_now());
  EXPECT_EQ(run({"models"}).exit_code, 0);
}

TEST_F(Models, RefusedFetchWithoutACopyFails) {
  sign_in();
  emu_.inject_fault("EndpointModels", EmulatorFault::envelope(40301, "registry closed"));
  auto r = run({"--json", "models"});
  EXPECT_EQ(r.exit_code, 2);
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["error"]["cli_code"], "forbidden");
  EXPECT_EQ(doc["error"]["message"], "registry closed");
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
}

TEST_F(Models, RefreshModelsIgnoresAFreshCache) {
  write_cache(utc_now());
  sign_in();
  auto cached = run({"models"});
  EXPECT_TRUE(has(cached.out, "cached/model"));
  EXPECT_EQ(registry_fetches(), 0u);

  auto r = run({"models", "--refresh-models"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(has(r.out, "cached/model"));
  EXPECT_TRUE(has(r.out, kSeedreamLine));
  EXPECT_EQ(registry_fetches(), 1u);

  EXPECT_EQ(run({"models", "show", "--refresh-models", "velmor-labs/voice"}).exit_code, 0);
  EXPECT_EQ(run({"models", "--refresh-models", "show", "velmor-labs/voice"}).exit_code, 0);
  EXPECT_EQ(registry_fetches(), 3u);
}

TEST_F(Models, ShowFoldsCapabilitiesThatAgree) {
  sign_in();
  auto r = run({"models", "show", "doubao-seedance-2-0-260128"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("model_id: doubao-seedance-2-0-260128\n"
                        "name: Seedance 2.0\n"
                        "capabilities: text-to-video, image-to-video\n"
                        "gen --type: video\n"
                        "description: Video generation from a prompt or a first frame.\n"
                        "\n"
                        "points: 40\n"
                        "default_params (server-side defaults):\n"
                        "  duration               5\n"
                        "  ratio                  16:9\n"
                        "  resolution             720p\n"
                        "parameters (accepted):\n",
                        0),
            0u)
      << r.out;
  EXPECT_FALSE(has(r.out, "[text-to-video]"));
  EXPECT_FALSE(has(r.out, "volc-upstream"));

  auto json = run({"--json", "models", "show", "doubao-seedance-2-0-260128"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(json.out.find("{\n  \"active\": true,\n"), 0u);
  EXPECT_EQ(doc["status"], "succeeded");
  ASSERT_EQ(doc["variants"].size(), 1u);
  const auto& v = doc["variants"][0];
  EXPECT_EQ(v["capabilities"], nlohmann::json({"text-to-video", "image-to-video"}));
  EXPECT_EQ(v["types"], nlohmann::json({"video"}));
  EXPECT_FALSE(v["default_params"].contains("server"));
  EXPECT_EQ(v["request_schema"]["properties"].size(), 3u);
  EXPECT_EQ(v["parameters"][0]["name"], "duration");
}

TEST_F(Models, ShowPrintsEachVariantThatDiffers) {
  sign_in();
  auto r = run({"models", "show", "bytedance/seedream-v5.0-lite"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "\n\n[text-to-image]\npoints: 4\n")) << r.out;
  EXPECT_TRUE(has(r.out, "\n\n[image-to-image]\npoints: 80\n"));
  EXPECT_LT(r.out.find("[text-to-image]"), r.out.find("[image-to-image]"));
}

TEST_F(Models, ShowOfADiscountedModel) {
  sign_in();
  auto r = run({"models", "show", "velmor-labs/motion-pro"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "model_id: velmor-labs/motion-pro\n"
            "name: Motion Pro\n"
            "capabilities: text-to-video\n"
            "gen --type: video\n"
            "description: Cinematic video model, on sale this month.\n"
            "\n"
            "points: 80 (list 100, discount 0.8)\n"
            "default_params (server-side defaults):\n"
            "  duration               5\n"
            "parameters (accepted):\n"
            "  duration               integer  one of [5, 10]  default 5  \xE2\x80\x94 Clip length in seconds.\n"
            "\n"
            "A listed parameter is not a guarantee it takes effect: the server can accept and ignore one, with no "
            "warning and no refund. Check the produced file.\n");
}

TEST_F(Models, ShowOfAModelOffTheList) {
  sign_in();
  auto r = run({"models", "show", "velmor-labs/legacy-diffusion"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "description: Retired image model, still answered by model configuration.\n"
                         "active: no (not on this endpoint's list; usable with -m, confirm with --dry-run)\n"
                         "\n"
                         "base_price: 0.025\n"
                         "pricing_formula: base_price * steps / 30\n"
                         "default_params (server-side defaults):\n"
                         "  sampler                ddim   (not in the schema)\n"
                         "  steps                  30\n"))
      << r.out;
  EXPECT_FALSE(has(r.out, "sk-legacy-upstream"));
  EXPECT_FALSE(has(r.out, "points:"));
  auto calls = requests_for("ModelConfig");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["query"]["model_id"], "velmor-labs/legacy-diffusion");

  auto doc = nlohmann::json::parse(run({"--json", "models", "show", "velmor-labs/legacy-diffusion"}).out);
  EXPECT_EQ(doc["active"], false);
  EXPECT_EQ(doc["types"], nlohmann::json({"image"}));
  EXPECT_TRUE(doc["variants"][0]["capabilities"].is_null());
  EXPECT_EQ(doc["variants"][0]["base_price"], 0.025);
  EXPECT_EQ(doc["variants"][0]["points"], 0);
}

TEST_F(Models, ShowOfAnUnknownModel) {
  sign_in();
  auto r = run({"--json", "models", "show", "nope/model"});
  EXPECT_EQ(r.exit_code, 2);
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["error"]["cli_code"], "not_found");
  EXPECT_EQ(doc["error"]["message"], "nope/model is not in this endpoint's model registry");
  EXPECT_EQ(doc["error"]["next_step"], "run `velmor models` to list what this endpoint offers");
  EXPECT_EQ(requests_for("ModelConfig").size(), 1u);
}

TEST_F(Models, ShowWithoutTheCatalogStillAsksForTheModel) {
  sign_in();
  emu_.inject_fault("EndpointModels", EmulatorFault::envelope(40301, "registry closed").times(2));
  auto found = run({"models", "show", "velmor-labs/legacy-diffusion"});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_TRUE(has(found.out, "active: no"));

  // Unknown everywhere: the catalog's error, not the lookup's.
  auto r = run({"--json", "models", "show", "nope/model"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(nlohmann::json::parse(r.out)["error"]["cli_code"], "forbidden");
  EXPECT_EQ(requests_for("ModelConfig").size(), 2u);
}

}  // namespace
