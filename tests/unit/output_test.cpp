/*
 * Pins the exact text that results, errors and progress produce, and how input and run contexts
 * behave at their edges. The output tests act through an Output on in-memory writers standing in
 * for stdout and stderr, then compare the text, so wording, member order and choice of stream are
 * all part of the contract. A result is rendered either as human lines or as one JSON document,
 * and an error may carry a result along. The input tests read from strings and real descriptors,
 * with a second thread where a read or write would block. The context tests run on hand-driven
 * clocks, so hour-long sleeps and deadlines take no real time.
 */
#include "output/output.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "output/error.hpp"
#include "output/read.hpp"
#include "output/safe_text.hpp"
#include "support/clock.hpp"
#include "support/terminal.hpp"
#include "util/context.hpp"

using namespace velmor;
using namespace velmor::output;
using velmor::errors::CLIError;

namespace {

// The tests read the text back from these writers after acting on the Output, so a Channel has to
// outlive the Output that make() returns.
struct Channel {
  StringWriter out, err;
  Output make(bool json, bool quiet = false) { return Output(out, err, json, quiet); }
};

template <class E>
std::exception_ptr ptr_of(const E& e) {
  // The copy is made from the static type E and at this moment: a CLIError has to be complete
  // before it is passed in, since later with_ calls on it don't reach the copy.
  return std::make_exception_ptr(e);
}

}  // namespace

// The id "a" is set both as task_id and in task_ids but prints once, so the list stands in for the
// single id when it is filled. Human lines close the text.
TEST(ResultHuman, RendersLinesInOrder) {
  Result r = new_result("succeeded");
  r.task_id = "a";
  r.task_ids = {"a", "b"};
  r.model_id = "m";
  // A local path gets its own line, indented by 11 spaces, the width of "output[0]: ", so it lines
  // up under the URL. An output without a path, like the second, takes one line only.
  r.outputs = {{.index = 0, .task_id = "a", .item_index = 0, .url = "https://x/0.png", .text = "", .local_path = "/tmp/out/0.png", .saved = {}, .next_step = ""},
               {.index = 1, .task_id = "b", .item_index = 1, .url = "https://x/1.png", .text = "", .local_path = "", .saved = {}, .next_step = ""}};
  // The positions are points estimated, points consumed, balance before and balance remaining. A
  // nullopt means the figure is unknown, and its line is left out.
  r.usage = ResultUsage{10, std::nullopt, std::nullopt, std::nullopt};
  r.human_lines = {"extra"};
  EXPECT_EQ(render_human(r),
            "status: succeeded\ntask_id: a\ntask_id: b\nmodel: m\n"
            "output[0]: https://x/0.png\n           /tmp/out/0.png\noutput[1]: https://x/1.png\n"
            "points estimated: 10\nextra\n");
}

// What was really consumed outranks the estimate, and the remaining balance outranks the earlier
// one: {5, 4, 100, 96} shows 4 and 96 only. Zero differs by field: a consumed 0 is a fact and is
// printed, while an estimate of 0 prints nothing.
TEST(ResultHuman, UsageLines) {
  struct Case {
    ResultUsage usage;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{0, 0, std::nullopt, std::nullopt}, "points consumed: 0\n"},
      {{0, std::nullopt, std::nullopt, std::nullopt}, ""},
      {{5, std::nullopt, 100, std::nullopt}, "points estimated: 5\nbalance before this run: 100\n"},
      {{5, 4, 100, 96}, "points consumed: 4\nbalance: 96\n"},
  };
  for (const auto& c : cases) {
    Result r = new_result("succeeded");
    r.usage = c.usage;
    EXPECT_EQ(render_human(r), "status: succeeded\n" + c.want);
  }
}

