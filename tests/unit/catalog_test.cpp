/*
 * Follows model rows from the service's JSON to printed text. catalog() groups rows into one entry
 * per model and type, describe() folds one model's rows into variants, and the cache functions
 * keep raw rows in a file for a day. catalog_rows() chooses between that file and a fetch; the
 * Source fixture feeds it a fake clock, fetch and warning sink. The last part, in velmor::cli,
 * pins the list and detail output byte for byte, so a change in spacing or wording fails there.
 */
#include "catalog/catalog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "catalog/cache.hpp"
#include "catalog/detail.hpp"
#include "catalog/render.hpp"
#include "errors/errors.hpp"
#include "output/output.hpp"
#include "support/velmor.hpp"
#include "transport/errors.hpp"
#include "util/context.hpp"
#include "util/json.hpp"

namespace velmor::catalog {
namespace {

using namespace std::chrono_literals;
using util::Value;

// Members left out of the JSON are accepted and keep their empty or zero value, which lets many
// tests name just an id and a capability.
api::EndpointModel row(const std::string& json) {
  api::EndpointModel r;
  api::from_json(Value::parse(json), r);
  return r;
}

// Keeps the order given; the grouping tests depend on it, since entries and variants come out in
// order of first appearance.
std::vector<api::EndpointModel> rows(const std::vector<std::string>& jsons) {
  std::vector<api::EndpointModel> out;
  for (const auto& j : jsons) out.push_back(row(j));
  return out;
}

// Passing false gives the compact form on one line, which the expected strings below use; the
// cache file and --json use the indented one.
std::string json_text(const util::Json& j) { return util::to_json(j, false); }

// ---- capabilities and types ----

TEST(CatalogTypes, CapabilityMapsToOneGenerationType) {
  // Case and outer blanks are ignored. The generation types match on an ending that includes the
  // dash: "-to-video" counts, "to-video" does not. Others are known by their whole name, such as
  // llm or digital-human. "text-to-text" and "chat" look like text but map to nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Text-To-Video\t", "video"}, {"IMAGE-TO-TEXT", "text"},   {"llm", "text"},
      {"video-to-text", "text"},     {"video-extend", "video"},   {"motion-control", "video"},
      {"video-dubbing", "audio"},    {"digital-human", "audio"},  {"text-to-audio", "audio"},
      {"image-to-image", "image"},   {"-to-video", "video"},      {"chat", ""},
      {"text-to-text", ""},          {"to-video", ""},            {"", ""},
      {"video", ""},
  };
  for (const auto& [capability, type] : cases) EXPECT_EQ(cli_type(capability), type) << capability;
}

TEST(CatalogTypes, UnmappedCapabilitiesNameEachModelOnce) {
  // The key is the trimmed, lower-case capability, so "chat" and " Chat " meet under one key and
  // model a is named once there. Model c has no capability to report and e maps to image, which
  // leaves two keys.
  auto unmapped = unmapped_capabilities(rows({
      R"({"model_id":"a","model_type":"chat"})",
      R"({"model_id":"a","model_type":" Chat "})",
      R"({"model_id":"b","model_type":"chat"})",
      R"({"model_id":"c","model_type":""})",
      R"({"model_id":"d","model_type":"text-to-text"})",
      R"({"model_id":"e","model_type":"text-to-image"})",
  }));
  // Checked first because operator[] below would insert an empty entry for an absent key.
  ASSERT_EQ(unmapped.size(), 2u);
  EXPECT_EQ(unmapped["chat"], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(unmapped["text-to-text"], (std::vector<std::string>{"d"}));
}

TEST(CatalogTypes, BadTypeMessages) {
  struct Case {
    std::string value, message, next;
  };
  const std::string text_next =
      "use `--type text`: it covers llm, image-to-text and video-to-text. `velmor models --type text` shows which "
      "model reads a reference and which does not";
  // Recognition ignores case and blanks, but the message quotes the value just as typed. "Chat "
  // is called a server capability here although cli_type maps chat to nothing. Quotes and line
  // breaks are escaped, so the message stays on one line.
  const std::vector<Case> cases = {
      {"Chat ", "\"Chat \" is a server capability, not a CLI type", text_next},
      {"IMAGE-TO-TEXT", "\"IMAGE-TO-TEXT\" is a server capability, not a CLI type", text_next},
      {"images", "unknown --type \"images\"", "use one of: image, video, audio, text"},
      {"a\"b\n", "unknown --type \"a\\\"b\\n\"", "use one of: image, video, audio, text"},
  };
  for (const auto& c : cases) {
    errors::CLIError e = bad_type(c.value);
    EXPECT_EQ(e.code(), "invalid_argument");
    EXPECT_EQ(e.exit_code(), 2);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.next_step(), c.next);
  }
}

// ---- grouping and prices ----

TEST(CatalogGrouping, PricesAndRanges) {
  struct Case {
    std::string name;
    std::vector<std::string> rows;
    int64_t points, up_to;
  };
  // points is the lowest positive price and points_up_to the highest, or 0 when there is no range.
  // A discounted price replaces the list price of its row: 12 with 9 gives 9. A row at 0 is
  // ignored, so 0 and 10 give 10 with no range. For 80, 4 and 20 the result is 4 up to 80,
  // whatever the row order.
  const std::vector<Case> cases = {
      {"two prices make a range",
       {R"({"model_id":"m","model_type":"text-to-image","pricing":4})",
        R"({"model_id":"m","model_type":"image-to-image","pricing":80})"},
       4, 80},
      {"equal prices make one price",
       {R"({"model_id":"m","model_type":"text-to-image","pricing":5})",
        R"({"model_id":"m","model_type":"image-to-image","pricing":5})"},
       5, 0},
      {"no discount: the list price", {R"({"model_id":"m","model_type":"text-to-image","pricing":12})"}, 12, 0},
      {"the discounted price wins",
       {R"({"model_id":"m","model_type":"text-to-image","pricing":12,"discounted_points":9})"}, 9, 0},
      {"no positive price",
       {R"({"model_id":"m","model_type":"text-to-image"})", R"({"model_id":"m","model_type":"image-to-image"})"}, 0,
       0},
      {"a free row is not the lowest price",
       {R"({"model_id":"m","model_type":"text-to-image","pricing":0})",
        R"({"model_id":"m","model_type":"image-to-image","pricing":10})"},
       10, 0},
      {"highest first",
       {R"({"model_id":"m","model_type":"image-to-image","pricing":80})",
        R"({"model_id":"m","model_type":"text-to-image","pricing":4})",
        R"({"model_id":"m","model_type":"edit-to-image","pricing":20})"},
       4, 80},
  };
  for (const auto& c : cases) {
    auto models = catalog(rows(c.rows));
    ASSERT_EQ(models.size(), 1u) << c.name;
    EXPECT_EQ(models[0].points, c.points) << c.name;
    EXPECT_EQ(models[0].points_up_to, c.up_to) << c.name;
  }
}

TEST(CatalogGrouping, OneEntryPerModelAndTypeInFirstAppearanceOrder) {
  // Eight rows give three entries: v as video, m as image and m as video. The first row of an
  // entry sets its name and description; later ones add only capabilities not yet listed, in their
  // own spelling. Rows with an empty or unmapped capability are dropped, so their price of 1
  // affects nothing.
  auto models = catalog(rows({
      R"({"model_id":"v","name":"V","description":"first","model_type":"text-to-video","pricing":40})",
      R"({"model_id":"m","name":"M","model_type":"text-to-image","pricing":4})",
      R"({"model_id":"m","model_type":"image-to-video","pricing":30})",
      R"({"model_id":"m","name":"other name","model_type":"image-to-image","pricing":80})",
      R"({"model_id":"m","model_type":"image-to-image","pricing":80})",
      R"({"model_id":"m","model_type":"","pricing":1})",
      R"({"model_id":"c","model_type":"chat","pricing":1})",
      R"({"model_id":"v","description":"second","model_type":"Image-To-Video","pricing":40})",
  }));
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].model_id, "v");
  EXPECT_EQ(models[0].description, "first");
  EXPECT_EQ(models[0].capabilities, (std::vector<std::string>{"text-to-video", "Image-To-Video"}));
  EXPECT_EQ(models[1].model_id, "m");
  EXPECT_EQ(models[1].type, "image");
  EXPECT_EQ(models[1].name, "M");
  EXPECT_EQ(models[1].capabilities, (std::vector<std::string>{"text-to-image", "image-to-image"}));
  EXPECT_EQ(models[2].model_id, "m");
  EXPECT_EQ(models[2].type, "video");
  // Prices stay within a type: the image rows at 4 and 80 do not widen the video entry's 30.
  EXPECT_EQ(models[2].points, 30);
}

