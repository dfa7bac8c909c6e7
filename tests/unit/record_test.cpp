// Field lists with the member kinds the service records do not use (maps,
// raw JSON text, omitted optionals, narrower integers), shaped like the
// line and file records that build on them.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/velmor.hpp"
#include "util/error.hpp"
#include "util/record.hpp"
#include "util/record_text.hpp"

namespace velmor::util {
namespace {

using velmor::testing::error_of;

struct Entry {
  int64_t index = 0;
  std::string url;
  std::string local_path;

  static constexpr auto fields() {
    return record("Entry", field("index", &Entry::index), field("url", &Entry::url),
                  field("local_path", &Entry::local_path).omit_when_empty());
  }
};

// One member of each kind under test. The order of the field() calls below, not the order of
// declaration, is what the byte comparisons check, so moving a call changes the expected texts.
struct Line {
  int record_version = 0;
  std::string endpoint;
  // Empty means unknown and leaves the key out; a held 0 is a value and is written.
  std::optional<int64_t> points;
  std::vector<Entry> entries;
  // std::map iterates in key order, so counts given as z, a are written as a, z.
  std::map<std::string, int64_t> counts;
  std::map<std::string, Entry> named;
  std::string extra;  // JSON text
  Value params;
  bool deleted = false;

  static constexpr auto fields() {
    using R = Line;
    // record_version and endpoint carry no omit_when_empty, which is why a default Line still
    // writes these two keys. The raw() mark makes extra go into the output as JSON rather than as
    // a quoted string.
    return record("Line", field("record_version", &R::record_version), field("endpoint", &R::endpoint),
                  field("points", &R::points).omit_when_empty(), field("entries", &R::entries).omit_when_empty(),
                  field("counts", &R::counts).omit_when_empty(), field("named", &R::named).omit_when_empty(),
                  field("extra", &R::extra).raw().omit_when_empty(),
                  field("params", &R::params).object().omit_when_empty(),
                  field("deleted", &R::deleted).omit_when_empty());
  }
};

// Goes through the tree writer; false asks for the compact form without line breaks.
std::string write(const Line& l) { return to_json(write_record(l), false); }

// Reads on top of a given Line, taken by value, so a test can tell members that reading left alone
// from members it cleared. Errors from parsing or reading pass through to the caller.
Line read(const std::string& text, Line l = {}) {
  read_record(Value::parse(text), l);
  return l;
}

TEST(Record, WritesTheListedOrderAndLeavesOutEmptyMembers) {
  EXPECT_EQ(write(Line{}), R"({"record_version":0,"endpoint":""})");

  Line l;
  l.record_version = 1;
  l.endpoint = "https://e";
  l.points = 0;  // known and zero: written
  // One entry without a local path and one with it, so both forms appear in the same list.
  l.entries = {{0, "https://o/1", ""}, {1, "text", "/tmp/x"}};
  l.counts = {{"z", 2}, {"a", 1}};
  l.named = {{"k", {3, "u", ""}}};
  l.extra = R"({"a":[1,2.5],"b":1})";
  // The keys are given as seed, cfg and come out as cfg, seed: a parsed Value writes its keys
  // sorted.
  l.params = Value::parse(R"({"seed":7,"cfg":7.5})");
  l.deleted = true;
  std::string text = write(l);
  EXPECT_EQ(text,
            R"({"record_version":1,"endpoint":"https://e","points":0,)"
            R"("entries":[{"index":0,"url":"https://o/1"},{"index":1,"url":"text","local_path":"/tmp/x"}],)"
            R"("counts":{"a":1,"z":2},"named":{"k":{"index":3,"url":"u"}},"extra":{"a":[1,2.5],"b":1},)"
            R"("params":{"cfg":7.5,"seed":7},"deleted":true})");
  // Reading the text and writing it again must give the same bytes, so no member may be lost or
  // changed in between.
  EXPECT_EQ(write(read(text)), text);

  l = Line{};
  l.params = Value::object();  // an empty object counts as empty
  EXPECT_EQ(write(l), R"({"record_version":0,"endpoint":""})");
  // z stands before a here and stays there: writing does not sort raw text. Sorting happens when a
  // raw member is read, as the next test shows.
  l.extra = R"([{"z":1,"a":null}])";
  EXPECT_EQ(write(l), R"({"record_version":0,"endpoint":"","extra":[{"z":1,"a":null}]})") << "the text as it is";
}

TEST(Record, ReadsLenientlyNullsLeaveOrClearAndRawMembersKeepTheirText) {
  Line before;
  before.endpoint = "kept";
  before.points = 5;
  // Holds one default entry, so that clearing the list can be seen.
  before.entries = {{}};
  before.counts = {{"a", 1}};
  // null leaves the scalar endpoint as it was, but empties the optional, the list and the map. The
  // unknown key is skipped without an error.
  Line l = read(R"({"endpoint":null,"points":null,"entries":null,"counts":null,"unknown":[1]})", before);
  EXPECT_EQ(l.endpoint, "kept") << "a null scalar reads as absent";
  EXPECT_FALSE(l.points);
  EXPECT_TRUE(l.entries.empty());
  EXPECT_TRUE(l.counts.empty());

  // The null element keeps its place in the list, so the size is 2 and the entry with the url sits
  // at position 1.
  l = read(R"({"extra":{ "b" : 1, "a" : [1, 2.50] },"entries":[null,{"url":"u"}]})");
  EXPECT_EQ(l.extra, R"({"a":[1,2.5],"b":1})") << "compact, keys sorted";
  ASSERT_EQ(l.entries.size(), 2u);
  EXPECT_EQ(l.entries[1].url, "u");
  // A null raw member gives empty text, not the four letters of null, so writing it again would
  // leave the key out.
  EXPECT_EQ(read(R"({"extra":null})").extra, "");
  // A null document is accepted like a null member and leaves the endpoint in place.
  EXPECT_EQ(read("null", before).endpoint, "kept");
}

TEST(Record, WrongTypesNameTheMember) {
  struct Case {
    std::string json, message;
  };
  // 4294967296 is 2 to the 32nd and does not fit the int member, so it fails although it is a
  // whole number. A bad map value is reported under the map's member, Line.counts, without its
  // key; a bad member of a nested record is reported under that record's own type, as Entry.index.
  // The last row is a document of the wrong type, which has no member to name.
  std::vector<Case> cases = {
      {R"({"record_version":4294967296})",
       "json: cannot unmarshal number 4294967296 into Line.record_version of type integer"},
      {R"({"counts":[1]})", "json: cannot unmarshal array into Line.counts of type object"},
      {R"({"counts":{"a":"1"}})", "json: cannot unmarshal string into Line.counts of type integer"},
      {R"({"named":{"k":{"index":true}}})", "json: cannot unmarshal bool into Entry.index of type integer"},
      {R"({"entries":[{"url":1}]})", "json: cannot unmarshal number 1 into Entry.url of type string"},
      {R"({"params":"x"})", "json: cannot unmarshal string into Line.params of type object"},
      {R"({"points":1.5})", "json: cannot unmarshal number 1.5 into Line.points of type integer"},
      {R"("line")", "json: cannot unmarshal string into Line of type object"},
  };
  for (const auto& k : cases) {
    try {
      read(k.json);
      // Reached when read() returns normally. ADD_FAILURE records the failure without throwing, so
      // the remaining cases still run.
      ADD_FAILURE() << k.json << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), k.message);
    }
  }
}