// The estimate of 0 vanishes from the usage while the consumed 0 stays, matching the human form.
// Empty strings and lists leave no key behind, but the zero index and item_index are still
// written.
TEST(ResultJson, OmitsEmptyMembersAndKeepsOrder) {
  Result r = new_result("succeeded");
  r.task_ids = {"t1"};
  r.outputs = {{.index = 0, .task_id = "t1", .item_index = 0, .url = "u", .text = "", .local_path = "", .saved = {}, .next_step = ""}};
  r.usage = ResultUsage{0, 0, std::nullopt, 7};
  // The members are given as to, from and come out as from, to: keys inside an override are
  // sorted, unlike the document's own members, which keep a fixed order.
  r.overrides["ratio"] = util::Value{{"to", "1:1"}, {"from", "16:9"}};
  // The inner call builds the document and the outer one turns it into text, here on a single
  // line. Comparing text rather than parsed values is what makes the test sensitive to member
  // order.
  EXPECT_EQ(util::to_json(to_json(r), false),
            R"({"schema_version":"velmor.cli.v1","status":"succeeded","task_ids":["t1"],)"
            R"("outputs":[{"index":0,"task_id":"t1","item_index":0,"url":"u"}],)"
            R"("usage":{"points_consumed":0,"balance_remaining":7},)"
            R"("overrides":{"ratio":{"from":"16:9","to":"1:1"}}})");
}

TEST(ResultJson, EveryMemberInItsPlace) {
  Result r = new_result("failed");
  r.task_id = "t1";
  r.task_ids = {"t1", "t2"};
  r.model_id = "m";
  r.request_type = "image";
  r.outputs = {{.index = 0, .task_id = "t1", .item_index = 0, .url = "u0", .text = "", .local_path = "/tmp/a", .saved = {}, .next_step = ""},
               {.index = 1, .task_id = "t2", .item_index = 1, .url = "u1", .text = "", .local_path = "", .saved = {}, .next_step = ""}};
  r.usage = ResultUsage{5, std::nullopt, 10, std::nullopt};
  // Inserted as b, a but expected as a, b. The null override is also expected in the text, so a
  // null value is not treated as an empty member.
  r.overrides["b"] = util::Value(1.5);
  r.overrides["a"] = util::Value(nullptr);
  r.elapsed_ms = 42;
  r.notes = {"n"};
  // The positions are code, HTTP status, server code, message and next step. The two zeros stand
  // for "none" and produce no http_status or server_code.
  r.error = ResultError{"timeout", 0, 0, "took too long", "run it again"};
  // These lines belong to the human form alone; the expected JSON has no trace of them.
  r.human_lines = {"not in the document"};
  EXPECT_EQ(util::to_json(to_json(r), false),
            R"({"schema_version":"velmor.cli.v1","status":"failed","task_id":"t1","task_ids":["t1","t2"],)"
            R"("model_id":"m","request_type":"image",)"
            R"("outputs":[{"index":0,"task_id":"t1","item_index":0,"url":"u0","local_path":"/tmp/a"},)"
            R"({"index":1,"task_id":"t2","item_index":1,"url":"u1"}],"usage":{"points_estimated":5,"balance_before":10},)"
            R"("overrides":{"a":null,"b":1.5},"elapsed_ms":42,"notes":["n"],)"
            R"("error":{"cli_code":"timeout","message":"took too long","next_step":"run it again"}})");

  // A usage or an error holding only zeros is still there.
  Result bare = new_result("succeeded");
  bare.usage = ResultUsage{};
  // The code and message are written even when empty, so a reader can rely on both keys, whereas
  // an empty next_step is dropped.
  bare.error = ResultError{"", 503, 7, "", ""};
  EXPECT_EQ(util::to_json(to_json(bare), false),
            R"({"schema_version":"velmor.cli.v1","status":"succeeded","usage":{},)"
            R"("error":{"cli_code":"","http_status":503,"server_code":7,"message":""}})");
}

// Quiet mode silences progress only. Warnings still reach stderr, and neither kind ever touches
// stdout, which is left for results.
TEST(OutputChannel, QuietDropsProgressButNotWarnings) {
  Channel ch;
  Output o = ch.make(false, true);
  o.progress("working");
  o.warn("careful");
  EXPECT_EQ(ch.err.text(), "warning: careful\n");
  EXPECT_EQ(ch.out.text(), "");
}