TEST(CatalogGrouping, EntryJsonLeavesOutEmptyMembers) {
  // The initializers are positional: id, name, type, capabilities, description, points,
  // points_up_to. A price of 0 means none is known and is left out, not written as 0.
  Model bare{"x/y", "", "text", {}, "", 0, 0};
  EXPECT_EQ(json_text(util::Json(bare)), R"({"model_id":"x/y","type":"text"})");
  Model full{"x/z", "Z", "image", {"text-to-image", "image-to-image"}, "d", 4, 80};
  EXPECT_EQ(json_text(util::Json(full)),
            R"({"model_id":"x/z","name":"Z","type":"image","capabilities":["text-to-image","image-to-image"],)"
            R"("description":"d","points":4,"points_up_to":80})");
}

TEST(CatalogGrouping, FilterByTypeIgnoresCase) {
  auto models = catalog(rows({
      R"({"model_id":"a","model_type":"text-to-image"})",
      R"({"model_id":"b","model_type":"text-to-video"})",
      R"({"model_id":"c","model_type":"image-to-image"})",
  }));
  auto images = filter_by_type(models, "IMAGE");
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].model_id, "a");
  EXPECT_EQ(images[1].model_id, "c");
  // An empty type means no filter, while a type without models gives an empty list and no error.
  EXPECT_EQ(filter_by_type(models, "").size(), 3u);
  EXPECT_TRUE(filter_by_type(models, "audio").empty());
}

// ---- the cache file ----

const std::string kEndpoint = "https://api.example.test";
// The quarter second is there for the layout test, which expects the fraction without trailing
// zeros: .25, not .250.
const util::WallTime kFetched = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s + 250ms;

std::vector<api::EndpointModel> sample_rows() {
  // The unknown member extra and the unsorted default_params are deliberate: the file layout shows
  // the first dropped and the second sorted.
  return rows({R"({"model_id":"m","name":"M","model_type":"text-to-image","pricing":4,"discount":1,
                  "request_schema":{"type":"object"},"default_params":{"b":1,"a":"x"},"is_active":true,"extra":1})"});
}

