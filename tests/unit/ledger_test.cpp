/*
 * Exercises an append-only ledger of task records, kept as one JSON object per line and folded at
 * read time into one item per key. The fixture gives a test its own temporary directory, a file
 * path inside it and a clock it can move; ledgers made from it share that path, so what one
 * appends another reads. Most tests either append and look at the bytes, or write the bytes by
 * hand and look at the items that come back. The larger randomised tests build the expected answer
 * a second, simpler way and compare. The last ones cover refusals, write failures, waiting for the
 * lock and many processes appending at once.
 */
#include "ledger/ledger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/velmor.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace velmor::ledger {
namespace {

using testing::error_of;
using testing::TempDir;

// 2026-12-15T10:00:00Z
util::WallTime at(int64_t seconds_after) {
  return util::WallTime(std::chrono::seconds(1797328800 + seconds_after));
}

// The members are initialised in the order they are declared, and file_ is built from tmp_.path(),
// so tmp_ has to stay above it. The same order keeps the directory alive until the other two
// members are gone.
class LedgerFile : public ::testing::Test {
 protected:
  // The clock captures the fixture and reads now_ at the moment it is called, so a test may set
  // now_ after make() and the next stamp uses the new time. Each call gives a separate Ledger on
  // the same path.
  Ledger make() {
    return Ledger(file_, [this] { return now_; }, util::Context());
  }
  void write(const std::string& text) { testing::write_file(file_, text); }
  std::string content() const { return testing::read_file(file_); }

  TempDir tmp_;
  fs::path file_ = tmp_.path() / "home" / "tasks.jsonl";
  util::WallTime now_ = at(0);
};

// Fills only the parts a test needs to place a line: endpoint, request id and index make up the
// key, and the state tells lines apart. Everything else keeps its default, task_id included, so a
// record with an empty request id has no task to be keyed by unless the test sets one.
Record item(std::string endpoint, std::string request_id, int64_t index, std::string state) {
  Record r;
  r.endpoint = std::move(endpoint);
  r.client_request_id = std::move(request_id);
  r.index = index;
  r.state = std::move(state);
  return r;
}

// Reduces items to their states, so that one comparison checks both which items came back and in
// what order.
std::vector<std::string> states_of(const std::vector<Record>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.state);
  return out;
}

TEST_F(LedgerFile, MissingOrBlankFileIsNoItems) {
  Ledger l = make();
  EXPECT_EQ(l.path(), file_);
  // The nullptr entry stands for a file that does not exist and must come first, because from the
  // next entry on write() has put one there. The others are empty or hold nothing but white space,
  // form feed and vertical tab included.
  for (const char* text : std::initializer_list<const char*>{nullptr, "", "\n\n", "   \n\t \r\n  ", "  \n \f\v "}) {
    if (text) write(text);
    EXPECT_TRUE(l.all().empty()) << (text ? text : "no file");
    EXPECT_TRUE(l.for_endpoint("e").empty());
    EXPECT_FALSE(l.find_task("e", "t").has_value());
    EXPECT_TRUE(l.find_by_client_request_id("e", "c").empty());
  }
  // The lock file sits beside the ledger under the name with ".lock" added. Finding none after the
  // queries above shows that reading does not go through the lock.
  EXPECT_FALSE(fs::exists(tmp_.path() / "home" / "tasks.jsonl.lock")) << "queries write nothing";
}

// The key is endpoint, request id and index joined by "|". Without a request id, "task:" and the
// task id take its place, so such a record needs a task id to be told from others on its endpoint.
TEST_F(LedgerFile, KeyNamesTheItem) {
  Record r = item("https://api.velmor.ai", "cli-1", 2, kSubmitted);
  EXPECT_EQ(key(r), "https://api.velmor.ai|cli-1|2");
  r.client_request_id.clear();
  r.task_id = "t9";
  EXPECT_EQ(key(r), "https://api.velmor.ai|task:t9|2");
}

TEST_F(LedgerFile, AppendStampsACopyAndLeavesOutEmptyKeys) {
  Ledger l = make();
  // A record with next to nothing set shows what the writer fills in: version 0 becomes 1, and
  // both times become the clock's. It also shows what is left out, since index 0 and the empty
  // texts are not written, while the empty client_request_id still is.
  Record bare = item("https://e", "", 0, kPolling);
  l.append(bare);
  EXPECT_EQ(bare.record_version, 0) << "the caller's record is not changed";
  EXPECT_TRUE(bare.created_at.empty());

  // Moving the clock by 65 seconds makes the second line's stamp 10:01:05, so the two lines cannot
  // be mistaken for each other by their updated_at.
  now_ = at(65);
  Record full = item("https://e", "cli-0123456789abcdef01234567", 1, kSucceeded);
  // Values already present are kept: version 3 is not lowered to 1, and the given created_at
  // stays. Only updated_at comes from the clock.
  full.record_version = 3;
  full.task_id = "t1";
  full.model_id = "m";
  full.request_type = "image";
  full.prompt = "a <cat> & \"dog\"";
  full.quantity = 2;
  full.user_id = "u";
  full.team_id = "team";
  full.points_estimated = 12;
  // A zero that was set is different from no value, so this one has to appear in the line as
  // "points_consumed":0, where the first record, which leaves it unset, has no such key.
  full.points_consumed = 0;
  full.outputs = {{0, "https://o/0.png", ""}, {1, "https://o/1.png", "/out/1.png"}};
  full.error = "boom";
  full.created_at = "2026-01-01T00:00:00Z";
  l.append(full);

  // Compares the whole file byte for byte, which pins the order of the keys, the escapes for "<",
  // ">" and "&", and the single line feed after each record. An output's index is written even
  // when it is 0, but its empty local_path is left out.
  EXPECT_EQ(content(),
            R"({"record_version":1,"endpoint":"https://e","client_request_id":"","state":"polling",)"
            R"("created_at":"2026-12-15T10:00:00Z","updated_at":"2026-12-15T10:00:00Z"})"
            "\n"
            R"({"record_version":3,"endpoint":"https://e","client_request_id":"cli-0123456789abcdef01234567",)"
            R"("task_id":"t1","state":"succeeded","model_id":"m","request_type":"image",)"
            R"("prompt":"a \u003ccat\u003e \u0026 \"dog\"","quantity":2,"index":1,"user_id":"u","team_id":"team",)"
            R"("points_estimated":12,"points_consumed":0,)"
            R"("outputs":[{"index":0,"url":"https://o/0.png"},{"index":1,"url":"https://o/1.png","local_path":"/out/1.png"}],)"
            R"("error":"boom","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-12-15T10:01:05Z"})"
            "\n");
  // Only the owner may read or write the file or enter its directory. Neither existed before the
  // first append, so both modes are the ledger's doing.
  EXPECT_EQ(testing::file_mode(file_), 0600u);
  EXPECT_EQ(testing::file_mode(file_.parent_path()), 0700u);

  // What was written reads back as it was meant.
  auto items = l.all();
  ASSERT_EQ(items.size(), 2u);
  // append() stamped its own copy, so the caller's record lacks updated_at; with that filled in,
  // it must equal what was read back in every field.
  full.updated_at = "2026-12-15T10:01:05Z";
  EXPECT_EQ(items[0], full) << "the older created_at sorts first";
  EXPECT_EQ(items[1].record_version, 1);
  EXPECT_EQ(items[1].created_at, items[1].updated_at);
}