// In JSON mode the failure goes to stdout as a document indented by two spaces, and stderr stays
// empty, so a consumer has just one stream to parse.
TEST(OutputChannel, ErrorDocumentInJsonOmitsEmptyFields) {
  Channel ch;
  Output o = ch.make(true);
  o.emit_error(ptr_of(CLIError("not_found", "no such model")));
  EXPECT_EQ(ch.out.text(),
            "{\n  \"schema_version\": \"velmor.cli.v1\",\n  \"status\": \"failed\",\n  \"error\": {\n"
            "    \"cli_code\": \"not_found\",\n    \"message\": \"no such model\"\n  }\n}\n");
  EXPECT_EQ(ch.err.text(), "");
}

TEST(OutputChannel, AnErrorsFactsAreKeysOfItsDocument) {
  Result r = new_result("submitted");
  r.task_id = "t1";
  CLIError e("dispatch_unknown", "unknown", "resolve it");
  // with_member adds a key at the top level of the document, with_error_member one inside its
  // "error" object, where it lands between the message and the next step.
  e.with_member("client_request_id", "cli-1").with_error_member("points_at_risk", 12);
  e.with_member("client_request_id", "cli-2");  // replaces; the request's id follows the status
  // Only client_request_id has the place right after the status. This key comes after the members
  // of the attached result and before the error.
  e.with_member("earlier_client_request_id", "cli-0");
  // The result says "submitted", yet the document says "failed": an emitted error overrides the
  // status of the result it carries.
  attach_result(e, r);
  Channel ch;
  ch.make(true).emit_error(ptr_of(e));
  // Parsing and writing again on one line removes the indentation but keeps the member order, so
  // the expected text can stay compact.
  EXPECT_EQ(util::to_json(util::Json::parse(ch.out.text()), false),
            R"({"schema_version":"velmor.cli.v1","status":"failed","client_request_id":"cli-2","task_id":"t1",)"
            R"("earlier_client_request_id":"cli-0","error":{"cli_code":"dispatch_unknown","message":"unknown","points_at_risk":12,"next_step":"resolve it"}})");

  // Without a next step the facts close the error.
  Channel bare;
  bare.make(true).emit_error(ptr_of(CLIError("x", "m").with_error_member("a", 1)));
  EXPECT_EQ(util::to_json(util::Json::parse(bare.out.text()), false),
            R"({"schema_version":"velmor.cli.v1","status":"failed","error":{"cli_code":"x","message":"m","a":1}})");
}

// The HTTP status 504 and server code 50001 are set but not shown to a person; only message, task
// id and next step are. With no result attached, stdout stays empty.
TEST(OutputChannel, ErrorInHumanFormGoesToStderr) {
  Channel ch;
  Output o = ch.make(false);
  CLIError e("timeout", "still running", "run `velmor task get t1`");
  e.with_task_id("t1").with_http(504, 50001);
  o.emit_error(ptr_of(e));
  EXPECT_EQ(ch.out.text(), "");
  EXPECT_EQ(ch.err.text(), "error: still running\ntask_id: t1\nnext step: run `velmor task get t1`\n");
}

