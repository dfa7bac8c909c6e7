// The fast record reader must take exactly the texts the document reader
// takes, and read them into the same record.
#include "util/json_scan.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmor::util {
namespace {

// A small record to nest in Doc. The defaulted comparison looks at each member, and fields() ties
// the JSON keys to the members, so a new member needs an entry there to be read.
struct Part {
  int64_t n = 0;
  std::string s;
  bool operator==(const Part&) const = default;
  static constexpr auto fields() { return record("Part", field("n", &Part::n), field("s", &Part::s)); }
};

// Covers the kinds of member a record can hold here: text, two integer widths, flag, fraction,
// optional, lists, nested record, map, free JSON and raw JSON text. A member added here should
// also get a value in kSample, or the clearing test proves nothing about it.
struct Doc {
  std::string name;
  int32_t small = 0;
  int64_t big = 0;
  bool flag = false;
  double ratio = 0;
  std::optional<int64_t> maybe;
  std::vector<Part> parts;
  std::vector<std::string> tags;
  Part one;
  std::map<std::string, int64_t> counts;  // read through the document reader
  Value params;
  std::string raw;
  bool operator==(const Doc&) const = default;
  static constexpr auto fields() {
    using R = Doc;
    return record("Doc", field("name", &R::name), field("small", &R::small), field("big", &R::big),
                  field("flag", &R::flag), field("ratio", &R::ratio), field("maybe", &R::maybe),
                  field("parts", &R::parts), field("tags", &R::tags), field("one", &R::one),
                  field("counts", &R::counts), field("params", &R::params).object(), field("raw", &R::raw).raw());
  }
};

// The reference answer. Parsing is asked not to throw and marks bad text as discarded, while
// read_record throws on a value of the wrong type; both end as nullopt, so the two readers can be
// compared on refusal too.
std::optional<Doc> by_document(const std::string& text) {
  Value v = Value::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  Doc d;
  try {
    read_record(v, d);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return d;
}

std::optional<Doc> by_scan(const std::string& text) {
  Doc d;
  // Whatever was stored in d before a refusal is dropped with it.
  if (!scan_record(text, d)) return std::nullopt;
  return d;
}

void expect_same(const std::string& text) {
  auto want = by_document(text);
  auto got = by_scan(text);
  // Must come first: once both sides agree, a value in want guarantees one in got, so the
  // dereferences below are valid.
  ASSERT_EQ(got.has_value(), want.has_value()) << text;
  if (want) {
    EXPECT_EQ(*got, *want) << text;
  }
}

// Good text with the awkward parts together: escapes, the largest int64, null list elements,
// unknown keys with nested values, blanks around a colon, and a key, name2, that begins like a
// known one.
const std::string kSample =
    R"({"name":"n\"a\\m\u00e9\/","small":-5,"big":9223372036854775807,"flag":true,"ratio":-1.25e-3,)"
    R"("maybe":0,"parts":[{"n":1,"s":"a"},null,{"s":"b","x":[{}]}],"tags":["x","",null],"one":{"n":2},)"
    R"("counts":{"b":2,"a":1},"params":{"k":[1,2]},"raw":{"z":1,"a":[true]},)"
    R"("unknown":{"deep":[1,2.5,-0,"s",false,null,{"k":"v"}]}, "name2" : "x" })";

TEST(JsonScan, ReadsWhatTheDocumentReaderReads) {
  auto d = by_scan(kSample);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->name, "n\"a\\mé/");
  // A null element becomes a default Part, a missing n stays 0, and the unknown x is skipped.
  EXPECT_EQ(d->parts, (std::vector<Part>{{1, "a"}, {}, {0, "b"}}));
  // The raw text is written anew with its keys sorted: z came before a in the input.
  EXPECT_EQ(d->raw, R"({"a":[true],"z":1})");
  expect_same(kSample);
  // No outcome is listed, since the document reader decides it. Many texts sit on an edge:
  // 2147483647 is the largest int32, and 2147483648 is one too many.
  for (const std::string text : {
           "{}", " \t\r\n{ }\n ", "null", "[]", "1", "\"s\"", "{\"name\":null,\"maybe\":null,\"parts\":null}",
           R"({"small":2147483648})", R"({"small":-2147483649})", R"({"small":2147483647})",
           R"({"big":-9223372036854775808})", R"({"big":9223372036854775808})", R"({"big":1.5})", R"({"big":-})",
           R"({"big":1e3})", R"({"big":-0})", R"({"big":00})", R"({"ratio":1})", R"({"ratio":1.})", R"({"ratio":.5})",
           R"({"ratio":1e})", R"({"ratio":1E+2})", R"({"flag":"true"})", R"({"flag":1})", R"({"flag":nul})",
           R"({"name":1})", R"({"name":"\q"})", R"({"name":"\u12"})", R"({"name":"\u12G4"})", R"({"tags":"x"})",
           R"({"tags":[1]})", R"({"parts":[{"n":"1"}]})", R"({"one":[]})", R"({"counts":[]})",
           R"({"counts":{"a":"1"}})", R"({"params":[]})", R"({"params":null})", R"({"raw":null})",
           R"({"name":"a"}{})", R"({"name":"a",})", R"({,"name":"a"})", R"({"name" "a"})", R"({name:"a"})",
           R"({"n\u0061me":"escaped key"})", R"({"name":"\ud83d\ude00\uD83D\uDE00"})", R"({"name":"a","name":"b"})", R"({"x":[1 2]})", R"({"x":{"a" 1}})",
           R"({"x":[1,]})", R"({"x":{"a":1,}})", R"({"x":truex})", R"({"x":"unterminated)",
       }) {
    expect_same(text);
  }
}