TEST_F(LedgerFile, TextsSurviveTheRoundTrip) {
  Ledger l = make();
  // The NUL is added as a separate character because a plain string literal turned into a
  // std::string would end there, and the text after it would be lost before the test began.
  const std::vector<std::string> texts = {
      "quote \" backslash \\ slash / tab \t newline \n return \r",
      std::string("controls \x01\x02\x1f and nul ") + '\0' + " end",
      "emoji 😀 🐈‍⬛, accents é ü, CJK 漢字, U+2028 \u2028 U+2029 \u2029",
      "html <b>&amp;</b>",
      "",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    // The index gives each text a key of its own; with one shared key the lines would fold into a
    // single item. The clock stands still, so the creation times are equal and the items come back
    // in the order they were written, which lets items[i] be compared with texts[i].
    Record r = item("e", "c", static_cast<int64_t>(i), kSubmitted);
    r.prompt = texts[i];
    r.outputs = {{0, texts[i], texts[i]}};
    l.append(r);
  }
  auto items = l.all();
  ASSERT_EQ(items.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(items[i].prompt, texts[i]) << i;
    ASSERT_EQ(items[i].outputs.size(), 1u);
    EXPECT_EQ(items[i].outputs[0].url, texts[i]);
  }
}

TEST_F(LedgerFile, TheRunsSecretsNeverReachTheFile) {
  util::Secrets secrets;
  // The token contains quotes, so inside a JSON string it is spelled with backslashes and no
  // longer matches its raw form. Redaction has to cope with that difference.
  secrets.add("tok_\"quoted\"_0123456789");
  Ledger l(file_, [this] { return now_; }, util::Context(), &secrets);
  Record r = item("e", "c", 0, kFailed);
  r.error = "upstream said: invalid token tok_\"quoted\"_0123456789";
  l.append(r);
  // The search is for the token's tail of ten digits, which needs no escaping and would therefore
  // show up however the quotes before it had been written.
  EXPECT_EQ(content().find("0123456789"), std::string::npos) << content();
  ASSERT_EQ(l.all().size(), 1u);
  EXPECT_EQ(l.all()[0].error, "upstream said: invalid token [REDACTED]");
}

TEST_F(LedgerFile, EscapesDecodeAsJsonDefinesThem) {
  struct Case {
    const char* json;  // the prompt's JSON text
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"("\u00e9\u6f22\ud83d\ude00")", "é漢😀"},
      {R"("\uD83D\uDE00")", "😀"},
      {R"("\ud83d")", "\uFFFD"},                  // lone high surrogate
      {R"("\ude00x")", "\uFFFDx"},                // lone low surrogate
      {R"("\ud83d\u0041")", "\uFFFDA"},           // high surrogate, then no low one
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"bad \xff byte\"", "bad \uFFFD byte"},   // not UTF-8
      {"\"cut \xe6\xbc\"", "cut \uFFFD\uFFFD"},
      {R"("\u003c\u0026")", "<&"},
  };
  // The lines are put together by hand, since the ledger's own writer would not produce these
  // spellings. Each case has its own index and no created_at, so the items come back in the order
  // of the table.
  std::string text;
  for (size_t i = 0; i < cases.size(); ++i) {
    text += R"({"endpoint":"e","client_request_id":"c","index":)" + std::to_string(i) +
            R"(,"prompt":)" + cases[i].json + "}\n";
  }
  write(text);
  auto items = make().all();
  ASSERT_EQ(items.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(items[i].prompt, cases[i].want) << cases[i].json;
}