TEST(OutputChannel, AnErrorThatCarriesTheResultIsOneDocument) {
  Result r = new_result("succeeded");
  r.task_id = "t1";
  r.task_ids = {"t1", "t2"};
  // The empty task_id drops that key from each output, while an item_index of 0 is still written.
  r.outputs = {{.index = 0, .task_id = "", .item_index = 0, .url = "https://x/0.png", .text = "", .local_path = "/out/t1-0.png", .saved = {}, .next_step = ""},
               {.index = 1, .task_id = "", .item_index = 0, .url = "https://x/1.png", .text = "", .local_path = "", .saved = {}, .next_step = ""}};
  CLIError e("timeout", "interrupted while saving artifacts", "save the rest with `velmor task get t2`");
  // The two task ids differ on purpose. The JSON document keeps the result's "t1", and "t2", the
  // task the error is about, shows up only in the human error text.
  attach_result(e.with_task_id("t2"), r);

  Channel json;
  json.make(true).emit_error(ptr_of(e));
  const util::Json doc = util::Json::parse(json.out.text());  // exactly one JSON value
  EXPECT_EQ(util::to_json(doc, false),
            R"({"schema_version":"velmor.cli.v1","status":"failed","task_id":"t1","task_ids":["t1","t2"],)"
            R"("outputs":[{"index":0,"item_index":0,"url":"https://x/0.png","local_path":"/out/t1-0.png"},)"
            R"({"index":1,"item_index":0,"url":"https://x/1.png"}],"error":{"cli_code":"timeout",)"
            R"("message":"interrupted while saving artifacts","next_step":"save the rest with `velmor task get t2`"}})");
  EXPECT_EQ(json.err.text(), "");

  // A person reads the result where results go and the error where errors go.
  Channel human;
  // The same error now splits over two streams, and the result's "succeeded" is again replaced by
  // "failed".
  human.make(false).emit_error(ptr_of(e));
  EXPECT_EQ(human.out.text(),
            "status: failed\ntask_id: t1\ntask_id: t2\noutput[0]: https://x/0.png\n           /out/t1-0.png\n"
            "output[1]: https://x/1.png\n");
  EXPECT_EQ(human.err.text(),
            "error: interrupted while saving artifacts\ntask_id: t2\nnext step: save the rest with `velmor task get t2`\n");
}

// An error must not be lost because stdout is broken, so emit_error turns to the human form on
// stderr. A plain emit_json has no such fallback and lets the write failure reach its caller.
TEST(OutputChannel, FailedJsonWriteFallsBackToHumanForm) {
  Channel ch;
  ch.out.set_fail(true);
  Output o = ch.make(true);
  // A util::Error, which is not given a code here, is accepted as well; its message alone makes up
  // the line.
  o.emit_error(ptr_of(util::Error("disk full")));
  EXPECT_EQ(ch.err.text(), "error: disk full\n");
  EXPECT_THROW(o.emit_json(util::Json::object()), util::Error);
}

// A batch's workers report through one Output: every line arrives whole,
// and the bar they share on a terminal stays one line.
TEST(OutputChannel, ThreadsSharingItKeepEveryLineWhole) {
  velmor::testing::Terminal tty;
  ASSERT_TRUE(tty.ok());
  {
    // The inner scope ends the Output and its writer before the terminal's text is collected
    // below.
    FdWriter err(tty.slave());
    StringWriter out;
    std::atomic<int64_t> now{0};
    // Four threads may ask for the time at once, hence the atomic. Each reading is one second
    // after the one before.
    Output o(out, err, false, false, nullptr, [&now] { return util::WallTime(std::chrono::seconds(now++)); });
    // Without a bar the test would pass without exercising what it is about, so this stops it
    // early.
    ASSERT_TRUE(o.shows_bar());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&o, t] {
        for (int i = 0; i < 300; ++i) {
          // Each turn mixes the shared bar, a whole line and a counter, so that lines keep
          // arriving while another thread's bar is on display.
          o.transfer_progress("file" + std::to_string(t), i, 300);
          o.progress("thread " + std::to_string(t) + " line " + std::to_string(i));
          o.count_progress("count " + std::to_string(i));
        }
        o.transfer_end();
      });
    }
    // The threads hold a reference to the Output, so they have to finish before count_end() and
    // the end of this scope.
    for (auto& th : threads) th.join();
    o.count_end();
  }
  const std::string shown = velmor::testing::screen(tty.finish());
  // The order between threads is not fixed, so lines are looked up by content. A line mixed with
  // bar text or another thread's words would differ from the expected string and count as absent.
  std::set<std::string> lines;
  std::istringstream in(shown);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 300; ++i) {
      EXPECT_TRUE(lines.count("thread " + std::to_string(t) + " line " + std::to_string(i))) << t << " " << i;
    }
  }
}