TEST(CatalogCache, FileLayout) {
  // Unlike the JSON of a catalog entry, a cached row keeps its empty and zero members, such as
  // description and discounted_points. Keys inside default_params are sorted. A change to this
  // text alters files already on users' disks, which is what the version number guards.
  const std::string text = encode_cache(Cache{kCacheVersion, kEndpoint, kFetched, sample_rows()});
  EXPECT_EQ(text,
            "{\n"
            "  \"version\": 2,\n"
            "  \"endpoint\": \"https://api.example.test\",\n"
            "  \"fetched_at\": \"2026-03-04T05:06:07.25Z\",\n"
            "  \"rows\": [\n"
            "    {\n"
            "      \"model_id\": \"m\",\n"
            "      \"name\": \"M\",\n"
            "      \"description\": \"\",\n"
            "      \"model_type\": \"text-to-image\",\n"
            "      \"category\": \"\",\n"
            "      \"request_schema\": {\n"
            "        \"type\": \"object\"\n"
            "      },\n"
            "      \"default_params\": {\n"
            "        \"a\": \"x\",\n"
            "        \"b\": 1\n"
            "      },\n"
            "      \"pricing\": 4,\n"
            "      \"discount\": 1,\n"
            "      \"discounted_points\": 0,\n"
            "      \"is_active\": true\n"
            "    }\n"
            "  ]\n"
            "}\n");
  Cache back = decode_cache(text);
  EXPECT_EQ(back.fetched_at, kFetched);
  EXPECT_EQ(back.endpoint, kEndpoint);
  ASSERT_EQ(back.rows.size(), 1u);
  EXPECT_EQ(back.rows[0].default_params, Value::parse(R"({"a":"x","b":1})"));

  const util::WallTime whole = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4};
  // Adding a nanosecond converts to WallTime implicitly, which compiles only if that type counts
  // nanoseconds. The fraction then takes nine digits, whereas a whole second is written with none.
  const util::WallTime nanos = whole + 1ns;
  EXPECT_NE(encode_cache(Cache{2, kEndpoint, whole, {}}).find("\"2026-03-04T00:00:00Z\""), std::string::npos);
  EXPECT_NE(encode_cache(Cache{2, kEndpoint, nanos, {}}).find("\"2026-03-04T00:00:00.000000001Z\""),
            std::string::npos);
  EXPECT_EQ(decode_cache(encode_cache(Cache{2, kEndpoint, nanos, {}})).fetched_at, nanos);
}

TEST(CatalogCache, FreshForTwentyFourHours) {
  testing::TempDir dir;
  const auto file = dir.path() / "models.json";
  save_cache(file, kEndpoint, sample_rows(), kFetched, util::Context());
  // Readable and writable by the owner alone.
  EXPECT_EQ(testing::file_mode(file), 0600u);
  struct Case {
    std::chrono::system_clock::duration age;
    bool fresh;
  };
  // The limit itself is included: 24h is fresh and one second more is not. A negative age, from a
  // clock set back since the file was written, counts as fresh too.
  const std::vector<Case> cases = {{23h + 59min, true}, {24h, true}, {24h + 1s, false}, {-1h, true}, {0s, true}};
  for (const auto& c : cases) {
    LoadedCache loaded = load_cache(file, kEndpoint, kFetched + c.age);
    // A stale cache is still returned, only marked as not fresh; the fallback after a failed fetch
    // depends on that.
    ASSERT_TRUE(loaded.cache);
    EXPECT_EQ(loaded.fresh, c.fresh) << std::chrono::duration_cast<std::chrono::seconds>(c.age).count();
    EXPECT_EQ(loaded.cache->rows.size(), 1u);
  }
}

