// The protocol layer of `velmor mcp`: raw lines in, exact lines out.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcp/protocol.hpp"
#include "mcp/server.hpp"

using Value = velmor::util::Json;
using namespace velmor::mcp;

namespace {

// Three tools: "echo" answers its arguments; "slow" reports progress on
// the way; "block" (on the second lane) waits for its context to end.
class FakeTools : public Tools {
 public:
  // The "tool list" case compares the serialised text, so the order of the tools and of their keys
  // matters here.
  Value list() const override {
    return Value::array({{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}},
                         {{"name", "slow"}, {"inputSchema", {{"type", "object"}}}},
                         {{"name", "block"}, {"inputSchema", {{"type", "object"}}}}});
  }
  // The lock covers just the recording, because calls can come from several workers and a "block"
  // call would otherwise keep the rest out while it waits. The context of the latest call is kept
  // so that a test can ask about its cancellation or deadline afterwards.
  Value call(const Call& c) override {
    {
      std::lock_guard lk(mu);
      calls.push_back(c.tool());
      held_ctx = c.ctx();
    }
    if (c.tool() == "block") {
      // The poll has no timeout and wakes through the context's descriptor. The loop asks the
      // context again each time, since poll can also return early, for instance on a signal.
      pollfd fd{c.ctx().wake_fd(), POLLIN, 0};
      while (!c.ctx().cancelled()) ::poll(&fd, 1, -1);
      return {{"content", Value::array()}, {"isError", false}};
    }
    if (c.tool() == "slow") {
      // Both reports are made whether or not the client sent a progress token; leaving them out
      // without one is the server's part.
      c.progress("started");
      c.progress("halfway");
      return {{"content", Value::array()}, {"isError", false}};
    }
    // An argument named boom makes any tool that gets this far throw, which lets a test see how a
    // failure is answered.
    if (c.arguments().contains("boom")) throw std::runtime_error("boom");
    return {{"content", Value::array({{{"type", "text"}, {"text", c.arguments().dump()}}})}};
  }
  // The tool name goes under "late", so this answer cannot be mistaken for the one call gives.
  Value late(const Call& c) override { return {{"content", Value::array()}, {"late", c.tool()}}; }
  int lane(const std::string& tool) const override { return tool == "block" ? 1 : 0; }
  // Guards calls and held_ctx.
  std::mutex mu;
  std::vector<std::string> calls;
  velmor::util::Context held_ctx;
};

// A server whose jobs run when the test says so.
struct Harness {
  // The tools and both vectors come before the server, which uses them through its reference and
  // callbacks, so they outlive it. The callbacks capture this, so a Harness has to stay where it
  // was built.
  FakeTools tools;
  std::vector<std::string> sent;
  std::vector<std::function<void()>> jobs;
  Server server{ServerInfo{"velmor", "1.2.3", "Use the tools."}, tools,
                [this](const std::string& l) { sent.push_back(l); },
                [this](int, std::function<void()> j) { jobs.push_back(std::move(j)); }};