// Members the lines above leave out: floats, text that needs escapes, and
// an optional written as null.
struct Sample {
  // Numbers of very small and very large size and a negative zero go through this member below.
  double ratio = 0;
  std::string text;
  // Has no omit_when_empty in the list below, so an empty one is written as null instead of being
  // left out.
  std::optional<int64_t> maybe;
  std::vector<std::string> words;
  Value any;
  std::map<std::string, Value> extras;
  Line line;

  static constexpr auto fields() {
    using R = Sample;
    return record("Sample", field("ratio", &R::ratio), field("text", &R::text).omit_when_empty(),
                  field("maybe", &R::maybe), field("words", &R::words), field("any", &R::any),
                  field("extras", &R::extras).omit_when_empty(), field("line", &R::line));
  }
};

// The text writer must give the tree writer's bytes, at any depth.
TEST(Record, TextFormIsTheTreesText) {
  // cases[0] stays at its defaults, so empty members of each kind are compared as well.
  std::vector<Sample> cases(5);
  cases[1].ratio = 2.5e-7;
  // Mixes a quote, a backslash, a newline, HTML characters, a line separator, a control byte,
  // UTF-8 sequences of two and four bytes, and a byte that is not valid UTF-8. The spaces after
  // the hex escapes matter: such an escape takes in as many hex digits as follow it.
  cases[1].text = "quote \" back\\slash\nline <b>&amp; \u2028 \x01 caf\xC3\xA9 \xF0\x9F\x90\x88 bad\xFF";
  cases[1].maybe = -3;
  cases[1].words = {"", "a", "\t"};
  // Unsorted keys, an object inside an array and an empty object, so that sorting and indentation
  // are compared below the top level too.
  cases[1].any = Value::parse(R"({"z":[1,{"b":null,"a":1e300}],"a":{}})");
  cases[1].extras = {{"k", Value::array()}, {"j", Value(true)}};
  cases[2].line.record_version = 1;
  cases[2].line.entries = {{0, "u", ""}, {1, "v", "/p"}};
  cases[2].line.counts = {{"b", 2}, {"a", -1}};
  cases[2].line.named = {{"n", {}}};
  cases[2].line.extra = R"({"z":[1,2.5],"a":{"y":[],"x":{}}})";
  cases[2].line.params = Value::parse(R"({"seed":7})");
  cases[3].ratio = 1e21;
  cases[3].any = Value("text");
  // Text that does not parse as JSON. The test fixes no form for it, just that both writers treat
  // it alike.
  cases[3].line.extra = "not json";
  cases[4].ratio = -0.0;
  cases[4].words = {"x"};
  cases[4].any = Value::array();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Json tree = write_record(cases[i]);
    for (bool indent : {false, true}) {
      std::string text;
      // The writer appends, so each pass starts with a new string.
      append_record_json(text, cases[i], indent);
      EXPECT_EQ(text, to_json(tree, indent)) << "case " << i << (indent ? ", indented" : "");
    }
    // Two levels down in an indented document.
    std::string nested;
    // The third argument is the depth the record starts at. The first line gets no indentation
    // from the writer, so the expected text puts the four spaces of two levels before it.
    append_record_json(nested, cases[i], true, 2);
    EXPECT_EQ("[\n  [\n    " + nested + "\n  ]\n]", to_json(Json::array({Json::array({tree})}))) << "case " << i;
  }
}