TEST(CatalogCache, UnusableFilesCountAsAbsent) {
  testing::TempDir dir;
  const auto file = dir.path() / "models.json";
  const std::string good = encode_cache(Cache{kCacheVersion, kEndpoint, kFetched, sample_rows()});
  // If the layout changes and from is not found, replace gets npos and throws std::out_of_range,
  // so a case cannot quietly test the unmodified text.
  auto replace = [&](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  // Each text breaks one condition: version, its JSON type, the endpoint (one slash is enough), at
  // least one row, the date, a member's type, complete JSON, an object at the top, any content at
  // all. The file without rows is well formed and still counts as absent.
  const std::vector<std::string> texts = {
      replace(good, "\"version\": 2", "\"version\": 1"),
      replace(good, "\"version\": 2", "\"version\": \"2\""),
      replace(good, kEndpoint, kEndpoint + "/"),
      encode_cache(Cache{kCacheVersion, kEndpoint, kFetched, {}}),
      replace(good, "2026-03-04T05:06:07.25Z", "yesterday"),
      replace(good, "\"pricing\": 4", "\"pricing\": \"4\""),
      good.substr(0, good.size() / 2),
      "[]",
      "",
  };
  for (const auto& text : texts) {
    testing::write_file(file, text);
    LoadedCache loaded = load_cache(file, kEndpoint, kFetched);
    EXPECT_FALSE(loaded.cache) << text;
    EXPECT_FALSE(loaded.fresh);
  }
  EXPECT_FALSE(load_cache(dir.path() / "missing.json", kEndpoint, kFetched).cache);
  // A file that exists but cannot be read is an error, not an absent cache.
  std::filesystem::create_directory(dir.path() / "folder.json");
  EXPECT_NE(testing::error_of([&] { load_cache(dir.path() / "folder.json", kEndpoint, kFetched); }), "no error");
}

TEST(CatalogCache, ADocumentNestedTooDeepIsRefused) {
  testing::TempDir dir;
  const auto file = dir.path() / "models.json";
  std::string text = encode_cache(Cache{kCacheVersion, kEndpoint, kFetched, sample_rows()});
  // Four levels down already: the document, the rows, a row, its default params.
  text.replace(text.find("\"x\""), 3, std::string(61, '[') + std::string(61, ']'));
  // The 61 brackets bring the depth to 4 + 61 = 65, one above the limit. Decoding reports that as
  // an error, while load_cache below treats the file as absent.
  EXPECT_NE(testing::error_of([&] { decode_cache(text); }).find("nested deeper than 64 levels"), std::string::npos);
  testing::write_file(file, text);
  EXPECT_FALSE(load_cache(file, kEndpoint, kFetched).cache);

  // The innermost pair is the first "[]" in the text; putting a number there removes one level and
  // leaves 4 + 60 = 64.
  text.replace(text.find("[]"), 2, "1");  // 64 levels: read
  EXPECT_EQ(decode_cache(text).rows.size(), 1u);
}

// ---- reading the rows: cache first, then the service ----

struct Source {
  // Must stay declared above file, whose initializer asks it for its path.
  testing::TempDir dir;
  std::filesystem::path file = dir.path() / "models.json";
  util::WallTime now = kFetched;
  int fetches = 0;
  // The id "fetched" differs from the cached "m", so a test can tell from first_id where the rows
  // came from. Tests replace this function to make the fetch fail.
  std::function<std::vector<api::EndpointModel>()> answer = [] {
    return rows({R"({"model_id":"fetched","model_type":"text-to-image","pricing":2})"});
  };
  std::vector<std::string> warnings;
  bool path_fails = false;

  // The callbacks capture this, so the RowSource must not outlive the fixture, and changes a test
  // makes to now, answer or path_fails take effect even after it is built.
  RowSource source() {
    RowSource s;
    s.endpoint = kEndpoint;
    s.cache_file = [this] {
      if (path_fails) throw util::Error("mkdir /nowhere: permission denied");
      return file;
    };
    s.clock = [this] { return now; };
    s.fetch = [this] {
      ++fetches;
      return answer();
    };
    s.warn = [this](const std::string& line) { warnings.push_back(line); };
    return s;
  }
  // Runs the whole lookup and gives the first row's id, or an empty string when there are no rows.
  std::string first_id(bool refresh = false) {
    auto r = catalog_rows(source(), refresh);
    return r.empty() ? "" : r[0].model_id;
  }
};

TEST(CatalogRows, FreshCacheIsUsedWithoutFetching) {
  Source s;
  save_cache(s.file, kEndpoint, sample_rows(), kFetched, util::Context());
  s.now = kFetched + 23h + 59min;
  EXPECT_EQ(s.first_id(), "m");
  EXPECT_EQ(s.fetches, 0);
  EXPECT_TRUE(s.warnings.empty());
}

TEST(CatalogRows, StaleMissingOrRefreshedCacheIsFetchedAndReplaced) {
  struct Case {
    std::string name;
    bool write_cache;
    std::chrono::system_clock::duration age;
    bool refresh;
  };
  // The refresh case has a copy one minute old, which would be used without the flag, so the fetch
  // there is due to the flag alone.
  const std::vector<Case> cases = {
      {"stale", true, 24h + 1s, false},
      {"missing", false, 0s, false},
      {"refresh", true, 1min, true},
  };
  for (const auto& c : cases) {
    Source s;
    if (c.write_cache) save_cache(s.file, kEndpoint, sample_rows(), kFetched, util::Context());
    s.now = kFetched + c.age;
    EXPECT_EQ(s.first_id(c.refresh), "fetched") << c.name;
    EXPECT_EQ(s.fetches, 1) << c.name;
    // Reads the file back to show the fetched rows were saved, stamped with the injected clock and
    // not the system's.
    LoadedCache after = load_cache(s.file, kEndpoint, s.now);
    ASSERT_TRUE(after.cache) << c.name;
    EXPECT_EQ(after.cache->fetched_at, s.now) << c.name;
    EXPECT_EQ(after.cache->rows[0].model_id, "fetched") << c.name;
  }
}

TEST(CatalogRows, FailedFetchFallsBackToACopyOfAnyAge) {
  for (bool refresh : {false, true}) {
    Source s;
    save_cache(s.file, kEndpoint, sample_rows(), kFetched, util::Context());
    // Covers both ways to reach a fetch with a copy at hand: a forced refresh of a fresh copy and
    // an expired one three days old. No age limit applies to the fallback.
    s.now = kFetched + (refresh ? 1h : 72h);
    s.answer = []() -> std::vector<api::EndpointModel> {
      throw transport::APIError(503, 50001, "upstream busy", "/api/pipeline/models/endpoint");
    };
    EXPECT_EQ(s.first_id(refresh), "m");
    // One warning gives the cause with the service's code and the time of the copy, cut to the
    // minute: 05:06:07.25 shows as 05:06.
    ASSERT_EQ(s.warnings.size(), 1u);
    EXPECT_EQ(s.warnings[0],
              "could not refresh the model catalog (upstream busy (code 50001)); using the cached copy from "
              "2026-03-04 05:06");
  }
}

TEST(CatalogRows, FailedFetchWithoutACopyIsTheMappedError) {
  Source s;
  s.answer = []() -> std::vector<api::EndpointModel> {
    throw transport::APIError(403, 40301, "not for you", "/api/pipeline/models/endpoint");
  };
  try {
    s.first_id();
    FAIL() << "no error";
  } catch (const errors::CLIError& e) {
    // With no copy to fall back on, the service's 403 comes out as a CLIError, and no warning is
    // added to it.
    EXPECT_EQ(e.code(), "forbidden");
    EXPECT_EQ(e.message(), "not for you");
  }
  EXPECT_TRUE(s.warnings.empty());
}

TEST(CatalogRows, InterruptedFetchDoesNotFallBack) {
  Source s;
  save_cache(s.file, kEndpoint, sample_rows(), kFetched, util::Context());
  // The copy is expired, so a fetch is needed, yet it would do as a fallback. Cancelling must
  // still end the run instead of being taken for a failed fetch.
  s.now = kFetched + 48h;
  s.answer = []() -> std::vector<api::EndpointModel> { throw util::Cancelled(); };
  EXPECT_THROW(s.first_id(), util::Cancelled);
  EXPECT_TRUE(s.warnings.empty());
}

TEST(CatalogRows, UnwritableCacheWarnsAndUsesTheFetchedRows) {
  Source s;
  // Asking for the path now throws for reading as well as for writing, yet the fetched rows are
  // returned and just one warning, about the write, is given.
  s.path_fails = true;
  EXPECT_EQ(s.first_id(), "fetched");
  EXPECT_EQ(s.warnings, std::vector<std::string>{"could not write the model cache: mkdir /nowhere: permission denied"});
}

// ---- model detail ----

const char* kVideoSchema =
    R"({"type":"object","properties":{"duration":{"type":"integer","enum":[5,10],"default":5}}})";

// defaults is pasted in as raw JSON, so it must be a complete object; capability is placed between
// quotes without escaping. The schema is the same in each row, which leaves price and defaults to
// tell rows apart.
std::string video_row(const std::string& capability, int pricing, const std::string& defaults) {
  return R"({"model_id":"v","name":"V","description":"D","model_type":")" + capability +
         R"(","pricing":)" + std::to_string(pricing) + R"(,"discount":1,"request_schema":)" + kVideoSchema +
         R"(,"default_params":)" + defaults + "}";
}