TEST_F(LedgerFile, LinesThatDoNotDecodeAreSkipped) {
  // None of these may become an item, and none may stop the reading. Numbers are taken strictly:
  // "1", 1.0 and 1e0 are not integers here, and 9223372036854775808 is one more than a signed
  // 64-bit integer can hold. A fault inside a key the ledger does not know still spoils the line,
  // so unknown values are checked and not just passed over.
  const std::vector<std::string> bad = {
      R"({"endpoint":"e","client_request_id":"c","index":1,"state":"x")",    // cut short
      R"({"endpoint":"e","client_request_id":"c","index":"1"})",             // wrong types
      R"({"endpoint":"e","client_request_id":"c","index":1.0})",
      R"({"endpoint":"e","client_request_id":"c","index":1e0})",
      R"({"endpoint":"e","client_request_id":"c","index":9223372036854775808})",
      R"({"endpoint":"e","client_request_id":7})",
      R"({"endpoint":"e","client_request_id":"c","outputs":{}})",
      R"({"endpoint":"e","client_request_id":"c","outputs":[{"index":"3","url":"u"}]})",
      R"({"endpoint":"e","client_request_id":"c","outputs":[1]})",
      R"({"endpoint":"e","client_request_id":"c","points_consumed":true})",
      R"({"endpoint":"e","client_request_id":"c","extra":[1,}]})",         // broken unknown values
      R"({"endpoint":"e","client_request_id":"c","extra":"\x"})",
      R"({"endpoint":"e","client_request_id":"c","extra":tru})",
      R"({"endpoint":"e","client_request_id":"c","extra":01})",
      R"({"endpoint":"e","client_request_id":"c",})",                      // trailing comma
      R"({"endpoint":"e","client_request_id":"c"} {})",                    // two values
      R"({"endpoint":"e","client_request_id":"c"}x)",
      "{\"endpoint\":\"e\",\"client_request_id\":\"c\",\"prompt\":\"raw \t tab\"}",
      R"(["endpoint","e"])",
      R"(null)",
      R"("text")",
      R"({"extra":)" + std::string(70, '[') + std::string(70, ']') + "}",  // too deep
  };
  // A good line comes before and after the bad ones, both with the key "e|c|0". One item with the
  // state "last" shows that reading went on to the end; a bad line with index 1, had it been
  // accepted, would have added a second item.
  std::string text = R"({"endpoint":"e","client_request_id":"c","index":0,"state":"first"})"
                     "\n";
  for (const auto& b : bad) text += b + "\n";
  // The final line has blanks around the object and no line feed after it, and counts all the
  // same.
  text += R"(  {"endpoint":"e","client_request_id":"c","index":0,"state":"last"}  )";
  write(text);
  auto items = make().all();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].state, "last");
  EXPECT_TRUE(items[0].outputs.empty());
}

TEST_F(LedgerFile, UnknownKeysNullsAndLineEndsAreAccepted) {
  write(
      R"({"future":{"a":[1,-2.5e3,true,false,null,"s\u00e9"]},"endpoint":"e","client_request_id":"c","index":0,)"
      R"("task_id":null,"points_consumed":null,"outputs":null,"state":"s"})"
      "\r\n"
      R"({ "endpoint" : "e" , "client_request_id" : "c" , "index" : 1 , "st\u0061te" : "escaped key",)"
      R"( "outputs" : [ null , { "index" : 4 , "url" : "u" } ] , "points_consumed" : 0 })"
      "\r\n\n"
      R"({"client_request_id":"c","endpoint":"e","index":2,"state":"keys out of order","quantity":3})");
  auto items = make().all();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].state, "s");
  // Null leaves the optional unset, while the 0 in the second line is a value of its own.
  EXPECT_FALSE(items[0].points_consumed.has_value());
  EXPECT_EQ(items[1].state, "escaped key");
  // A null in the outputs array keeps its place as a default Output instead of being dropped, so
  // the one with index 4 remains the second element.
  EXPECT_EQ(items[1].outputs, (std::vector<Output>{{0, "", ""}, {4, "u", ""}}));
  EXPECT_EQ(items[1].points_consumed, 0);
  EXPECT_EQ(items[2].state, "keys out of order");
  EXPECT_EQ(items[2].quantity, 3);
}

TEST_F(LedgerFile, FoldKeepsTheFirstCreationTimeTaskIdAndFingerprint) {
  // The expected values describe items[0] only; `items` says how many there should be in all. The
  // times are plain texts such as "T1", which is enough because they are carried and compared as
  // text.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    size_t items;
    std::string state, task_id, created_at, updated_at, error;
    size_t outputs;
    std::string fingerprint;
  };
  const std::string head = R"({"endpoint":"e","client_request_id":"c","index":0,)";
  // The last line of an item replaces the earlier ones as a whole, so an error or outputs it does
  // not repeat are gone. The exceptions are the creation time, where the first one given stays,
  // and the task id and fingerprints, which survive a later line that lacks them. In the first
  // case the result is the state of line two with the "t1" and "T1" of line one, and no "e1".
  const std::vector<Case> cases = {
      {"later line wins, carry-overs kept",
       {head + R"("task_id":"t1","state":"submitted","error":"e1","created_at":"T1","updated_at":"T1"})",
        head + R"("state":"succeeded","outputs":[{"index":0,"url":"u"}],"created_at":"T2","updated_at":"T2"})"},
       1,
       "succeeded",
       "t1",
       "T1",
       "T2",
       "",
       1,
       ""},
      {"a later line without outputs clears them",
       {head + R"("state":"succeeded","outputs":[{"index":0,"url":"u"}],"created_at":"T1","updated_at":"T1"})",
        head + R"("task_id":"t2","state":"polling","error":"late","updated_at":"T3"})"},
       1,
       "polling",
       "t2",
       "T1",
       "T3",
       "late",
       0,
       ""},
      {"a first line without created_at takes the later one",
       {head + R"("state":"pending_submit"})", head + R"("state":"failed","created_at":"T5","updated_at":"T5"})"},
       1,
       "failed",
       "",
       "T5",
       "T5",
       "",
       0,
       ""},
      {"two items of one request",
       {head + R"("state":"a"})", R"({"endpoint":"e","client_request_id":"c","index":1,"state":"b"})"},
       2,
       "a",
       "",
       "",
       "",
       "",
       0,
       ""},
      {"same request id on two endpoints",
       {head + R"("state":"a"})", R"({"endpoint":"e2","client_request_id":"c","index":0,"state":"b"})"},
       2,
       "a",
       "",
       "",
       "",
       "",
       0,
       ""},
      {"no request id: keyed by task id",
       {R"({"endpoint":"e","client_request_id":"","task_id":"t","state":"polling","created_at":"T1"})",
        R"({"endpoint":"e","client_request_id":"","task_id":"t","state":"succeeded","created_at":"T2"})"},
       1,
       "succeeded",
       "t",
       "T1",
       "",
       "",
       0,
       ""},
      {"the fingerprints stay with the item",
       {head + R"("state":"pending_submit","fingerprint":"f1","submit_fingerprint":"s1"})", head + R"("state":"submitted","task_id":"t"})",
        head + R"("state":"succeeded"})"},
       1,
       "succeeded",
       "t",
       "",
       "",
       "",
       0,
       "f1"},
      {"no request id, other task ids",
       {R"({"endpoint":"e","task_id":"t","state":"a"})", R"({"endpoint":"e","task_id":"u","state":"b"})"},
       2,
       "a",
       "t",
       "",
       "",
       "",
       0,
       ""},
  };
  // write() replaces the file for each case and make() gives a new Ledger, so nothing folded in
  // one case reaches the next.
  for (const auto& c : cases) {
    std::string text;
    for (const auto& line : c.lines) text += line + "\n";
    write(text);
    auto items = make().all();
    ASSERT_EQ(items.size(), c.items) << c.name;
    const Record& r = items[0];
    EXPECT_EQ(r.state, c.state) << c.name;
    EXPECT_EQ(r.task_id, c.task_id) << c.name;
    EXPECT_EQ(r.created_at, c.created_at) << c.name;
    EXPECT_EQ(r.updated_at, c.updated_at) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.outputs.size(), c.outputs) << c.name;
    EXPECT_EQ(r.fingerprint, c.fingerprint) << c.name;
    // The submit's fingerprint is carried over as the request's is.
    EXPECT_EQ(r.submit_fingerprint.empty(), r.fingerprint != "f1") << c.name;
  }
}