// Members written as null when empty, and time points.
struct Stamped {
  std::vector<std::string> tags;
  std::vector<Entry> entries;
  // Value-initialised to the clock's epoch, which is written as 1970-01-01T00:00:00Z; a time point
  // has no empty state here.
  WallTime at{};
  std::optional<WallTime> seen;

  static constexpr auto fields() {
    using R = Stamped;
    return record("Stamped", field("tags", &R::tags).null_when_empty(), field("entries", &R::entries).null_when_empty(),
                  field("at", &R::at), field("seen", &R::seen).omit_when_empty());
  }
};

TEST(Record, NullWhenEmptyAndTimePoints) {
  using namespace std::chrono;
  // The single nanosecond shows that no digits are cut: the fraction is written as .250000001.
  // Times with whole seconds are written without a fraction.
  const WallTime t = sys_days{year{2026} / 3 / 4} + 5h + 6min + 7s + 250ms + 1ns;
  struct Case {
    Stamped record;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, R"({"tags":null,"entries":null,"at":"1970-01-01T00:00:00Z"})"},
      {{{"a"}, {{1, "u", ""}}, t, sys_days{year{2026} / 1 / 1}},
       R"({"tags":["a"],"entries":[{"index":1,"url":"u"}],"at":"2026-03-04T05:06:07.250000001Z",)"
       R"("seen":"2026-01-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json tree = write_record(c.record);
    EXPECT_EQ(to_json(tree, false), c.text);
    for (bool indent : {false, true}) {
      std::string text;
      append_record_json(text, c.record, indent);
      EXPECT_EQ(text, to_json(tree, indent));
    }
    // Starts from defaults, so the null lists in the first text must read back as empty to be
    // written as null again.
    Stamped back;
    read_record(Value::parse(c.text), back);
    EXPECT_EQ(to_json(write_record(back), false), c.text);
  }

  Stamped s;
  // 06:06:07 at one hour ahead of UTC is 05:06:07 UTC, the time compared below.
  read_record(Value::parse(R"({"at":"2026-03-04T06:06:07+01:00"})"), s);
  EXPECT_EQ(s.at, sys_days{year{2026} / 3 / 4} + 5h + 6min + 7s) << "any offset reads";
  for (const char* bad : {R"({"at":"yesterday"})", R"({"at":5})"}) {
    // rfind with position 0 matches at the start of the text alone, so this checks the prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(error_of([&] { read_record(Value::parse(bad), s); }).rfind("json: cannot unmarshal", 0), 0u) << bad;
  }
}