TEST(CatalogDetail, RowsThatAgreeFoldIntoOneVariant) {
  // The defaults differ only in key order, which does not count, so both capabilities share one
  // variant. The blanks around the requested id are trimmed.
  auto d = describe(rows({video_row("text-to-video", 40, R"({"duration":5,"resolution":"720p"})"),
                          video_row("image-to-video", 40, R"({"resolution":"720p","duration":5})")}),
                    "  v ");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->model_id, "v");
  EXPECT_TRUE(d->active);
  EXPECT_EQ(d->types, std::vector<std::string>{"video"});
  ASSERT_EQ(d->variants.size(), 1u);
  EXPECT_EQ(d->variants[0].capabilities, (std::vector<std::string>{"text-to-video", "image-to-video"}));
  EXPECT_EQ(d->variants[0].types, std::vector<std::string>{"video"});
  // The key leaves out the capability and compares values, not spelling: 1 and 1.0 are equal, as
  // are the two key orders.
  EXPECT_EQ(variant_key(row(video_row("a", 40, R"({"x":1,"y":2})"))), variant_key(row(video_row("b", 40, R"({"y":2,"x":1.0})"))));
}

TEST(CatalogDetail, RowsThatDifferStayApartInRowOrder) {
  // The third row joins the first although the row at 60 stands between them, so folding is not
  // limited to neighbours. The model's own capability list still follows the row order across
  // variants.
  auto d = describe(rows({video_row("text-to-video", 40, "{}"), video_row("image-to-video", 60, "{}"),
                          video_row("video-extend", 40, "{}"), R"({"model_id":"other","model_type":"llm"})"}),
                    "v");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->variants.size(), 2u);
  EXPECT_EQ(d->variants[0].capabilities, (std::vector<std::string>{"text-to-video", "video-extend"}));
  EXPECT_EQ(d->variants[0].points, 40);
  EXPECT_EQ(d->variants[1].capabilities, std::vector<std::string>{"image-to-video"});
  EXPECT_EQ(d->variants[1].points, 60);
  EXPECT_EQ(d->capabilities, (std::vector<std::string>{"text-to-video", "image-to-video", "video-extend"}));
  // Ids are trimmed but compared with case: "V" does not find "v".
  EXPECT_FALSE(describe(rows({video_row("text-to-video", 40, "{}")}), "V"));
}

TEST(CatalogDetail, VariantPrices) {
  struct Case {
    std::string row;
    int64_t points, list;
    double discount;
  };
  // list_points and discount are filled only when a discount applies: 100 with 80 gives points 80,
  // list 100, discount 0.8. Without one both are 0, even if the row says discount 1, so the text
  // can leave them out.
  const std::vector<Case> cases = {
      {R"({"model_id":"m","model_type":"llm","pricing":100,"discounted_points":80,"discount":0.8})", 80, 100, 0.8},
      {R"({"model_id":"m","model_type":"llm","pricing":50,"discounted_points":0,"discount":1})", 50, 0, 0},
      {R"({"model_id":"m","model_type":"llm","pricing":50,"discount":0})", 50, 0, 0},
  };
  for (const auto& c : cases) {
    auto d = describe(rows({c.row}), "m");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->variants[0].points, c.points) << c.row;
    EXPECT_EQ(d->variants[0].list_points, c.list) << c.row;
    EXPECT_EQ(d->variants[0].discount, c.discount) << c.row;
  }
}

TEST(CatalogDetail, EmptyCapabilityIsKeptOnceInTheVariantOnly) {
  // The two equal rows fold into one variant that lists the empty capability once, while the
  // model's own list stays empty and is absent from the JSON. Without a schema, parameters is
  // null, not an empty array.
  auto d = describe(rows({R"({"model_id":"m","model_type":""})", R"({"model_id":"m","model_type":""})"}), "m");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->capabilities.empty());
  EXPECT_EQ(d->variants[0].capabilities, std::vector<std::string>{""});
  EXPECT_EQ(json_text(util::Json(*d)),
            R"({"model_id":"m","variants":[{"capabilities":[""],"points":0,"parameters":null}],"active":true})");
}

TEST(CatalogDetail, UpstreamKeysAreScrubbedAtEveryDepth) {
  const Value in = Value::parse(R"({"Server":"x","7":1,"API_PATH":"/p","seed":null,
      "nested":{"api_key":"k","region":"eu","deeper":{"base_url":"u","keep":true}},
      "list":[{"endpoint":"e","a":1},[{"server":"s"}],"server"]})");
  const Value before = in;
  // Matching keys go whatever their case, along with the value below them, at any depth and inside
  // arrays. Only keys count: the plain string "server" in the list stays. An object that loses its
  // last key remains as {}, so array positions do not shift.
  EXPECT_EQ(scrub_upstream(in), Value::parse(R"({"7":1,"seed":null,
      "nested":{"region":"eu","deeper":{"keep":true}},"list":[{"a":1},[{}],"server"]})"));
  EXPECT_EQ(in, before);
  EXPECT_EQ(scrub_upstream(Value()), Value());
  EXPECT_EQ(scrub_upstream(Value::object()), Value::object());
}