TEST_F(LedgerFile, ItemsComeInCreationOrderAndQueriesAreExact) {
  // An empty `created` leaves the key out altogether, which is how the item "none" gets no
  // creation time.
  auto line = [](const char* endpoint, const char* request, int index, const char* task, const char* state,
                 const char* created) {
    std::string s = std::string(R"({"endpoint":")") + endpoint + R"(","client_request_id":")" + request +
                    R"(","index":)" + std::to_string(index) + R"(,"task_id":")" + task + R"(","state":")" + state +
                    "\"";
    if (*created) s += std::string(R"(,"created_at":")") + created + "\"";
    return s + "}\n";
  };
  // Times sort as text and a missing one sorts before the rest, hence "none" comes first. The two
  // items at 10:00:05 keep the order in which they first appeared. The item of the first line is
  // written again at the end with 09:00:00, but stays at 10:00:09 and so comes last. Endpoints
  // that differ in case or by a trailing slash are different endpoints.
  write(line("https://e", "c1", 0, "t1", "late", "2026-12-15T10:00:09Z") +
        line("https://e", "c1", 1, "t2", "tie-a", "2026-12-15T10:00:05Z") +
        line("https://e", "c2", 0, "t3", "none", "") +
        line("https://e", "c2", 1, "t1", "tie-b", "2026-12-15T10:00:05Z") +
        line("https://e", "c3", 0, "t4", "early", "2026-12-15T10:00:01Z") +
        line("https://E", "c1", 0, "t1", "other case", "2026-12-15T10:00:00Z") +
        line("https://e/", "c1", 0, "t1", "trailing slash", "2026-12-15T10:00:00Z") +
        // A later line of the first item moves nothing: its first time stays.
        line("https://e", "c1", 0, "t1", "late again", "2026-12-15T09:00:00Z"));
  Ledger l = make();
  EXPECT_EQ(states_of(l.all()), (std::vector<std::string>{"none", "other case", "trailing slash", "early",
                                                          "tie-a", "tie-b", "late again"}));
  EXPECT_EQ(states_of(l.for_endpoint("https://e")),
            (std::vector<std::string>{"none", "early", "tie-a", "tie-b", "late again"}));
  EXPECT_TRUE(l.for_endpoint("https://e.").empty());
  EXPECT_TRUE(l.for_endpoint("https://e ").empty());

  // On this endpoint t1 belongs to c1 with index 0, created at 10:00:09, and to c2 with index 1,
  // created at 10:00:05. The later one is the answer, although the other item's only line is
  // further down than the first line of c1.
  auto t1 = l.find_task("https://e", "t1");
  ASSERT_TRUE(t1.has_value());
  EXPECT_EQ(t1->state, "late again") << "t1 is on two items: the one that sorts last";
  EXPECT_EQ(l.find_task("https://E", "t1")->state, "other case");
  EXPECT_FALSE(l.find_task("https://e", "T1").has_value());
  EXPECT_FALSE(l.find_task("https://e", "t").has_value());
  EXPECT_FALSE(l.find_task("https://e/", "t2").has_value());

  // Both indexes of the request come back, ordered by creation time and not by index: 1 was
  // created at 10:00:05, 0 at 10:00:09.
  EXPECT_EQ(states_of(l.find_by_client_request_id("https://e", "c1")),
            (std::vector<std::string>{"tie-a", "late again"}));
  EXPECT_TRUE(l.find_by_client_request_id("https://e", "C1").empty());
  EXPECT_TRUE(l.find_by_client_request_id("https://x", "c1").empty());
}