// Files name the key and the types, never the value.
TEST(Record, FileMessagesNameTheKeyAndTheTypes) {
  // The same kinds of mismatch as above, read through read_file_record. The oversized number is
  // reported as "found number" without its digits, and a nested member by its own key, "url", not
  // by the list it is in. The last row has no key, so the message starts with the expected type.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"endpoint":5})", R"(key "endpoint": expected a string, found number)"},
      {R"({"record_version":"1"})", R"(key "record_version": expected an integer, found string)"},
      {R"({"record_version":4294967296})", R"(key "record_version": expected an integer, found number)"},
      {R"({"entries":{}})", R"(key "entries": expected a list, found object)"},
      {R"({"entries":["s3cr3t"]})", R"(key "entries": expected a list of objects, found string)"},
      {R"({"entries":[{"url":true}]})", R"(key "url": expected a string, found boolean)"},
      {R"({"counts":{"a":"s3cr3t"}})", R"(key "counts": expected integer values, found string)"},
      {R"({"params":[]})", R"(key "params": expected an object, found array)"},
      {R"("s3cr3t")", "expected an object, found string"},
  };
  for (const auto& [json, message] : cases) {
    Line l;
    try {
      read_file_record(Value::parse(json), l);
      ADD_FAILURE() << json << ": no error";
    } catch (const RecordMismatch& e) {
      // A RecordMismatch here means that read_file_record let the reader's own error out instead
      // of turning it into the file wording, so it fails without comparing texts.
      ADD_FAILURE() << json << ": the record's own message " << e.message();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), message) << json;
    }
  }
}

// An absent list becomes null and a present but empty one becomes [], so the two stay apart.
// Records inside a bare list are written by their own field lists.
TEST(Record, RecordJsonOfPartsOfADocument) {
  EXPECT_EQ(to_json(record_json(std::optional<std::vector<Entry>>()), false), "null");
  EXPECT_EQ(to_json(record_json(std::optional<std::vector<Entry>>(std::vector<Entry>{})), false), "[]");
  EXPECT_EQ(to_json(record_json(std::vector<Entry>{{2, "u", "/p"}}), false), R"([{"index":2,"url":"u","local_path":"/p"}])");
}

}  // namespace
}  // namespace velmor::util