TEST(TerminalSafe, EscapesWhatATerminalWouldActOn) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The string with a NUL needs its explicit length of 3, or it would end after "a". In the last
  // case c2 starts a two-byte character but a space follows, so only c2 is escaped and the space
  // survives.
  const std::vector<Case> cases = {
      {"plain text, tabs\tand\nline feeds", "plain text, tabs\tand\nline feeds"},
      {"\x1b]0;pwned\x07\x1b[2J", "\\x1b]0;pwned\\x07\\x1b[2J"},
      {"over\rwrite", "over\\x0dwrite"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7f", "\\x7f"},
      {"\xc2\x85\xc2\x9b", "\\u0085\\u009b"},                  // C1 controls
      {"\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9", "\\u202a\\u202e\\u2066\\u2069"},  // bidi
      // marks that are no controls yet reorder, break or hide text
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\x8b\xef\xbb\xbf",
       "\\u200e\\u200f\\u061c\\u2028\\u2029\\u200b\\ufeff"},
      {"\xe2\x80\xaf\xe2\x80\x8c\xe2\x80\x8d", "\xe2\x80\xaf\xe2\x80\x8c\xe2\x80\x8d"},  // their neighbours stay
      {"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x8e\xa8 \xc2\xa0", "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x8e\xa8 \xc2\xa0"},
      {"bad \xff\xc2 end", "bad \\xff\\xc2 end"},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_safe(c.in), c.out) << c.in;
}

TEST(OutputChannel, HumanLinesAreEscapedAndJsonIsNot) {
  // Holds an escape sequence, a carriage return and a bidi override, so one string covers both
  // forms of escape. The next line is its expected human form.
  const std::string evil = "x\x1b[2J\ry\xe2\x80\xae";
  const std::string shown = "x\\x1b[2J\\x0dy\\u202e";
  {
    Channel ch;
    Output o = ch.make(false);
    o.progress("p " + evil);
    o.warn("w " + evil);
    // The line feed is passed in because prompt() adds none of its own, unlike the other calls
    // here.
    o.prompt("q " + evil + "\n");
    o.emit_line("l " + evil);
    // No status is set, yet the expected text has "status: succeeded" above the document's line:
    // that is the default.
    Document d;
    d.lines = {"d " + evil};
    o.emit_document(d);
    Result r = new_result("succeeded");
    r.task_id = evil;
    o.emit_result(r);
    o.emit_error(ptr_of(CLIError("internal_error", "e " + evil, "n " + evil)));
    EXPECT_EQ(ch.out.text(), "l " + shown + "\nstatus: succeeded\nd " + shown + "\nstatus: succeeded\ntask_id: " +
                                 shown + "\n");
    EXPECT_EQ(ch.err.text(), "p " + shown + "\nwarning: w " + shown + "\nq " + shown + "\nerror: e " + shown +
                                 "\nnext step: n " + shown + "\n");
  }
  {
    Channel ch;
    Output o = ch.make(true);
    o.emit_json(util::Json{{"k", evil}});
    o.emit_error(ptr_of(CLIError("internal_error", evil)));
    const std::string escaped = "x\\u001b[2J\\ry\xe2\x80\xae";
    // Stdout now holds two documents one after the other, so it is searched for the fragment
    // rather than parsed as one value.
    EXPECT_NE(ch.out.text().find("\"k\": \"" + escaped + "\""), std::string::npos) << ch.out.text();
    EXPECT_NE(ch.out.text().find("\"message\": \"" + escaped + "\""), std::string::npos) << ch.out.text();
  }
}