// Many items whose lines interleave and whose creation times come in any
// order, ties and missing times included: the fold must give each item's
// last line with its first creation time and last task id, ordered as a
// stable sort by creation time of the order of first appearance.
TEST_F(LedgerFile, ALargeFoldAgreesWithAPlainOne) {
  // The fixed seed gives the same sequence of numbers on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (const int count : {1, 700, 5000}) {
    std::vector<Record> lines;
    // The count per item tells the first line of an item from later ones, which decides below
    // whether its task id is known yet.
    std::vector<size_t> next(static_cast<size_t>(count), 0);  // lines written per item
    const std::vector<std::string> times = {"", "T1", "T2", "T3", "T4", "T5"};
    for (int written = 0; written < count * 3;) {
      // Newer items come in as older ones go on.
      const size_t i = rng() % std::min<size_t>(static_cast<size_t>(count), static_cast<size_t>(written / 2 + 1));
      // Three items share a request id and differ by index: item 4 is "c1" with index 1. Every
      // seventh item has no request id and is keyed by its task, so no two items share a key.
      Record r = item("e", i % 7 ? "c" + std::to_string(i / 3) : "", static_cast<int64_t>(i % 3), "s");
      // An item with a request id has no task id on its first line and gets one from the second
      // on. One keyed by its task must carry the id from the start, or its lines would not belong
      // together.
      r.task_id = next[i] || i % 7 == 0 ? "t" + std::to_string(i) : "";
      r.state += std::to_string(written);
      // Later lines draw a time as well, so an item may begin without one and gain it, or be given
      // another that the fold must ignore.
      r.created_at = times[rng() % times.size()];
      r.prompt = std::string(rng() % 40, 'p');
      if (rng() % 5 == 0) r.outputs.push_back({0, "https://s/" + std::to_string(written), ""});
      lines.push_back(r);
      ++next[i];
      ++written;
    }
    std::string text;
    // Encoding the records directly bypasses append(), which would stamp the empty times that this
    // test depends on.
    for (const auto& r : lines) text += encode_line(r) + "\n";
    write(text);

    // The plain fold: a map holds the current record of each key, and a separate list remembers
    // the order in which keys first appeared, which the map's own sorting would lose.
    std::vector<std::string> order;
    std::map<std::string, Record> want;
    for (const auto& r : lines) {
      auto [at, fresh] = want.try_emplace(key(r), r);
      if (fresh) {
        order.push_back(key(r));
        continue;
      }
      // The new line is taken whole, then gets the older creation time if there was one, and the
      // older task id if it has none itself. Fingerprints need no such step because these records
      // have none.
      Record folded = r;
      if (!at->second.created_at.empty()) folded.created_at = at->second.created_at;
      if (folded.task_id.empty()) folded.task_id = at->second.task_id;
      at->second = folded;
    }
    std::vector<Record> expected;
    for (const auto& k : order) expected.push_back(want.at(k));
    // With six possible times for up to 5000 items, ties are the rule. A sort that is not stable
    // could swap tied items and make the comparison fail for a right answer.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Record& a, const Record& b) { return a.created_at < b.created_at; });
    const auto got = make().all();
    ASSERT_EQ(got.size(), expected.size()) << count;
    for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], expected[k]) << count << " items, at " << k;
  }
}

// A JSON string of `text` as some writer may spell it: mostly as the
// ledger's own writer does, else with escapes of any character (either hex
// case, surrogate pairs), "\/", or bare "<", ">", "&", U+2028 and bytes that
// are not UTF-8.
std::string spell(const std::string& text, std::mt19937& rng) {
  const unsigned mode = rng() % 4;
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = util::utf8_decode(text, i, cp);
    if (n == 0) {
      out += mode == 3 ? text.substr(i, 1) : std::string("\\ufffd");
      ++i;
      continue;
    }
    const std::string one = text.substr(i, n);
    i += n;
    char hex[16];
    if (mode == 2 && rng() % 3 == 0) {
      const char* form = rng() % 2 ? "\\u%04x" : "\\u%04X";
      // Characters above U+FFFF need two escapes. The high half is written here and cp becomes the
      // low half, which the common code below writes. For U+1F408, 0xF408 is left after
      // subtracting 0x10000, giving D83D and DC08.
      if (cp > 0xFFFF) {
        std::snprintf(hex, sizeof hex, form, 0xD800 + ((cp - 0x10000) >> 10));
        out += hex;
        cp = 0xDC00 + ((cp - 0x10000) & 0x3FF);
      }
      std::snprintf(hex, sizeof hex, form, static_cast<unsigned>(cp));
      out += hex;
    } else if (mode == 2 && cp == '/') {
      out += "\\/";
    } else if (mode == 3 && (cp == '<' || cp == '>' || cp == '&' || cp == 0x2028)) {
      out += one;
    } else {
      // Borrows the escaping of the JSON writer and strips the two quotes it puts around the
      // character, since the whole string gets its own.
      const std::string quoted = util::to_json(util::Value(one), false);
      out += quoted.substr(1, quoted.size() - 2);
    }
  }
  return out + "\"";
}

// The lookups read only the lines a byte search finds; they must answer as
// a search of the whole fold does, whatever the ids hold and however the
// lines spell them.
TEST_F(LedgerFile, LookupsAgreeWithTheWholeFold) {
  // The ids are chosen to be mistaken for each other: some are the beginning of others, some need
  // escapes, and some request ids look like the key of a task. "t\xFF" and "t" with U+FFFD even
  // read back as the same id.
  const std::vector<std::string> requests = {"", "c1", "c10", "c1\"", "task:t1", "task:", "c<1", "c/1",
                                             "c\xC3\xA9", "task:t\"1"};
  const std::vector<std::string> tasks = {"",      "t1",   "t10",   "t",         "t1\\",
                                          "t\"1",  "t<1",  "t&",    "t/1",       "t\xC3\xA9",
                                          "t\xE2\x80\xA8", "t\x01", "t\xFF", "t\xF0\x9F\x90\x88", "t\xEF\xBF\xBD"};
  const std::vector<std::string> fingerprints = {"f1", "f10", "f", "c1", "t1"};
  std::mt19937 rng(7);
  auto pick = [&](const std::vector<std::string>& options) { return options[rng() % options.size()]; };
  for (int round = 0; round < 150; ++round) {
    std::string text;
    const int lines = round == 0 ? 4000 : 60;  // one ledger of many blocks
    for (int i = 0; i < lines; ++i) {
      std::vector<std::string> members;
      members.push_back("\"endpoint\":" + (rng() % 3 ? spell(pick({"e", "e", "f"}), rng) : "\"\\u0065\""));
      members.push_back("\"client_request_id\":" + spell(pick(requests), rng));
      const std::string task = pick(tasks);
      if (!task.empty() || rng() % 2) {
        const std::string name = rng() % 8 ? "\"task_id\"" : "\"task\\u005fid\"";
        // Now and then a decoy first: the last of a repeated key counts.
        if (rng() % 8 == 0) members.push_back(name + ":" + spell(pick(tasks), rng));
        members.push_back(name + ":" + (rng() % 10 ? spell(task, rng) : "null"));
      }
      members.push_back("\"index\":" + std::to_string(rng() % 2));
      // Later lines of an item may lack it: the fold keeps the last one given.
      if (rng() % 3 == 0) members.push_back("\"fingerprint\":" + spell(pick(fingerprints), rng));
      members.push_back("\"state\":\"s" + std::to_string(i) + "\"");
      const std::string created = pick({"", "T1", "T2", "T3"});
      if (!created.empty()) members.push_back("\"created_at\":\"" + created + "\"");
      // Texts that hold an id's form, as a key or inside a nested value.
      if (rng() % 4 == 0) members.push_back(spell(pick(tasks), rng) + ":{\"task_id\":" + spell(pick(tasks), rng) + "}");
      if (rng() % 4 == 0) members.push_back("\"prompt\":" + spell("say \"" + pick(tasks) + "\" /" + pick(requests), rng));
      // The endpoint stays in front, while the other members come in any order.
      std::shuffle(members.begin() + 1, members.end(), rng);
      std::string line = "{" + util::join(members, ",") + "}";
      switch (rng() % 12) {
        // The cut is shorter than the line by at least the closing brace, so what is left cannot
        // decode, though it may still contain an id that a byte search finds.
        case 0: line = line.substr(0, rng() % line.size()); break;  // broken
        case 1: line = "  " + line + " \r"; break;
        case 2: line += "\n"; break;  // and a blank line
        default: break;
      }
      text += line + "\n";
    }
    write(text);
    Ledger l = make();
    for (const std::string endpoint : {"e", "f"}) {
      // The items of the endpoint are the reference: the lookups below are checked against a
      // simple walk over them.
      const auto items = l.for_endpoint(endpoint);
      std::vector<std::string> ids = tasks;
      ids.insert(ids.end(), requests.begin(), requests.end());
      // Near misses: another case, a trailing blank, the beginning of a real id, and texts such as
      // "T1" and "s1" that do occur in the file, but as a time or a state.
      ids.insert(ids.end(), {"T1", "t1 ", "task:t", "c", "s1"});
      ids.insert(ids.end(), fingerprints.begin(), fingerprints.end());
      for (const std::string& id : ids) {
        std::optional<Record> task;
        std::vector<Record> request, same;
        for (const auto& r : items) {
          // Each match overwrites the one before, so the item that sorts last remains, as
          // find_task() promises. The other two lookups collect their matches in order.
          if (r.task_id == id) task = r;
          if (r.client_request_id == id) request.push_back(r);
          if (r.fingerprint == id) same.push_back(r);
        }
        // An empty fingerprint is left out of the comparison, as the walk above would match it to
        // each item that has none.
        if (!id.empty()) {
          EXPECT_EQ(l.find_by_fingerprint(endpoint, id), same) << "fingerprint " << util::quote(id) << " in\n" << text;
        }
        EXPECT_EQ(l.find_task(endpoint, id), task) << "task " << util::quote(id) << " in\n" << text;
        EXPECT_EQ(l.find_by_client_request_id(endpoint, id), request) << "request " << util::quote(id) << " in\n"
                                                                      << text;
        // The messages carry the whole ledger text, so the test ends at the first id that
        // disagrees instead of printing it again for the rest.
        if (HasFailure()) return;
      }
    }
  }
}