  // Returns just what this line caused to be sent. Jobs it queued stay in jobs until run_jobs.
  std::vector<std::string> feed(const std::string& line) {
    sent.clear();
    server.receive(line);
    return sent;
  }
  std::vector<std::string> run_jobs() {
    sent.clear();
    // The jobs are moved out first, so one that posts another does not change the vector being
    // walked; the new one waits for the next run_jobs. The clear puts the moved-from vector into a
    // known empty state.
    auto js = std::move(jobs);
    jobs.clear();
    for (auto& j : js) j();
    return sent;
  }
  // The answer to the request is left in sent, where the next feed clears it.
  void initialize() {
    feed(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    feed(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
};

using Lines = std::vector<std::string>;

TEST(McpServer, EveryKindOfLineGetsItsExactAnswerOrNone) {
  struct Case {
    const char* name;
    bool initialized;
    std::string line;
    Lines answer;
  };
  // An empty answer means silence, which is right for notifications, responses and blank lines. An
  // error carries the request's id where that is usable and null where it is not, as with 1.5 or
  // an object. An unknown method is reported as such even before initialize. In the case of the
  // number too large, 1e999 fills columns 23 to 27, and the error points at its last character.
  const std::vector<Case> cases = {
      {"unparsable", false, "{not json", {}},
      {"batch",
       true,
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not supported"}})"}},
      {"not an object",
       true,
       "42",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: not a JSON-RPC message"}})"}},
      {"no jsonrpc member",
       true,
       R"({"id":3,"method":"ping"})",
       {R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""}})"}},
      {"blank line", false, "  \r", {}},
      {"a response to us", true, R"({"jsonrpc":"2.0","id":9,"result":{}})", {}},
      {"ping before initialize",
       false,
       R"({"jsonrpc":"2.0","id":"p","method":"ping"})",
       {R"({"jsonrpc":"2.0","id":"p","result":{}})"}},
      {"ping with a carriage return",
       true,
       "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\r",
       {R"({"jsonrpc":"2.0","id":7,"result":{}})"}},
      {"request before initialize",
       false,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: the session is not initialized"}})"}},
      {"unknown method before initialize",
       false,
       R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})",
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: resources/list"}})"}},
      {"second initialize",
       true,
       R"({"jsonrpc":"2.0","id":8,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})",
       {R"({"jsonrpc":"2.0","id":8,"error":{"code":-32600,"message":"Invalid Request: already initialized"}})"}},
      {"notification", true, R"({"jsonrpc":"2.0","method":"notifications/whatever"})", {}},
      {"unknown notification before initialize", false, R"({"jsonrpc":"2.0","method":"x/y"})", {}},
      {"unknown method",
       true,
       R"({"jsonrpc":"2.0","id":"a-1","method":"resources/list"})",
       {R"({"jsonrpc":"2.0","id":"a-1","error":{"code":-32601,"message":"Method not found: resources/list"}})"}},
      {"logging level",
       true,
       R"({"jsonrpc":"2.0","id":2,"method":"logging/setLevel","params":{"level":"info"}})",
       {R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found: logging/setLevel"}})"}},
      {"progress token neither string nor number",
       true,
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","_meta":{"progressToken":[1]}}})",
       {R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params: progressToken must be a string or a number"}})"}},
      {"a number too large",
       true,
       R"({"jsonrpc":"2.0","id":1e999,"method":"ping"})",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: line 1, column 27: a number is too large"}})"}},
      {"tool list",
       true,
       R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})",
       {R"({"jsonrpc":"2.0","id":4,"result":{"tools":[{"name":"echo","inputSchema":{"type":"object"}},{"name":"slow","inputSchema":{"type":"object"}},{"name":"block","inputSchema":{"type":"object"}}]}})"}},
      {"tool list with a cursor",
       true,
       R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"cursor":"x"}})",
       {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Invalid params: unknown cursor"}})"}},
      {"unknown tool",
       true,
       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope"}})",
       {R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid params: unknown tool nope"}})"}},
      {"call without a name",
       true,
       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"arguments":{}}})",
       {R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid params: the tool name is missing"}})"}},
      {"arguments not an object",
       true,
       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
       {R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid params: arguments must be an object"}})"}},
      {"params not an object",
       true,
       R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":3})",
       {R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Invalid params: params must be an object"}})"}},
      {"id neither string nor integer",
       true,
       R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or an integer"}})"}},
      {"a fractional id",
       true,
       R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or an integer"}})"}},
      {"cancel of an unknown id",
       true,
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})",
       {}},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, so that no session state or id in use carries over.
    Harness h;
    if (c.initialized) h.initialize();
    Lines got = h.feed(c.line);
    if (std::string(c.name) == "unparsable") {
      // The parser's own wording follows the code; the code and the null id are the contract.
      ASSERT_EQ(got.size(), 1u) << c.name;
      const Value v = Value::parse(got[0]);
      EXPECT_EQ(v["id"], nullptr);
      EXPECT_EQ(v["error"]["code"], -32700);
      continue;
    }
    EXPECT_EQ(got, c.answer) << c.name;
    // No line in the table starts a tool, so even a tools/call with bad parameters must be refused
    // before it reaches the executor.
    EXPECT_TRUE(h.jobs.empty()) << c.name;
  }
}