// Every cut, deletion and replacement of one byte of a good text is either
// refused by both readers or read the same by both.
TEST(JsonScan, AgreesOnEveryOneByteChange) {
  const std::string replacements = "\"\\,:{}[] \tx0-.en1";
  size_t accepted = 0;
  // Runs one step past the last byte so that the uncut text is tried as well; the break then skips
  // the changes, which need a byte at i.
  for (size_t i = 0; i <= kSample.size(); ++i) {
    expect_same(kSample.substr(0, i));
    if (i == kSample.size()) break;
    std::string deleted = kSample;
    deleted.erase(i, 1);
    expect_same(deleted);
    for (char c : replacements) {
      std::string changed = kSample;
      changed[i] = c;
      expect_same(changed);
      accepted += by_scan(changed).has_value();
    }
    // A failed assertion in expect_same leaves only that helper, so the loop has to stop itself or
    // one fault would be reported thousands of times.
    if (::testing::Test::HasFailure()) break;
  }
  // Guards against a hollow pass in which both readers refuse everything.
  EXPECT_GT(accepted, 100u) << "some changes must keep the text valid";
}

// Strings and keys long enough to be passed over many bytes at a time, with
// a byte that ends a plain run at every place, read as the document reader
// reads them, also into a record whose storage held the texts before.
TEST(JsonScan, AgreesOnLongTextsWithASpecialByteAnywhere) {
  // Valid escapes, raw UTF-8 of two to four bytes, DEL, a bare quote that ends the string early, a
  // control byte and an unknown escape.
  const std::vector<std::string> specials = {
      "\\\"", "\\\\", "\\n",  "\\/", "\\u00e9", "\\ud83d\\ude00", "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80",
      "\x7F", "\"",   "\x01", "\\x"};
  // Kept through all the rounds, so anything clear_record or the scan leaves behind shows up as a
  // difference from a fresh read.
  Doc reused;
  for (size_t at = 0; at < 40; ++at) {
    for (const auto& special : specials) {
      // The special byte moves from place 0 to 39 while the tail varies from 33 to 37 bytes: at 7
      // gives 7 a's, the special and 35 b's. The tag takes 0 to 8 plain a's from the front.
      const std::string body = std::string(at, 'a') + special + std::string(37 - at % 5, 'b');
      const std::string text = R"({"name":")" + body + R"(","tags":[")" + body.substr(0, at % 9) + R"("],)" +
                               R"("one":{"s":")" + body + R"("},")" + body + R"(":1,"small" : 2})";
      expect_same(text);
      auto fresh = by_scan(text);
      clear_record(reused);
      ASSERT_EQ(scan_record(text, reused), fresh.has_value()) << text;
      if (fresh) {
        EXPECT_EQ(reused, *fresh) << text;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  // A byte that is not UTF-8, and a lone surrogate, read as U+FFFD wherever
  // they are (the document reader refuses them).
  for (size_t at = 0; at < 40; ++at) {
    for (const std::string odd : {"\xFF", "\\ud83d"}) {
      auto d = by_scan(R"({"name":")" + std::string(at, 'a') + odd + std::string(20, 'b') + "\"}");
      ASSERT_TRUE(d.has_value()) << at;
      // Both oddities become the three bytes EF BF BD, with the text on either side untouched.
      // expect_same would not do here, as the readers differ.
      EXPECT_EQ(d->name, std::string(at, 'a') + "\xEF\xBF\xBD" + std::string(20, 'b')) << at;
    }
  }
}

TEST(JsonScan, StopsAtDeepNesting) {
  // The outer object is a level of its own, so kMaxFileDepth - 1 arrays reach the limit exactly
  // and one more goes over it.
  auto nested = [](int depth) {
    return R"({"x":)" + std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']') +
           "}";
  };
  Doc d;
  EXPECT_TRUE(scan_record(nested(kMaxFileDepth - 1), d));
  EXPECT_FALSE(scan_record(nested(kMaxFileDepth), d));
  EXPECT_FALSE(scan_record(nested(100000), d)) << "no stack overflow";
}

TEST(JsonScan, ClearRecordEmptiesEveryMember) {
  Doc d;
  // The sample gives every member a value unlike its default, even maybe, where a stored 0 differs
  // from an empty optional, so a member left uncleared would show.
  ASSERT_TRUE(scan_record(kSample, d));
  clear_record(d);
  EXPECT_EQ(d, Doc{});
}

}  // namespace
}  // namespace velmor::util