// A long-lived process folds in what each query finds appended; its answers
// must be those of a fresh read of the file up to its last line end.
TEST_F(LedgerFile, ALiveFoldReadsOnlyWhatIsNewAndAnswersAsAFreshRead) {
  std::mt19937 rng(5);
  // Holds what has been folded so far between the queries of `kept`, which gets only a pointer to
  // it; it is declared first so that it outlives that ledger. `plain` has none and serves as the
  // fresh read to compare with.
  LiveFold live;
  const Ledger kept(file_, [this] { return now_; }, util::Context(), nullptr, &live);
  const fs::path plain_file = tmp_.path() / "plain" / "tasks.jsonl";
  const Ledger plain(plain_file, [this] { return now_; }, util::Context());
  auto random_line = [&](int i) {
    std::vector<std::string> members = {
        "\"endpoint\":\"" + std::string(rng() % 4 ? "e" : "f") + "\"",
        "\"client_request_id\":\"" + (rng() % 5 ? "c" + std::to_string(rng() % 6) : "") + "\"",
        "\"index\":" + std::to_string(rng() % 2), "\"state\":\"s" + std::to_string(i) + "\""};
    if (rng() % 2) members.push_back("\"task_id\":\"t" + std::to_string(rng() % 6) + "\"");
    if (rng() % 3 == 0) members.push_back("\"fingerprint\":\"f" + std::to_string(rng() % 3) + "\"");
    if (rng() % 4) members.push_back("\"created_at\":\"T" + std::to_string(rng() % 4) + "\"");
    std::string line = "{" + util::join(members, ",") + "}\n";
    // Half a line has lost its closing brace but still gets a line feed, so it is a whole line
    // that does not decode, not one still being written.
    if (rng() % 15 == 0) line = line.substr(0, line.size() / 2) + "\n";  // does not decode
    if (rng() % 15 == 0) line += "\n";
    return line;
  };
  auto agree = [&](const std::string& text) {
    // `plain` is given the text up to its last line feed only, because `kept` must not yet count a
    // line that has no end. Without any line feed rfind() gives npos, and npos + 1 wraps to 0,
    // which leaves an empty file.
    testing::write_file(plain_file, text.substr(0, text.rfind('\n') + 1));
    EXPECT_EQ(kept.all(), plain.all());
    // No line has the endpoint "g", and "t", "c" and "f" without a digit are not ids in the file,
    // so absent answers are compared too.
    for (const std::string endpoint : {"e", "f", "g"}) {
      EXPECT_EQ(kept.for_endpoint(endpoint), plain.for_endpoint(endpoint));
      for (const std::string n : {"0", "1", "2", "5", ""}) {
        EXPECT_EQ(kept.find_task(endpoint, "t" + n), plain.find_task(endpoint, "t" + n));
        EXPECT_EQ(kept.find_by_client_request_id(endpoint, "c" + n),
                  plain.find_by_client_request_id(endpoint, "c" + n));
        EXPECT_EQ(kept.find_by_fingerprint(endpoint, "f" + n), plain.find_by_fingerprint(endpoint, "f" + n));
      }
      EXPECT_EQ(kept.find_by_client_request_id(endpoint, ""), plain.find_by_client_request_id(endpoint, ""));
    }
  };

  // The first query comes before the file exists; the fold must start from that and still pick the
  // file up later.
  EXPECT_TRUE(kept.all().empty());  // no file yet
  // The stream below writes to the file without going through the ledger and does not create
  // directories.
  fs::create_directories(file_.parent_path());
  std::string text;
  for (int round = 0; round < 40; ++round) {
    std::string more;
    for (int i = 0, n = static_cast<int>(rng() % 30); i < n; ++i) more += random_line(round * 100 + i);
    // Now and then the writer is caught in the middle of a line.
    const std::string pending = text.substr(text.rfind('\n') + 1);
    more = pending + more + (rng() % 3 == 0 ? "{\"endpoint\":\"e\",\"state\":\"x" : "");
    text.resize(text.size() - pending.size());
    text += more;
    std::ofstream(file_, std::ios::app | std::ios::binary) << more.substr(pending.size());
    agree(text);
    if (round % 10 == 9) {
      Record r = item("e", "c" + std::to_string(round % 6), 0, "w" + std::to_string(round));
      // append() needs to begin on a new line for the mirror to hold, so the open string and
      // object are closed first.
      if (text.back() != '\n') {
        // A line the writer finishes.
        std::ofstream(file_, std::ios::app | std::ios::binary) << "\"}\n";
        text += "\"}\n";
      }
      kept.append(r);
      // The appended line carries stamps the test did not write itself, so the mirror is read back
      // from the file.
      text = testing::read_file(file_);
      agree(text);
    }
    if (HasFailure()) return;
    // Each byte of a whole line is read once, the line being written not yet.
    EXPECT_EQ(live.bytes_read(), text.rfind('\n') + 1);
  }

  // A file put in the ledger's place is read afresh.
  const uint64_t before = live.bytes_read();
  const std::string fresh = random_line(1) + random_line(2);
  // The replacement is written under another name and renamed over the old one, so the path leads
  // to a different file from one moment to the next. Its whole size must be read again, and
  // nothing folded from the old file may show up in the answers.
  testing::write_file(tmp_.path() / "new.jsonl", fresh);
  fs::rename(tmp_.path() / "new.jsonl", file_);
  agree(fresh);
  EXPECT_EQ(live.bytes_read(), before + fresh.size());
  // With the file gone, the kept fold has to be dropped as well.
  fs::remove(file_);
  EXPECT_TRUE(kept.all().empty());
}