// A pipe whose read end is an Input; the write end stays open until closed.
struct PipeInput {
  // Both descriptors remain owned by this struct, which closes them in its destructor.
  PipeInput() {
    EXPECT_EQ(::pipe(fds), 0);
    input = fd_input(fds[0]);
  }
  ~PipeInput() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  // A pipe holds a limited amount, so a long text blocks here until somebody reads. Such a write
  // needs a thread of its own.
  void write(const std::string& text) {
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_writer() {
    ::close(fds[1]);
    // Marks the end as closed, so the destructor won't close the same number twice, which by then
    // could belong to another descriptor.
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
  std::unique_ptr<Input> input;
};

// The first read may take in more than one line from the pipe, so what is left over has to serve
// the following calls, password reads included. A last line without a line end still counts as a
// line; only the read after it throws.
TEST(Input, SharesOneBufferAcrossReadsAndStripsLineEnds) {
  util::Context ctx;
  PipeInput in;
  in.write("me@example.com\r\nsecret pass\nlast");
  // Without this the read of "last" would keep waiting for a line end.
  in.close_writer();
  EXPECT_FALSE(in.input->is_terminal());
  EXPECT_EQ(in.input->read_line(ctx), "me@example.com");
  EXPECT_EQ(in.input->read_password(ctx), "secret pass");
  EXPECT_EQ(in.input->read_line(ctx), "last");
  EXPECT_THROW(in.input->read_line(ctx), EndOfInput);

  auto text = text_input("");
  EXPECT_THROW(text->read_line(ctx), EndOfInput);
}

// What bounded reads return, in order: a line's text, or kTooLong.
const std::string kTooLong = "<too long>";

// Reads until EndOfInput, which is the only way out of the loop. It also checks that an overlong
// line comes back with empty text rather than a truncated piece.
std::vector<std::string> bounded_lines(Input& in, size_t cap) {
  util::Context ctx;
  std::vector<std::string> got;
  try {
    for (;;) {
      BoundedLine line = in.read_line(ctx, cap);
      got.push_back(line.too_long ? kTooLong : line.text);
      if (line.too_long) {
        EXPECT_EQ(line.text, "");
      }
    }
  } catch (const EndOfInput&) {
  }
  return got;
}

// With a cap of 8, "12345678" fits and "123456789" does not. An overlong line is skipped up to its
// line end, so the next line is read from its proper start.
TEST(Input, BoundedLinesDropWhatIsTooLongAndGoOnWithTheNext) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const std::string big(3 << 20, 'x');  // many reads of the pipe, none of it kept
  const std::vector<Case> cases = {
      {"12345678\n", {"12345678"}},
      {"123456789\nnext\n", {kTooLong, "next"}},
      {"12345678\r\n", {"12345678"}},  // the line end is not counted
      {"123456789\r\n1\r\n", {kTooLong, "1"}},
      {"1234567890123", {kTooLong}},  // the input ends within it
      {"\n\nx", {"", "", "x"}},
      {big + "\n" + big + "\r\nlast", {kTooLong, kTooLong, "last"}},
  };
  for (const auto& c : cases) {
    auto text = text_input(c.input);
    EXPECT_EQ(bounded_lines(*text, 8), c.lines) << c.input.substr(0, 20);
    // From a pipe the line comes in pieces: the writer does not wait for a
    // reader that would hold the whole line first.
    PipeInput in;
    // The writing needs its own thread because the 3 MiB lines exceed what the pipe takes at once:
    // written from here, they would block before any reading began.
    std::thread writer([&] {
      in.write(c.input);
      in.close_writer();
    });
    EXPECT_EQ(bounded_lines(*in.input, 8), c.lines) << c.input.substr(0, 20);
    // The writer uses the pipe by reference, so it must be done before the pipe is destroyed at
    // the end of this round.
    writer.join();
  }
}

// The bound is inclusive: 8 bytes fit, 9 give nullopt. An empty input is a valid, empty rest and
// not nullopt, and line ends are kept, as in "ab\r\ncd".
TEST(Input, TheRestIsReadUpToItsBoundAndNoFurther) {
  util::Context ctx;
  const std::vector<std::pair<std::string, bool>> cases = {{"", true}, {"ab\r\ncd", true}, {"12345678", true},
                                                           {"123456789", false}};
  for (const auto& [input, fits] : cases) {
    auto rest = text_input(input)->read_rest(ctx, 8);
    EXPECT_EQ(rest.has_value(), fits) << input;
    if (rest) {
      EXPECT_EQ(*rest, input);
    }
  }

  // An input that never ends: the read stops once past the bound, and the
  // writer learns that nobody reads any more when the reader goes.
  int fds[2];
  // A socket pair rather than a pipe, because send() accepts MSG_NOSIGNAL: once the reader is gone
  // the writer gets an error instead of a SIGPIPE that would end the whole test process.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The thread takes its descriptor by value and closes it itself; this side closes only fds[0].
  std::thread endless([fd = fds[1]] {
    const std::string block(1 << 16, '\0');
    while (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
    ::close(fd);
  });
  auto in = fd_input(fds[0]);
  // The bound is 4 MiB, or 64 of the writer's 65536-byte blocks. The input has no end, so
  // returning at all proves that the read gave up.
  EXPECT_EQ(in->read_rest(ctx, 4 << 20), std::nullopt);
  ::shutdown(fds[0], SHUT_RDWR);
  ::close(fds[0]);
  // The join can return only because the reader's end was shut down and closed first, which makes
  // the pending send() fail.
  endless.join();
}

TEST(Input, ReadEndsAtOnceWhenTheRunIsCancelled) {
  auto source = std::make_shared<util::CancelSource>();
  util::Context ctx(source);
  PipeInput in;  // the writer stays open: without cancellation the read would wait forever
  // With no line end the read cannot complete, and the text already received must not be returned
  // as a password.
  in.write("partial line without its end");
  // The short delay gives the read time to start waiting, so the cancellation has to wake it.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    source->cancel();
  });
  EXPECT_THROW(in.input->read_password(ctx), util::Cancelled);
  canceller.join();
}

