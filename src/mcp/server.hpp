#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mcp/protocol.hpp"
#include "util/context.hpp"
#include "util/workers.hpp"
#include "util/json.hpp"

namespace velmor::mcp {

struct ServerInfo {
  std::string name;
  std::string version;
  std::string instructions;
};

// One tool call while it runs. Its context ends when the client cancels the
// request or the input ends.
class Call {
 public:
  const std::string& tool() const { return tool_; }
  const util::Json& arguments() const { return arguments_; }
  const util::Context& ctx() const { return ctx_; }
  // Tells the client how the call goes, when it asked to hear (a progress
  // token); never after the answer or a cancellation.
  void progress(const std::string& message) const {
    if (progress_) progress_(message);
  }
  // Whether the client asked to hear progress.
  bool wants_progress() const { return wants_progress_; }
  // The client's id of the request, as JSON text.
  const std::string& request_id() const { return request_id_; }

 private:
  friend class Server;
  std::string tool_;
  util::Json arguments_;
  util::Context ctx_;
  std::function<void(const std::string&)> progress_;
  bool wants_progress_ = false;
  std::string request_id_;
};

// What the server offers: the tools and how to call them.
class Tools {
 public:
  virtual ~Tools() = default;
  // The definitions `tools/list` answers with: objects with at least a name
  // and an inputSchema.
  virtual util::Json list() const = 0;
  // Runs one call of a listed tool (on a worker thread) and returns the
  // CallToolResult object. Failures of the tool belong in the result
  // (isError); an exception becomes such a result too.
  virtual util::Json call(const Call& call) = 0;
  // The answer for a call still running when its time is up (see Timing);
  // the call itself runs on, and its own result is dropped.
  virtual util::Json late(const Call& call) = 0;
  // Which lane of workers runs the tool (see Executor).
  virtual int lane(const std::string& tool) const {
    (void)tool;
    return 0;
  }
};

// Writes one protocol line (without its line feed). The server calls it
// under its own lock, one line at a time.
using Send = std::function<void(const std::string& line)>;
// Runs a job later, on some other thread of the given lane (or at once, in
// tests), so that quick calls never queue behind long ones.
using Executor = std::function<void(int lane, std::function<void()>)>;

// How long calls may take. A call's time counts from its arrival, queueing
// included: its context ends `grace` before the cap, so that its own work
// stops and answers in time; at the cap, a call still running (a submit that
// must finish, say) is answered with Tools::late. A client that asked for
// progress hears from the call every `beat`, also while it waits for a
// worker. Without a sleeper there is neither cap nor beat (tests).
struct Timing {
  util::Context ctx;  // calls' contexts derive from it: its clock, its abort
  util::Sleeper sleep;
  util::JitterSource jitter;
  util::Clock::duration cap = std::chrono::seconds(55);
  util::Clock::duration grace = std::chrono::seconds(3);
  util::Clock::duration beat = std::chrono::seconds(5);
};

// The protocol of the session era: `initialize` first, then the tool
// methods. A server for the stateless era (every request carrying its
// version in `_meta`, no initialize) would take the same Tools and sit
// beside this one, chosen per message: an `initialize` picks this one.
class Server {
 public:
  Server(ServerInfo info, Tools& tools, Send send, Executor executor, Timing timing = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Handles one line read from the client (on the reader's thread).
  void receive(std::string_view line);
  // Answers a line that could not be read whole (too long) as unparsable.
  void unreadable(const std::string& message);
  // The input ended: every call still running is cancelled (a submit already
  // sent still records its outcome). The owner then waits for the executor.
  void close();

 private:
  struct Running;

  void send(const std::string& line);
  void handle_request(const Message& m);
  void handle_notification(const Message& m);
  void initialize(const Message& m);
  void list_tools(const Message& m);
  void call_tool(const Message& m);
  void cancel(const util::Json& request_id);
  void progress(Running& r, const std::string& message);
  void finish(const std::shared_ptr<Running>& r, const util::Json& result);
  void answer_late(const std::shared_ptr<Running>& r, const Call& call);
  void watch(const std::shared_ptr<Running>& r, const std::shared_ptr<Call>& call);

  ServerInfo info_;
  Tools& tools_;
  Send send_;
  Executor executor_;
  Timing timing_;
  std::mutex mu_;  // guards what follows and the order of lines sent
  bool initialized_ = false;
  std::string version_;
  util::Json tool_list_;
  std::map<std::string, std::shared_ptr<Running>> running_;  // by the id's JSON text
};

// Tells a client that asked to hear progress that a long call still runs,
// every `every` on the given clock, also while the call itself says nothing;
// with a cap, calls `at_cap` once that long has passed and stops. Stops, and
// reports no more, when destroyed.
class Heartbeat {
 public:
  using Report = std::function<void(const std::string& message)>;
  Heartbeat(Report report, util::Sleeper sleep, util::MonotonicClock clock, util::JitterSource jitter,
            util::Clock::duration every = std::chrono::seconds(10), util::Clock::duration cap = {},
            std::function<void()> at_cap = {});
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

 private:
  std::shared_ptr<util::CancelSource> stop_ = std::make_shared<util::CancelSource>();
  std::thread thread_;
};

// A few threads that run the tool calls, so the reader keeps reading (and
// sees cancellations) while calls run: one pool per lane.
using WorkerPool = util::WorkerPool<>;

}  // namespace velmor::mcp