TEST(McpServer, InitializeAnswersTheClientsVersionWhenSupportedElseOurs) {
  // The first two versions are echoed back. The older and the future one are both answered with
  // 2025-11-25, which leaves it to the client whether to go on.
  for (auto [asked, answered] : std::vector<std::pair<std::string, std::string>>{{"2025-11-25", "2025-11-25"},
                                                                                 {"2025-06-18", "2025-06-18"},
                                                                                 {"2024-11-05", "2025-11-25"},
                                                                                 {"2099-01-01", "2025-11-25"}}) {
    Harness h;
    Lines got = h.feed(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + asked +
                       R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    EXPECT_EQ(
        got,
        Lines{
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")" + answered +
            R"(","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"velmor","version":"1.2.3"},"instructions":"Use the tools."}})"})
        << asked;
  }
  // Leaving the version out is an error, unlike naming an unsupported one: there is no fallback to
  // the server's own.
  Harness h;
  EXPECT_EQ(
      h.feed(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"),
      Lines{
          R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: protocolVersion is required"}})"});
}

TEST(McpServer, ACallRunsOnTheExecutorAndIsAnsweredWithItsIdAsSent) {
  Harness h;
  h.initialize();
  // Receiving the call sends nothing yet; the answer appears when the queued job runs.
  EXPECT_EQ(h.feed(R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":"echo","arguments":{"a":1}}})"),
            Lines{});
  // The string id comes back as a string, and the 12 below as a number. The text is the arguments
  // serialised by "echo", hence the escaped quotes inside it.
  EXPECT_EQ(h.run_jobs(),
            Lines{R"({"jsonrpc":"2.0","id":"c1","result":{"content":[{"type":"text","text":"{\"a\":1}"}]}})"});
  // A thrown failure is a tool result, never a protocol error.
  h.feed(R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"echo","arguments":{"boom":true}}})");
  EXPECT_EQ(
      h.run_jobs(),
      Lines{
          R"({"jsonrpc":"2.0","id":12,"result":{"content":[{"type":"text","text":"internal error: boom"}],"isError":true}})"});
}

TEST(McpServer, ProgressOnlyWithATokenAndNothingForACancelledCall) {
  Harness h;
  h.initialize();
  h.feed(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow","_meta":{"progressToken":"tok"}}})");
  // The token is repeated in each report, and the progress value counts the reports from 1. The
  // result comes last.
  EXPECT_EQ(
      h.run_jobs(),
      (Lines{
          R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"tok","progress":1,"message":"started"}})",
          R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"tok","progress":2,"message":"halfway"}})",
          R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"isError":false}})"}));

  // The same tool without a token: its two reports are dropped and the result alone is sent.
  h.feed(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"slow"}})");
  EXPECT_EQ(h.run_jobs(), Lines{R"({"jsonrpc":"2.0","id":2,"result":{"content":[],"isError":false}})"});

  // Cancelled before it ran: its context is over and it is never answered.
  h.feed(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"slow","_meta":{"progressToken":5}}})");
  // The cancellation names the call by its requestId and, being a notification, gets no answer of
  // its own.
  EXPECT_EQ(h.feed(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,"reason":"t"}})"),
            Lines{});
  // Neither the reports of "slow" nor its result may appear, although the number 5 is a valid
  // token.
  EXPECT_EQ(h.run_jobs(), Lines{});
  EXPECT_TRUE(h.tools.held_ctx.cancelled());
}

TEST(McpServer, TheEndOfInputCancelsRunningCallsButStillAnswersThem) {
  Harness h;
  h.initialize();
  h.feed(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})");
  // The job is still queued here, so the tool starts with a context that is already over. The
  // answer is sent all the same, unlike after a cancellation by the client.
  h.server.close();
  EXPECT_EQ(h.run_jobs(), Lines{R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"isError":false}})"});
  EXPECT_TRUE(h.tools.held_ctx.cancelled());
}

TEST(McpServer, AnIdStillRunningCannotBeReused) {
  Harness h;
  h.initialize();
  h.feed(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})");
  // The first call was never run by the test, so its id stays taken. The new request is refused
  // and the queued one is left as it is.
  EXPECT_EQ(h.feed(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})"),
            Lines{R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: the id is in use"}})"});
}

TEST(McpArguments, TheSchemaSubsetFindsTheFirstProblem) {
  // Between them the properties use each keyword the cases below try: required, enum, minimum and
  // maximum, item type and length, and the ban on unknown names.
  const Value schema = Value::parse(R"({"type":"object","additionalProperties":false,"required":["type"],
    "properties":{"type":{"type":"string","enum":["image","video"]},"quantity":{"type":"integer","minimum":1,"maximum":9},
    "images":{"type":"array","items":{"type":"string","minLength":1}},"params":{"type":"object"},"flag":{"type":"boolean"}}})");
  struct Case {
    std::string args;
    std::string problem;  // empty: conforms
  };
  // Bounds are inclusive: 9 passes, while 0 and 10 fail. A number counts as an integer by its
  // value, so 2.0 passes and 1.5 does not. The schema of params names no properties, so its
  // content is free. A problem inside an array is reported with its index, as in images[0].
  for (const auto& c : std::vector<Case>{
           {R"({"type":"image"})", ""},
           {R"({"type":"image","quantity":9,"images":["a"],"params":{"x":[1]},"flag":false})", ""},
           {R"({"type":"image","quantity":2.0})", ""},
           {R"({})", "missing required argument type"},
           {R"({"type":"audio"})", R"(type must be one of ["image","video"])"},
           {R"({"type":"image","quantity":0})", "quantity must be at least 1"},
           {R"({"type":"image","quantity":10})", "quantity must be at most 9"},
           {R"({"type":"image","quantity":1.5})", "quantity must be integer, not number"},
           {R"({"type":"image","quantity":"2"})", "quantity must be integer, not string"},
           {R"({"type":"image","images":"a"})", "images must be array, not string"},
           {R"({"type":"image","images":[""]})", "images[0] must not be empty"},
           {R"({"type":"image","endpoint":"https://evil"})", "unknown argument endpoint"},
           {R"({"type":"image","flag":"yes"})", "flag must be boolean, not string"},
       }) {
    // No value means that the arguments conform, which value_or turns into the empty string of the
    // table.
    auto got = check_arguments(schema, Value::parse(c.args));
    EXPECT_EQ(got.value_or(""), c.problem) << c.args;
  }
}

}  // namespace