TEST(Context, SleepEndsAtOnceOnCancellationAndHonoursDeadlines) {
  // A clock that moves a second per read: the deadline has passed by the
  // sleep's first look at it, and no real time goes by.
  auto source = std::make_shared<util::CancelSource>();
  util::Context ctx = util::Context(source).with_clock(velmor::testing::ticking_clock(std::chrono::seconds(1)),
                                                       velmor::testing::no_jitter());
  // Cancelled before the sleep starts, so the hour must not be waited for at all.
  source->cancel();
  EXPECT_THROW(util::sleep_ctx(ctx, std::chrono::hours(1)), util::Cancelled);
  util::Context plain = util::Context().with_clock(velmor::testing::ticking_clock(std::chrono::seconds(1)), velmor::testing::no_jitter());
  // The deadline lies 1 ms after one clock reading, and the next reading is a full second later.
  // The new context alone has the deadline: plain still sleeps without error below.
  auto short_deadline = plain.with_timeout(std::chrono::milliseconds(1));
  EXPECT_THROW(util::sleep_ctx(short_deadline, std::chrono::hours(1)), util::DeadlineExceeded);
  EXPECT_NO_THROW(util::sleep_ctx(plain, std::chrono::milliseconds(0)));
}

// A context without a clock refuses every question about time with logic_error rather than falling
// back on the system clock, so a forgotten clock shows up at once.
TEST(Context, TellsTimeOnlyByTheClockItWasGiven) {
  util::Context bare;
  EXPECT_FALSE(bare.expired());  // no deadline: nothing to read
  EXPECT_THROW(bare.now(), std::logic_error);
  EXPECT_THROW(bare.with_timeout(std::chrono::seconds(1)), std::logic_error);
  EXPECT_THROW(bare.jitter(), std::logic_error);
  EXPECT_THROW(util::sleep_ctx(bare, std::chrono::seconds(1)), std::logic_error);
  EXPECT_THROW(bare.with_clock(nullptr, velmor::testing::no_jitter()), std::logic_error);

  // This clock moves only when advance() is called, so the deadline can be approached to the
  // millisecond.
  velmor::testing::CountedClock clock;
  util::Context timed = clock.context().with_timeout(std::chrono::seconds(5));
  util::Context copy = timed;  // copies keep the clock and the deadline
  EXPECT_EQ(copy.now(), clock.mono_now());
  EXPECT_EQ(copy.jitter(), 0.5);
  // The deadline is 5000 ms away: at 4999 it has not passed, and at exactly 5000 it has, so the
  // limit itself counts as expired.
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(copy.expired());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(copy.expired());
  EXPECT_THROW(copy.check(), util::DeadlineExceeded);
}
