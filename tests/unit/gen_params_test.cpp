/*
 * Covers what happens to a generation request before it is sent: option checks, typing and merging
 * of parameters, request ids, and the fingerprint that tells whether two requests ask for the same
 * thing. Tests start from one valid image request and edit it, so a row shows just what it
 * changes. Failures are flattened into a single string of code, message and next step, which lets
 * tables compare complete user-facing errors. The closing tests cover the text kept for records:
 * shortened prompts and submit errors.
 */
#include <gtest/gtest.h>

#include <set>

#include "errors/errors.hpp"
#include "gen/once.hpp"
#include "gen/params.hpp"
#include "gen/run.hpp"
#include "support/files.hpp"
#include "support/velmor.hpp"
#include "util/strings.hpp"

namespace velmor::gen {
namespace {

using util::Value;

// The code, message and next step of the CLIError that f throws.
std::string failure_of(const std::function<void()>& f) {
  // Another kind of exception is not caught and fails the test, while "no error" serves as the
  // expected value for accepted input.
  try {
    f();
  } catch (const errors::CLIError& e) {
    return e.code() + " | " + e.message() + " | " + e.next_step();
  }
  return "no error";
}

// The base passes validation as it stands, so a reported failure comes from the edit.
GenOptions with(std::function<void(GenOptions&)> edit) {
  GenOptions o;
  o.request_type = "image";
  o.prompt = "a lighthouse";
  edit(o);
  return o;
}

TEST(GenValidate, ChecksInOrder) {
  // Where two things are wrong the first check decides: a missing type is reported even with a
  // quantity of 0. The quantity range includes both ends, hence the rows for 0, 9 and 10.
  const std::vector<std::pair<GenOptions, std::string>> cases = {
      {with([](auto& o) { o.request_type = ""; }),
       "invalid_argument | --type is required | pass --type followed by one of: image, video, audio, text"},
      {with([](auto& o) {
         o.request_type = "";
         o.quantity = 0;
       }),
       "invalid_argument | --type is required | pass --type followed by one of: image, video, audio, text"},
      {with([](auto& o) { o.quantity = 0; }), "invalid_argument | -n must be between 1 and 9, got 0 | use -n between 1 and 9"},
      {with([](auto& o) { o.quantity = 10; }),
       "invalid_argument | -n must be between 1 and 9, got 10 | use -n between 1 and 9"},
      {with([](auto& o) { o.quantity = 9; }), "no error"},
      {with([](auto& o) { o.prompt = "   "; }),
       "invalid_argument | nothing to generate from: give a prompt or at least one reference | pass -p "
       "\"<prompt>\" and/or reference material"},
      {with([](auto& o) {
         // An end image alone is not enough to generate from, whereas the audio reference in the
         // next row is.
         o.prompt = "";
         o.end_image = "https://x/e.png";
       }),
       "invalid_argument | nothing to generate from: give a prompt or at least one reference | pass -p "
       "\"<prompt>\" and/or reference material"},
      {with([](auto& o) {
         o.prompt = "";
         o.audio = "https://x/a.wav";
       }),
       "no error"},
  };
  for (const auto& [opts, want] : cases) EXPECT_EQ(failure_of([&] { validate(opts); }), want) << opts.request_type;
  // A type in the wrong case goes to the catalog's bad-type error.
  EXPECT_NE(failure_of([] { validate(with([](auto& o) { o.request_type = "Image"; })); }).find("invalid_argument"),
            std::string::npos);
}

TEST(GenValidate, TextReferenceRules) {
  auto text = [](std::function<void(GenOptions&)> edit) {
    return with([&](GenOptions& o) {
      o.request_type = "text";
      // A model is set here because references without one are refused first; the blank id in the
      // first row shows that blanks count as none.
      o.model_id = "m";
      edit(o);
    });
  };
  const std::vector<std::pair<GenOptions, std::string>> cases = {
      {text([](auto& o) {
         o.model_id = " ";
         o.images = {"https://x/i.png"};
       }),
       "reference material was given for --type text without -m"},
      {text([](auto& o) {
         o.images = {"https://x/i.png"};
         o.videos = {"https://x/v.mp4"};
       }),
       "--type text reads one reference at a time, and both an image and a video were given"},
      {text([](auto& o) { o.images = {"a", "b"}; }), "--type text reads one reference, and 2 were given"},
      {text([](auto& o) { o.audio = "a"; }), "--audio is not supported for --type text"},
      {text([](auto& o) { o.end_image = "e"; }), "--end-image is not supported for --type text"},
      {text([](auto& o) { o.images = {"a"}; }), "no error"},
      // Other types are not limited.
      {with([](auto& o) { o.images = {"a", "b"}; }), "no error"},
  };
  for (const auto& [opts, want] : cases) {
    const std::string got = failure_of([&] { check_text_references(opts); });
    EXPECT_NE(got.find(want), std::string::npos) << got;
  }
}

TEST(GenParams, ScalarTyping) {
  // Text becomes a number or a boolean just when it reads as one in full; otherwise it stays as
  // typed, blanks included. An integer too large for a signed 64-bit value becomes a double, and
  // 1e400, too large for a double, stays text, as do inf, NaN and hex.
  const std::vector<std::pair<std::string, Value>> cases = {
      {"4", 4},
      {"-4", -4},
      {"+4", 4},
      {"7.5", 7.5},
      {"1e3", 1000.0},
      {"TRUE", true},
      {"False", false},
      {"16:9", "16:9"},
      {"16/9", "16/9"},
      {" fox ", " fox "},
      {"12345678901234567890", 12345678901234567890.0},
      {"inf", "inf"},
      {"NaN", "NaN"},
      {"0x10", "0x10"},
      {"1e400", "1e400"},
      {"+-4", "+-4"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    const Value got = scalar_param(text);
    EXPECT_EQ(got, want) << text;
    // Equality alone is too weak, because JSON numbers compare by value: 1000 equals 1000.0.
    EXPECT_EQ(got.type(), want.type()) << text;
  }
}

TEST(GenParams, BuildsTheMap) {
  // Without parameters there is no map at all, not an empty one.
  EXPECT_FALSE(build_params({}, {}));
  // The first "=" splits key from value, so k gets "a=b". A repeated key takes its last value, and
  // blanks are trimmed from the key but kept in the value.
  auto map = build_params({"a=1", "a=2", "k=a=b", " s = x "}, {});
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, Value::parse(R"({"a":2,"k":"a=b","s":" x "})"));
  // A JSON parameter replaces a plain one of the same key, so a becomes the list rather than 1.
  map = build_params({"a=1"}, {"a=[1,2]", "o={\"z\":3}", "n=5"});
  ASSERT_TRUE(map);
  EXPECT_EQ(util::to_json(*map, false), R"({"a":[1,2],"n":5,"o":{"z":3}})");
  // Numbers given as JSON are held as floats at each depth, although a whole one prints without a
  // fraction, as the 5 above.
  EXPECT_TRUE((*map)["n"].is_number_float());
  EXPECT_TRUE((*map)["a"][0].is_number_float());

  const std::vector<std::pair<std::function<void()>, std::string>> bad = {
      {[] { build_params({"=5"}, {}); }, "invalid_argument | malformed --param \"=5\" | use --param key=value"},
      {[] { build_params({"novalue"}, {}); }, "invalid_argument | malformed --param \"novalue\" | use --param key=value"},
      {[] { build_params({}, {" =1"}); },
       "invalid_argument | malformed --param-json \" =1\" | use --param-json key=<json>"},
  };
  for (const auto& [f, want] : bad) EXPECT_EQ(failure_of(f), want);
  const std::string broken = failure_of([] { build_params({}, {"o={bad"}); });
  EXPECT_EQ(broken.rfind("invalid_argument | --param-json o: line 1, column ", 0), 0u) << broken;
  EXPECT_NE(broken.find("| the value must be valid JSON"), std::string::npos);
  // The parser's own error prefix must not reach the user.
  EXPECT_EQ(broken.find("json.exception"), std::string::npos);
}

TEST(GenParams, ClientRequestIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_client_request_id(util::system_wall_clock());
    // The four characters of "cli-" and 24 hex digits make 28. The digit check starts at position
    // 4 because "l" and "i" are not hex.
    ASSERT_EQ(id.size(), 28u);
    EXPECT_EQ(id.rfind("cli-", 0), 0u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(GenValidate, ChosenClientRequestIds) {
  const std::string advice = " | use 8 to 64 characters of A-Z a-z 0-9 . _ : -, one id per intended generation";
  struct Case {
    std::string id;
    bool ok;
  };
  // The rows sit at the limits: 8 characters pass and 7 fail, 64 pass and 65 fail. The others are
  // long enough and fail for a single forbidden character, with the two bytes of the accented
  // letter counting as such.
  for (const Case& c :
       {Case{"job-0001", true}, Case{"A.b_c:d-9", true}, Case{std::string(64, 'x'), true}, Case{"", false},
        Case{"short-7", false}, Case{std::string(65, 'x'), false}, Case{"has space", false}, Case{"slash/path", false},
        Case{"semi;colon", false}, Case{"caf\xC3\xA9-latte", false}, Case{"line\nfeed-id", false}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_client_request_id(c.id), c.ok);
    const GenOptions o = with([&](auto& x) {
      x.client_request_id = c.id;
      // This flag, not the text, says whether the id is checked. An empty id that was given is an
      // error, while one not given passes, as the last check shows.
      x.client_request_id_given = true;
    });
    const std::string want =
        c.ok ? "no error" : "invalid_argument | invalid --client-request-id " + util::quote(c.id) + advice;
    EXPECT_EQ(failure_of([&] { validate(o); }), want);
  }
  // Not given: nothing to check.
  EXPECT_EQ(failure_of([] { validate(with([](auto&) {})); }), "no error");
}

TEST(GenFingerprint, SameRequestSameFingerprintAnyChangeAnother) {
  velmor::testing::TempDir dir;
  const std::string cat = (dir.path() / "cat.png").string();
  const std::string copy = (dir.path() / "copy.png").string();
  velmor::testing::write_file(cat, "pixels");
  velmor::testing::write_file(copy, "pixels");
  // Builds the parameter map first, so the fingerprint sees merged values and not the order or the
  // option they came from.
  auto fp = [](const GenOptions& o) { return request_fingerprint(o, build_params(o.params, o.params_json), ""); };
  const GenOptions base = with([&](auto& o) {
    o.model_id = "m/one";
    o.images = {cat, "https://x.test/a.png"};
    o.params = {"seed=3", "style=vivid"};
  });
  const std::string want = fp(base);
  EXPECT_EQ(want.size(), 64u);
  EXPECT_EQ(want.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Typed differently, meaning the same.
  for (const auto& same : std::vector<GenOptions>{
           with([&](auto& o) {
             o.model_id = "m/one";
             o.images = {cat, "https://x.test/a.png"};
             o.params = {"style=vivid", "seed=3"};
           }),
           with([&](auto& o) {
             o.model_id = "m/one";
             // The copy has another path but the same bytes, and the blank before the URL is
             // trimmed. In the next line seed=1 is overridden by the later seed=3.
             o.images = {copy, " https://x.test/a.png"};
             o.params = {"seed=1", "style=vivid", "seed=3"};
           }),
           with([&](auto& o) {
             o.model_id = "m/one";
             o.images = {cat, "https://x.test/a.png"};
             o.params = {"seed=3"};
             // The same style passed as a JSON string ends up as the same value as --param
             // style=vivid.
             o.params_json = {"style=\"vivid\""};
             o.wait_set = true;  // how to wait is not what is asked for
             o.output_dir = "elsewhere";
             o.client_request_id = "job-00000001";
           }),
       }) {
    EXPECT_EQ(fp(same), want);
  }
  // Any change to what is asked for.
  const std::vector<std::pair<std::string, std::function<void(GenOptions&)>>> changes = {
      {"type", [](auto& o) { o.request_type = "video"; }},
      {"model", [](auto& o) { o.model_id = "m/two"; }},
      {"no model", [](auto& o) { o.model_id.clear(); }},
      {"prompt", [](auto& o) { o.prompt += "!"; }},
      {"image order", [](auto& o) { std::swap(o.images[0], o.images[1]); }},
      {"end image", [](auto& o) { o.end_image = "https://x.test/e.png"; }},
      {"video", [](auto& o) { o.videos = {"https://x.test/v.mp4"}; }},
      {"audio", [](auto& o) { o.audio = "https://x.test/a.wav"; }},
      {"param value", [](auto& o) { o.params[0] = "seed=4"; }},
      {"param type", [](auto& o) { o.params[0] = "seed=3.5"; }},
      {"quantity", [](auto& o) { o.quantity = 2; }},
  };
  // Starts with the base fingerprint and collects each new one, so the changed requests must
  // differ from each other as well as from the base.
  std::set<std::string> seen = {want};
  for (const auto& [what, change] : changes) {
    // A fresh copy keeps the changes from piling up.
    GenOptions o = base;
    change(o);
    EXPECT_TRUE(seen.insert(fp(o)).second) << what;
  }
  // The base has no JSON parameters, so the map is the same and the third argument alone makes the
  // difference.
  EXPECT_NE(request_fingerprint(base, build_params(base.params, {}), "team-1"), want);
  // The local file by its content: an edited file is another request.
  velmor::testing::write_file(cat, "other pixels");
  EXPECT_NE(fp(base), want);
}

TEST(GenRecord, PromptCutAtACharacterBoundary) {
  EXPECT_EQ(recorded_prompt(std::string(300, 'a')), std::string(300, 'a'));
  // The limit is 300 bytes of prompt; the three-byte ellipsis comes on top and marks that
  // something was cut.
  EXPECT_EQ(recorded_prompt(std::string(400, 'a')), std::string(300, 'a') + "\xE2\x80\xA6");
  // "é" is two bytes: byte 300 would split the 150th one.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";
  // One byte for "a" and 149 accents of two bytes make 299, so the cut falls one byte short of the
  // limit and 298 bytes of accents remain.
  const std::string cut = recorded_prompt("a" + accents);
  EXPECT_EQ(cut, "a" + accents.substr(0, 298) + "\xE2\x80\xA6");
}

TEST(GenRecord, SubmitItemError) {
  api::SubmitTask t;
  // With neither text nor code, a fixed phrase stands in, so the record does not end up with a
  // blank reason.
  EXPECT_EQ(submit_item_error(t), "unspecified submit failure");
  t.error = "  bad prompt ";
  t.error_code = "E1";
  // The message is trimmed and the code follows in brackets.
  EXPECT_EQ(submit_item_error(t), "bad prompt [E1]");
}

}  // namespace
}  // namespace velmor::gen