namespace {

// A sleeper the test moves on one tick at a time: each tick ends one wait
// and puts the clock forward by its length; the end of the context ends it
// at once.
class TickedSleeper {
 public:
  TickedSleeper() {
    if (::pipe(ticks_) != 0) throw std::runtime_error("pipe");
  }
  // A wait still polling these descriptors would be left with closed ones, so whatever uses the
  // sleeper has to end first. The tests declare this object before its users for that reason.
  ~TickedSleeper() {
    ::close(ticks_[0]);
    ::close(ticks_[1]);
  }
  // The byte stays in the pipe until a wait reads it, so a tick given before the wait begins is
  // not lost. The odd (void)! keeps compilers quiet about the unused result.
  void tick() { (void)!::write(ticks_[1], "t", 1); }
  // The function returned refers to this object and must not outlive it.
  velmor::util::Sleeper sleeper() {
    return [this](const velmor::util::Context& ctx, velmor::util::Clock::duration d) {
      pollfd fds[2] = {{ctx.wake_fd(), POLLIN, 0}, {ticks_[0], POLLIN, 0}};
      // A failed poll, such as one interrupted by a signal, is simply tried again.
      while (::poll(fds, 2, -1) < 0) {
      }
      // Checked before the read, because when the context alone woke the poll the pipe is empty
      // and the read would block.
      ctx.check();
      char c;
      (void)!::read(ticks_[0], &c, 1);
      // The clock moves by the full length asked for, however little real time has passed.
      now_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    };
  }
  // Starts at zero and stands still between ticks, so elapsed times in the tests are exact.
  velmor::util::MonotonicClock clock() {
    return [this] { return velmor::util::Clock::time_point(std::chrono::nanoseconds(now_.load())); };
  }

 private:
  int ticks_[2] = {-1, -1};
  // Atomic because the waiting thread moves it while other threads may read the clock.
  std::atomic<int64_t> now_{0};  // nanoseconds
};

TEST(McpHeartbeat, ReportsEveryPeriodAndNothingOnceStopped) {
  TickedSleeper time;
  std::mutex mu;
  std::condition_variable heard_cv;
  std::vector<std::string> heard;
  {
    // The constant 0.5 replaces the random jitter, so each wait has the same length. Two ticks
    // giving 10s and 20s show that a wait is 10 s long here.
    Heartbeat beat(
        [&](const std::string& m) {
          std::lock_guard lk(mu);
          heard.push_back(m);
          heard_cv.notify_all();
        },
        time.sleeper(), time.clock(), [] { return 0.5; });
    time.tick();
    time.tick();
    // The lock is declared after beat and so released before beat is destroyed. The other way
    // round, a report in progress could wait for mu while the destructor waits for it.
    std::unique_lock lk(mu);
    heard_cv.wait(lk, [&] { return heard.size() == 2; });
  }  // stopped in the middle of its third wait
  // This tick finds no one waiting and stays unread in the pipe. If the heartbeat were still
  // alive, it would add a third report.
  time.tick();
  // Read without the lock, which relies on the heartbeat making no more calls once destroyed.
  EXPECT_EQ(heard, (std::vector<std::string>{"still running after 10s", "still running after 20s"}));
}

}  // namespace