TEST(CatalogDetail, SchemaParameters) {
  // Parameters come out sorted by name. Members of the wrong JSON type are ignored one by one and
  // do not reject the schema: the 7 in required, a's numeric description and string enum, c as a
  // whole, which keeps just its name. A null default counts as no default. Where type gives
  // nothing, the name of a combining keyword stands in, with oneOf taken before allOf for d.
  auto params = parse_schema(Value::parse(R"({"required":["b",7,"nope"],"properties":{
      "b":{"type":["string","null"],"description":"B.\nMore.","default":"x","enum":["x","y"],"minLength":1},
      "a":{"anyOf":[{}],"description":7,"default":null,"enum":"x"},
      "c":"not an object",
      "d":{"type":5,"oneOf":[],"allOf":[]}}})"));
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[0].name, "a");
  EXPECT_FALSE(params[0].required);
  EXPECT_EQ(params[0].type, "anyOf");
  EXPECT_EQ(params[0].description, "");
  EXPECT_FALSE(params[0].default_value);
  EXPECT_TRUE(params[0].enum_values.empty());
  EXPECT_EQ(params[1].name, "b");
  EXPECT_TRUE(params[1].required);
  EXPECT_EQ(params[1].type, "string|null");
  // The line break becomes a blank, which keeps each parameter on one line of the detail text.
  EXPECT_EQ(params[1].description, "B. More.");
  EXPECT_EQ(params[1].default_value, Value("x"));
  EXPECT_EQ(params[1].enum_values.size(), 2u);
  EXPECT_EQ(params[1].range, ">=1");
  EXPECT_EQ(json_text(util::Json(params[2])), R"({"name":"c"})");
  EXPECT_EQ(params[3].type, "oneOf");

  // Shapes without usable properties give no parameters and raise no error.
  for (const char* empty : {"null", "{}", R"({"properties":{}})", R"({"properties":[1]})", R"({"type":"object"})"}) {
    EXPECT_TRUE(parse_schema(Value::parse(empty)).empty()) << empty;
  }
  EXPECT_EQ(schema_type_of(Value::parse(R"({"type":[]})")), "");
  // In a list of types the entries that are not strings are skipped, and the rest are joined.
  EXPECT_EQ(schema_type_of(Value::parse(R"({"type":["integer",1,"null"]})")), "integer|null");
  EXPECT_EQ(schema_type_of(Value::parse("{}")), "");
}

TEST(CatalogDetail, RangesAndNumbers) {
  // The value bounds, the length bounds and the item bounds share one notation. minimum beats
  // minLength, so 2 and 5 give >=2, but a minimum that is not a number is passed over and minItems
  // is used. Exclusive bounds are written like inclusive ones, and large integers stay in full.
  const std::vector<std::pair<std::string, std::string>> ranges = {
      {R"({"minimum":1,"maximum":10})", "1..10"},
      {R"({"minLength":3})", ">=3"},
      {R"({"maxItems":4})", "<=4"},
      {R"({"minimum":0.25})", ">=0.25"},
      {R"({"minimum":2,"minLength":5})", ">=2"},
      {R"({"exclusiveMinimum":0,"exclusiveMaximum":1})", "0..1"},
      {R"({"minimum":"1","minItems":2})", ">=2"},
      {R"({"maximum":2147483647})", "<=2147483647"},
      {R"({"type":"string"})", ""},
  };
  for (const auto& [schema, text] : ranges) EXPECT_EQ(render_range(Value::parse(schema)), text) << schema;

  // Rounds to four decimals and drops trailing zeros, so 0.12345 gives 0.1235 and 0.00001 gives 0.
  // Large values never turn to exponents, unlike in value_text below.
  const std::vector<std::pair<double, std::string>> numbers = {
      {5, "5"}, {0.5, "0.5"}, {100, "100"}, {0.12345, "0.1235"}, {0.00001, "0"}, {-2.5, "-2.5"}, {1e7, "10000000"},
  };
  for (const auto& [n, text] : numbers) EXPECT_EQ(trim_num(n), text) << n;
}

TEST(CatalogDetail, FirstLineCutsAtALateBlank) {
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // The limit is 100 characters, counted as characters and not bytes. A blank at position 59 is
  // late enough to cut there; one at 29 would lose too much, so the text is cut hard at 100.
  const std::string late = repeat("a", 59) + " " + repeat("b", 240);
  const std::string early = repeat("a", 29) + " " + repeat("b", 270);
  const std::string wide = repeat("\xC3\xA9", 59) + " " + repeat("\xC3\xA9", 60);  // two bytes each
  // An ellipsis marks a cut and is not counted in the 100. One hundred two-byte characters fit
  // uncut. Line breaks turn into blanks, and blanks right before the ellipsis are removed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {late, repeat("a", 59) + "\xE2\x80\xA6"},
      {early, early.substr(0, 100) + "\xE2\x80\xA6"},
      {wide, repeat("\xC3\xA9", 59) + "\xE2\x80\xA6"},
      {repeat("\xC3\xA9", 100), repeat("\xC3\xA9", 100)},
      {"  two\nlines \n", "two lines"},
      {repeat("x", 100), repeat("x", 100)},
      {repeat("x", 101), repeat("x", 100) + "\xE2\x80\xA6"},
      {repeat("a", 60) + "   " + repeat("b", 60), repeat("a", 60) + "\xE2\x80\xA6"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(first_line(in), out) << in;
}

TEST(CatalogDetail, UndeclaredDefaults) {
  auto params = parse_schema(Value::parse(R"({"properties":{"steps":{}}})"));
  // Names are compared with case, so "Steps" is undeclared next to the declared steps. The result
  // is sorted by bytes, with capitals first.
  EXPECT_EQ(undeclared_defaults(Value::parse(R"({"steps":20,"seed":42,"Steps":1})"), params),
            (std::vector<std::string>{"Steps", "seed"}));
  // With no declared parameters there is nothing to compare against, so no default is reported.
  EXPECT_TRUE(undeclared_defaults(Value::parse(R"({"seed":42})"), {}).empty());
  EXPECT_TRUE(undeclared_defaults(Value::object(), params).empty());
}

TEST(CatalogDetail, ModelConfigGivesOneInactiveVariant) {
  api::ModelConfig config;
  // A config has no schema, so parameters are derived from request_object: a list becomes the
  // allowed values, a single value the default, and null leaves just the name. api_key is scrubbed
  // and so appears neither in the defaults nor among the undeclared ones.
  api::from_json(Value::parse(R"({"model_id":"old","name":"Old","type":"text-to-image","description":"d",
      "request_object":{"ratio":["1:1","16:9"],"duration":5,"neg":null},
      "default_params":{"duration":5,"sampler":"ddim","api_key":"k"},
      "pricing":{"base_price":0.05,"formula":"f"}})"),
                 config);
  Detail d = detail_from_config(config);
  EXPECT_FALSE(d.active);
  EXPECT_EQ(d.capabilities, std::vector<std::string>{"text-to-image"});
  EXPECT_EQ(d.types, std::vector<std::string>{"image"});
  ASSERT_EQ(d.variants.size(), 1u);
  const Variant& v = d.variants[0];
  ASSERT_EQ(v.parameters.size(), 3u);
  EXPECT_EQ(v.parameters[0].name, "duration");
  EXPECT_EQ(v.parameters[0].default_value, Value(5));
  EXPECT_EQ(v.parameters[1].name, "neg");
  EXPECT_FALSE(v.parameters[1].default_value);
  EXPECT_EQ(v.parameters[2].name, "ratio");
  EXPECT_EQ(v.parameters[2].enum_values.size(), 2u);
  EXPECT_EQ(v.undeclared_defaults, std::vector<std::string>{"sampler"});
  // The variant's own capabilities are null because the config's type is recorded on the model.
  // The base price and formula appear here, while points stays 0.
  EXPECT_EQ(json_text(util::Json(v)),
            R"({"capabilities":null,"points":0,"default_params":{"duration":5,"sampler":"ddim"},)"
            R"("parameters":[{"name":"duration","default":5},{"name":"neg"},{"name":"ratio","enum":["1:1","16:9"]}],)"
            R"("undeclared_defaults":["sampler"],"base_price":0.05,"pricing_formula":"f"})");

  api::ModelConfig untyped;
  untyped.model_id = "x";
  Detail bare = detail_from_config(untyped);
  EXPECT_TRUE(bare.capabilities.empty());
  // Even a config with nothing but an id yields one variant, so indexing it is valid.
  EXPECT_TRUE(bare.variants[0].parameters.empty());
}

}  // namespace
}  // namespace velmor::catalog