TEST_F(LedgerFile, ARequestIdLikeATaskKeyFoldsWithThatTask) {
  // Both lines have the key "e|task:t|0": one item, whose request id is the
  // last line's.
  write(R"({"endpoint":"e","client_request_id":"","task_id":"t","state":"a"})"
        "\n"
        R"({"endpoint":"e","client_request_id":"task:t","state":"b"})"
        "\n"
        R"({"endpoint":"e","client_request_id":"cli-1","state":"c"})"
        "\n");
  Ledger l = make();
  // The first line does not hold this request id, yet it belongs to the item: the task id "t" in
  // the result comes from there alone. A lookup that read only lines with the searched id would
  // miss it.
  auto items = l.find_by_client_request_id("e", "task:t");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].state, "b");
  EXPECT_EQ(items[0].task_id, "t");
  // The first line's empty request id was replaced by the second line's, so no item without one is
  // left.
  EXPECT_TRUE(l.find_by_client_request_id("e", "").empty());
  EXPECT_EQ(states_of(l.find_by_client_request_id("e", "cli-1")), std::vector<std::string>{"c"});
}

TEST_F(LedgerFile, ALineMustFitInFourMebibytesWithItsLineEnd) {
  // A valid line of exactly `size` bytes.
  auto line_of = [](size_t size) {
    std::string head = R"({"endpoint":"e","client_request_id":"c","state":"big","prompt":")";
    std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  const std::string small = R"({"endpoint":"e","client_request_id":"c","index":1,"state":"small"})";
  struct Case {
    const char* name;
    std::string text;
    bool fits;
  };
  // The limit is 4194304 bytes and includes the line end, be it one byte or two: 4194303 bytes and
  // a line feed fit, 4194304 and a line feed do not. A last line without a line end must also stay
  // one byte short.
  const size_t max = 4u << 20;
  const std::vector<Case> cases = {
      {"line and line feed fill the buffer", small + "\n" + line_of(max - 1) + "\n" + small, true},
      {"one byte more", small + "\n" + line_of(max) + "\n" + small, false},
      {"line and CR LF fill the buffer", line_of(max - 2) + "\r\n", true},
      {"one byte more before CR LF", line_of(max - 1) + "\r\n", false},
      {"last line without line end, one byte short", small + "\n" + line_of(max - 1), true},
      {"last line without line end, the whole buffer", small + "\n" + line_of(max), false},
      {"blank line too long", std::string(max, ' ') + "\n" + small, false},
  };
  Ledger l = make();
  for (const auto& c : cases) {
    write(c.text);
    // The big line has index 0 and the small one index 1, so they are separate items without
    // times, in order of first appearance. The small line comes first where there is one, which
    // leaves "big" at the back.
    if (c.fits) {
      auto items = l.all();
      ASSERT_FALSE(items.empty()) << c.name;
      EXPECT_EQ(items.back().state, "big") << c.name;
    } else {
      // Unlike a line that does not decode, one that is too long is not skipped: the query fails
      // and names the file. That holds for a blank line as well, and for a lookup whose task is
      // not in the ledger.
      std::string err = error_of([&] { l.all(); });
      EXPECT_NE(err.find("longer than 4194304 bytes"), std::string::npos) << c.name << ": " << err;
      EXPECT_NE(err.find(file_.string()), std::string::npos) << err;
      EXPECT_NE(error_of([&] { l.find_task("e", "t"); }), "no error") << c.name;
    }
  }
}

TEST_F(LedgerFile, RefusesWhatIsNotARegularFile) {
  for (const auto& h : testing::hostile_files()) {
    if (std::string(h.reason) == "larger than") continue;  // the ledger has no size limit
    // The previous round may have left something other than a file at this path, so it is cleared
    // with remove_all() before the next one is made.
    fs::remove_all(file_);
    fs::create_directories(file_.parent_path());
    h.make(file_);
    std::string err = error_of([&] { make().all(); });
    EXPECT_NE(err.find(h.reason), std::string::npos) << h.name << ": " << err;
    // Writing is refused as well as reading; error_of() gives "no error" when nothing was thrown.
    EXPECT_NE(error_of([&] { make().append(item("e", "c", 0, kPolling)); }), "no error") << h.name;
  }
}