namespace {

// Protocol lines as the server sends them, from whichever thread.
class Sink {
 public:
  // The function returned refers to this sink, so the sink is declared before the server that
  // sends through it.
  Send send() {
    return [this](const std::string& line) {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    };
  }
  // The lines once there are `n` of them (or all there are after a minute).
  std::vector<std::string> wait_for(size_t n) {
    // The result is a copy and can hold fewer lines than asked for after a timeout, or more if
    // others came in. Callers therefore check its size before they index it.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::minutes(1), [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Its answer is the first line in the sink, so the lines of the calls start at index 1. The tests
// below go straight on to tools/call without the initialized notification.
const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

TEST(McpServer, QuickCallsNeverQueueBehindLongOnes) {
  FakeTools tools;
  Sink sink;
  // Five "block" calls meet four long workers, so the fifth waits in the queue. If the lanes were
  // shared, the quick call would be stuck behind it.
  WorkerPool quick(2), slow(4);
  Server server(ServerInfo{"velmor", "1", ""}, tools, sink.send(),
                [&](int lane, std::function<void()> job) { (lane == 0 ? quick : slow).post(std::move(job)); });
  server.receive(kInitialize);
  ASSERT_EQ(sink.wait_for(1).size(), 1u);
  // More long calls than the long lane has workers, then a quick one.
  for (int id = 1; id <= 5; ++id) {
    server.receive(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                   R"(,"method":"tools/call","params":{"name":"block"}})");
  }
  server.receive(R"({"jsonrpc":"2.0","id":"quick","method":"tools/call","params":{"name":"echo"}})");
  // No "block" call can return before its context ends, so the second line has to be the quick
  // answer.
  const auto lines = sink.wait_for(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Value::parse(lines[1])["id"], "quick") << lines[1];
  // The end of input ends the long ones; each is answered.
  server.close();
  // Draining comes after close, since the long workers are held until their contexts end.
  quick.drain();
  slow.drain();
  // One answer to initialize, one to the quick call and five to the long ones.
  EXPECT_EQ(sink.wait_for(7).size(), 7u);
}

TEST(McpServer, ACallHearsProgressFromArrivalAndIsAnsweredAtItsCap) {
  TickedSleeper time;
  FakeTools tools;
  Sink sink;
  std::vector<std::function<void()>> jobs;  // never started until the test says
  std::mutex jobs_mu;
  // The context reads the ticked clock, so the arrival time and the deadline checked at the end
  // are exact.
  const auto ctx = velmor::util::Context().with_clock(time.clock(), [] { return 0.5; });
  const auto arrival = ctx.now();
  {
    // The inner block destroys the server before the clock, the sink and the tools it works with,
    // and before the last checks.
    Server server(ServerInfo{"velmor", "1", ""}, tools, sink.send(),
                  [&](int, std::function<void()> job) {
                    std::lock_guard lk(jobs_mu);
                    jobs.push_back(std::move(job));
                  },
                  Timing{.ctx = ctx, .sleep = time.sleeper(), .jitter = [] { return 0.5; }});
    server.receive(kInitialize);
    server.receive(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","_meta":{"progressToken":"t"}}})");
    // Queued all along: a beat every 5 s, then the answer at 55 s.
    for (int i = 0; i < 11; ++i) time.tick();
    // Eleven waits of 5 s reach 55 s. The first ten end in a report, at 5 s to 50 s, and the
    // eleventh brings the answer in place of a report. With the answer to initialize that makes
    // twelve lines.
    const auto lines = sink.wait_for(12);
    ASSERT_EQ(lines.size(), 12u);
    for (int i = 1; i <= 10; ++i) {
      const Value beat = Value::parse(lines[i]);
      EXPECT_EQ(beat["method"], "notifications/progress");
      EXPECT_EQ(beat["params"]["message"], "still running after " + std::to_string(5 * i) + "s");
    }
    // The content comes from FakeTools::late, as the queued job has not started yet.
    EXPECT_EQ(lines[11], R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"late":"echo"}})");
    // The call still runs, however late it starts; its own answer is dropped.
    std::lock_guard lk(jobs_mu);
    ASSERT_EQ(jobs.size(), 1u);
    // Run by hand with jobs_mu held, so a job that posted another one here would deadlock.
    jobs.front()();
    // Emptied while the server still lives, because the jobs come from it.
    jobs.clear();
  }
  // Twelve lines are already there, so this returns at once; a thirteenth would be the dropped
  // answer getting through.
  EXPECT_EQ(sink.wait_for(12).size(), 12u);
  std::lock_guard lk(tools.mu);
  // The deadline counts from arrival and not from the start of the job, which ran when the clock
  // stood at 55 s. Ending at 52 s leaves 3 s before the cap.
  EXPECT_EQ(tools.held_ctx.deadline(), arrival + std::chrono::seconds(52)) << "its own work ends before the cap";
}

}  // namespace