// ---- the commands' text forms ----

namespace velmor::cli {
namespace {

using util::Value;
using util::float_text;
using util::value_text;

TEST(ModelsText, ValueTextForm) {
  // Whole numbers lose their ".0". Exponents start at a million and below 0.0001: 123456 and
  // 0.0001 stay plain, 1000000 becomes 1e+06 and 0.000015 becomes 1.5e-05. Strings appear without
  // quotes even inside lists, and object keys are sorted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("a b")", "a b"},   {"true", "true"},         {"null", "<nil>"},      {"5", "5"},
      {"5.0", "5"},          {"0.5", "0.5"},           {"123456", "123456"},   {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"}, {"0.000015", "1.5e-05"}, {"0.0001", "0.0001"}, {"-0.00001", "-1e-05"},
      {"1e21", "1e+21"},     {"1e100", "1e+100"},      {"[1,\"a\",[]]", "[1 a []]"},
      {R"({"b":1,"a":[true,null],"c":{}})", "map[a:[true <nil>] b:1 c:map[]]"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(value_text(Value::parse(json)), text) << json;
  EXPECT_EQ(float_text(0.8), "0.8");
  EXPECT_EQ(float_text(-0.0), "-0");
}

// Each document as its command emits it, with --json and without.
TEST(ModelsText, DocumentsEmitTheirCommandsBytes) {
  // Collects stdout for one document; the writer for err is there because Output needs it, and its
  // text is dropped.
  auto emitted = [](const output::Document& doc, bool json) {
    output::StringWriter out, err;
    output::Output(out, err, json, false).emit_document(doc);
    return out.text();
  };
  const std::vector<catalog::Model> models = {{"m/one", "One", "video", {"text-to-video"}, "", 7, 0}};
  const output::Document list = catalog::models_document(models);
  // Top-level keys are sorted, but those inside a model keep the order in which the entry writes
  // them. The upper price of 0 is left out.
  EXPECT_EQ(emitted(list, true),
            "{\n  \"models\": [\n    {\n      \"model_id\": \"m/one\",\n      \"name\": \"One\",\n"
            "      \"type\": \"video\",\n      \"capabilities\": [\n        \"text-to-video\"\n      ],\n"
            "      \"points\": 7\n    }\n  ],\n  \"schema_version\": \"velmor.cli.v1\",\n"
            "  \"status\": \"succeeded\",\n  \"total\": 1\n}\n");
  EXPECT_EQ(emitted(list, false), render_models(models));

  catalog::Detail d;
  d.model_id = "m";
  d.variants.emplace_back();
  d.active = true;
  const output::Document detail = catalog::detail_document(d);
  // Even an untouched variant writes capabilities, points and parameters, as null or 0, whereas
  // the model's empty name and lists are left out.
  EXPECT_EQ(emitted(detail, true),
            "{\n  \"active\": true,\n  \"model_id\": \"m\",\n  \"schema_version\": \"velmor.cli.v1\",\n"
            "  \"status\": \"succeeded\",\n  \"variants\": [\n    {\n      \"capabilities\": null,\n"
            "      \"points\": 0,\n      \"parameters\": null\n    }\n  ]\n}\n");
  EXPECT_EQ(emitted(detail, false), render_detail(d));
}

TEST(ModelsText, ListTable) {
  // Covers each form of the price column: a range as 4-80, a single price, and a dash for 0. The
  // 50-character id is wider than its column; it is printed whole and pushes the price along, with
  // one blank between them.
  std::vector<catalog::Model> models = {
      {"m/range", "", "image", {"text-to-image", "image-to-image"}, "", 4, 80},
      {"m/one", "", "video", {"text-to-video"}, "", 7, 0},
      {"m/free", "", "audio", {}, "", 0, 0},
      {std::string(50, 'x'), "", "text", {"llm"}, "", 123456789, 0},
  };
  EXPECT_EQ(render_models(models),
            "TYPE   MODEL_ID                                         POINTS  CAPABILITIES\n"
            "image  m/range                                            4-80  text-to-image,image-to-image\n"
            "video  m/one                                                 7  text-to-video\n"
            "audio  m/free                                                -  \n"
            "text   xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx 123456789  llm\n"
            "4 model(s)\n"
            "POINTS is the registry's list price. A range means the model's capabilities disagree and the server "
            "picks one of them, not the one matching your request \xE2\x80\x94 `gen --dry-run` is the only "
            "authoritative quote.\n");
}

catalog::Detail detail_of(const std::vector<std::string>& jsons, const std::string& id) {
  std::vector<api::EndpointModel> rows;
  for (const auto& j : jsons) {
    api::EndpointModel r;
    api::from_json(Value::parse(j), r);
    rows.push_back(r);
  }
  auto d = catalog::describe(rows, id);
  // An unknown id stops the test here, before the empty optional could be dereferenced.
  if (!d) throw std::runtime_error("no detail");
  return *d;
}

// Starts with a line break because a blank line separates it from the last variant. Both full
// detail texts below end with it.
const std::string kClosing =
    "\nA listed parameter is not a guarantee it takes effect: the server can accept and ignore one, with no warning "
    "and no refund. Check the produced file.\n";

TEST(ModelsText, DetailOfTwoVariants) {
  // The rows differ in price and schema, so each becomes a variant under its own heading. server
  // is scrubbed from the defaults; seed stays but has no schema entry, which produces both the
  // mark beside it and the note below the parameters.
  auto d = detail_of({R"({"model_id":"m","name":"M","model_type":"text-to-image","pricing":100,
                          "discounted_points":80,"discount":0.8,
                          "default_params":{"seed":42,"steps":20,"server":"hidden"},
                          "request_schema":{"properties":{"steps":{"type":"integer","minimum":1,"maximum":50,
                              "default":20,"description":"Sampling steps."},"style":{"enum":["a",1.5]}},
                              "required":["style"]}})",
                      R"({"model_id":"m","model_type":"image-to-image","pricing":5})"},
                     "m");
  EXPECT_EQ(render_detail(d),
            "model_id: m\n"
            "name: M\n"
            "capabilities: text-to-image, image-to-image\n"
            "gen --type: image\n"
            "\n"
            "[text-to-image]\n"
            "points: 80 (list 100, discount 0.8)\n"
            "default_params (server-side defaults):\n"
            "  seed                   42   (not in the schema)\n"
            "  steps                  20\n"
            "parameters (accepted):\n"
            "  steps                  integer  1..50  default 20  \xE2\x80\x94 Sampling steps.\n"
            "  style                  required  one of [a, 1.5]\n"
            "  (seed above is sent by the server but absent from the schema \xE2\x80\x94 whether you can set it is "
            "undeclared)\n"
            "\n"
            "[image-to-image]\n"
            "points: 5\n"
            "parameters: (not declared for this capability)\n" +
                kClosing);
}

TEST(ModelsText, DetailFromConfigAndPluralUndeclared) {
  api::ModelConfig config;
  // "chat" maps to no CLI type, so the gen --type line is absent. Two undeclared defaults switch
  // the note to its plural wording, and the empty string b prints as nothing between its name and
  // its mark.
  api::from_json(Value::parse(R"({"model_id":"old","type":"chat","request_object":{"steps":30},
      "default_params":{"steps":30,"a":false,"b":""},"pricing":{"base_price":0.05,"formula":"f"}})"),
                 config);
  EXPECT_EQ(render_detail(catalog::detail_from_config(config)),
            "model_id: old\n"
            "capabilities: chat\n"
            "active: no (not on this endpoint's list; usable with -m, confirm with --dry-run)\n"
            "\n"
            "base_price: 0.05\n"
            "pricing_formula: f\n"
            "default_params (server-side defaults):\n"
            "  a                      false   (not in the schema)\n"
            "  b                         (not in the schema)\n"
            "  steps                  30\n"
            "parameters (accepted):\n"
            "  steps                  default 30\n"
            "  (a, b above are sent by the server but absent from the schema \xE2\x80\x94 whether you can set them "
            "is undeclared)\n" +
                kClosing);
}

TEST(ModelsText, MediaParametersOfATextCapabilityAreNotListed) {
  const std::string schema =
      R"("request_schema":{"properties":{"prompt":{"type":"string"},"Aspect_Ratio":{"type":"string"}}})";
  // Both rows carry the same schema and no price, so they fold into one variant mixing an image
  // and a text capability. That one text capability, recognized although written LLM, is enough to
  // hide the parameters.
  auto text = detail_of({R"({"model_id":"t","model_type":"image-to-image",)" + schema + "}",
                         R"({"model_id":"t","model_type":"LLM",)" + schema + "}"},
                        "t");
  ASSERT_EQ(text.variants.size(), 1u);
  // prompt is not reported, as it suits a text model too; the media name is returned in the
  // schema's own spelling.
  EXPECT_EQ(misdeclared_media_params(text.variants[0]), std::vector<std::string>{"Aspect_Ratio"});
  EXPECT_NE(render_detail(text).find(
                "parameters: not shown. The registry declares an image/video generation schema for this text "
                "capability (Aspect_Ratio), which cannot apply"),
            std::string::npos);

  // The same schema on a purely image capability is ordinary, so nothing is reported and both
  // parameters are listed.
  auto image = detail_of({R"({"model_id":"i","model_type":"text-to-image",)" + schema + "}"}, "i");
  EXPECT_TRUE(misdeclared_media_params(image.variants[0]).empty());
  const std::string rendered = render_detail(image);
  EXPECT_NE(rendered.find("  Aspect_Ratio           string\n  prompt                 string\n"), std::string::npos)
      << rendered;
  // With a single variant there is nothing to tell apart, so its capability heading is left out.
  EXPECT_EQ(rendered.find("[text-to-image]"), std::string::npos);
}

}  // namespace
}  // namespace velmor::cli