// A line whose loss must not end the run: a write failure comes back as its
// text, the same append() throws; the end of the run, also as the cause of
// another error, is never taken for one and propagates.
TEST_F(LedgerFile, TryAppendReportsAWriteFailureButNeverSwallowsTheEndOfTheRun) {
  const Record r = item("https://e", "cli-1", 0, kPolling);
  EXPECT_EQ(make().try_append(r), std::nullopt);
  EXPECT_EQ(make().all().size(), 1u);

  fs::remove(file_);
  fs::create_directory(file_);  // unwritable as a file
  const std::string thrown = error_of([&] { make().append(r); });
  ASSERT_NE(thrown, "no error");
  // Both calls meet the same directory, so the returned text can be compared with the thrown one
  // word for word.
  EXPECT_EQ(make().try_append(r), thrown);

  fs::remove(file_);
  // The run ends while the line is being made (the stamp is read first).
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  // The third case hides the interrupt as the cause of an ordinary error, so looking at the outer
  // type alone would take it for a write failure.
  const std::vector<Case> cases = {
      {"interrupt", [] { throw util::Cancelled(); }},
      {"deadline", [] { throw util::DeadlineExceeded(); }},
      {"interrupt as a cause", [] { throw util::Error("stamping failed", std::make_shared<util::Cancelled>()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is the way in: append needs a stamp, so what it throws surfaces in the middle of
    // writing the line.
    const Ledger ending(
        file_,
        [&c]() -> util::WallTime {
          c.end();
          return {};
        },
        util::Context());
    try {
      (void)ending.try_append(r);
      ADD_FAILURE() << "the end of the run was swallowed";
    } catch (const util::Error& e) {
      EXPECT_TRUE(util::find_in_chain<util::Cancelled>(e) || util::find_in_chain<util::DeadlineExceeded>(e))
          << e.what();
    }
  }
  // Any other failure of the stamp is a failure to write, as text.
  const Ledger broken(file_, []() -> util::WallTime { throw util::Error("no clock"); }, util::Context());
  EXPECT_EQ(broken.try_append(r), "no clock");
  EXPECT_FALSE(fs::exists(file_));
}

// Waiting for the file's lock watches the run's context, or the one the
// caller names for that one line: an outcome is still recorded after the
// run was told to stop.
TEST_F(LedgerFile, AWaitForTheLockWatchesTheContextItIsGiven) {
  auto stopped = std::make_shared<util::CancelSource>();
  stopped->cancel();
  const util::Context cancelled(stopped);
  // Half a minute passes at each look at this clock: the deadline is past at the first.
  const util::Context past = util::Context()
                                 .with_clock(testing::ticking_clock(std::chrono::seconds(30)), testing::no_jitter())
                                 .with_timeout(std::chrono::seconds(1));
  const Record r = item("https://e", "cli-1", 0, kSubmitted);
  struct Case {
    const char* name;
    util::Context run;
    std::optional<util::Context> for_the_line;
    bool cancel;  // else the deadline
  };
  // Where both contexts are given, they would fail in different ways, so the type of the exception
  // shows which one was watched.
  const std::vector<Case> cases = {
      {"the run's, cancelled", cancelled, std::nullopt, true},
      {"the run's, past its deadline", past, std::nullopt, false},
      {"the line's, cancelled, though the run's is past its deadline", past, cancelled, true},
      {"the line's, past its deadline, though the run was cancelled", cancelled, past, false},
  };
  {
    // Holding the lock for the length of this block forces each attempt to wait and so to look at
    // its context. The closing brace releases it, which the append after the block relies on.
    util::LockedFile held(file_, util::Context());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const Ledger l(file_, [this] { return now_; }, c.run);
      auto attempt = [&] { return c.for_the_line ? l.try_append(r, *c.for_the_line) : l.try_append(r); };
      if (c.cancel) {
        EXPECT_THROW((void)attempt(), util::Cancelled);
      } else {
        EXPECT_THROW((void)attempt(), util::DeadlineExceeded);
      }
    }
  }
  EXPECT_FALSE(fs::exists(file_));
  // A free lock is taken whatever the state of the run.
  EXPECT_EQ(Ledger(file_, [this] { return now_; }, cancelled).try_append(r, cancelled), std::nullopt);
  // One line in the ledger: the attempts made while the lock was held left nothing behind.
  EXPECT_EQ(make().all().size(), 1u);
}

TEST_F(LedgerFile, ConcurrentAppendsLoseNoLine) {
  constexpr int kProcs = 32, kEach = 500;
  int failed = testing::run_in_processes(kProcs, [&](int p) {
    // Each process makes its own Ledger, so the processes have only the file and its lock in
    // common.
    Ledger l = make();
    // One request id per process and one index per line give 32 * 500 = 16000 different keys.
    // Nothing folds together, so the number of items must equal the number of lines.
    Record r = item("https://e", "cli-" + std::to_string(p), 0, kSubmitted);
    r.prompt = std::string(200, static_cast<char>('a' + p % 26));
    for (int i = 0; i < kEach; ++i) {
      r.index = i;
      l.append(r);
    }
  });
  ASSERT_EQ(failed, 0);
  std::istringstream in(content());
  size_t lines = 0;
  // Reads the raw lines first, because the ledger would silently skip a torn one. Parsing with
  // exceptions off gives a discarded value instead, which names the line at fault.
  for (std::string text; std::getline(in, text); ++lines) {
    auto j = util::Value::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "line " << lines << ": " << text.substr(0, 80);
  }
  EXPECT_EQ(lines, size_t{kProcs * kEach});
  auto items = make().all();
  ASSERT_EQ(items.size(), size_t{kProcs * kEach});
  std::set<std::string> keys;
  for (const auto& r : items) {
    EXPECT_EQ(r.prompt.size(), 200u);
    keys.insert(key(r));
  }
  EXPECT_EQ(keys.size(), size_t{kProcs * kEach});
}

}  // namespace
}  // namespace velmor::ledger
