/*
 * Runs an MCP session: it takes client lines one at a time, answers the simple methods at once and
 * hands tool calls to an executor. A call is registered in running_ under its id, so that a later
 * cancellation can find it, and may get a Heartbeat thread that sends progress and answers in its
 * place at a time cap. The receiving side, the executor's work and the heartbeat meet in the
 * call's Running, whose flags are read and changed under mu_. Whichever of finish and answer_late
 * comes first sends the result, and a cancelled call gets none.
 */
#include "mcp/server.hpp"

#include <algorithm>
#include <exception>

namespace velmor::mcp {

// State of one tool call, shared by the executor's work, the heartbeat and cancel. Once `answered`
// or `cancelled` is set, neither progress nor a result goes out for it.
struct Server::Running {
  std::shared_ptr<util::CancelSource> source = std::make_shared<util::CancelSource>();
  std::unique_ptr<Heartbeat> watch;  // its progress and its cap, from arrival on
  util::Json id;
  util::Json progress_token;  // null: the client did not ask for progress
  int progress_sent = 0;
  bool cancelled = false;  // by the client: nothing more is sent for it
  bool answered = false;
};

namespace {

// The serialized id keeps types apart: the number 1 and the string "1" give different keys.
std::string key_of(const util::Json& id) { return util::to_json(id, false); }

// A failure inside a tool is sent as a normal result marked isError, not as a JSON-RPC error.
util::Json text_result(const std::string& text) {
  return {{"content", util::Json::array({{{"type", "text"}, {"text", text}}})}, {"isError", true}};
}

}  // namespace

Server::Server(ServerInfo info, Tools& tools, Send send, Executor executor, Timing timing)
    : info_(std::move(info)),
      tools_(tools),
      send_(std::move(send)),
      executor_(std::move(executor)),
      timing_(std::move(timing)) {}

Server::~Server() = default;

// Callers hold mu_, which keeps lines from different threads from mixing and makes the check of a
// call's flags and the sending one step.
void Server::send(const std::string& line) { send_(line); }

void Server::receive(std::string_view line) {
  const Message m = parse_line(line);
  switch (m.kind) {
    case Message::Kind::kEmpty:
    case Message::Kind::kResponse:
      return;
    case Message::Kind::kInvalid: {
      std::lock_guard lk(mu_);
      send(error_line(m.id, m.error_code, m.error_message));
      return;
    }
    case Message::Kind::kNotification:
      handle_notification(m);
      return;
    case Message::Kind::kRequest:
      handle_request(m);
      return;
  }
}

// The id is null because none could be read from the line.
void Server::unreadable(const std::string& message) {
  std::lock_guard lk(mu_);
  send(error_line(nullptr, kParseError, message));
}

void Server::handle_notification(const Message& m) {
  if (m.method == "notifications/cancelled") {
    if (m.params.is_object() && m.params.contains("requestId")) cancel(m.params["requestId"]);
  }
  // notifications/initialized and the rest need nothing from us.
}

void Server::handle_request(const Message& m) {
  if (m.method == "initialize") return initialize(m);
  if (m.method == "ping") {
    std::lock_guard lk(mu_);
    return send(result_line(m.id, util::Json::object()));
  }
  // No logging capability is declared, so its method is as unknown as any other.
  if (m.method != "tools/list" && m.method != "tools/call") {
    std::lock_guard lk(mu_);
    return send(error_line(m.id, kMethodNotFound, "Method not found: " + m.method));
  }
  {
    // The lock ends with this block, as list_tools and call_tool take mu_ themselves. Ping and
    // unknown methods are answered above, before a session exists.
    std::lock_guard lk(mu_);
    if (!initialized_) {
      return send(error_line(m.id, kInvalidRequest, "Invalid Request: the session is not initialized"));
    }
  }
  if (m.method == "tools/list") return list_tools(m);
  call_tool(m);
}

void Server::initialize(const Message& m) {
  std::lock_guard lk(mu_);
  if (initialized_) return send(error_line(m.id, kInvalidRequest, "Invalid Request: already initialized"));
  const util::Json& p = m.params;
  if (!p.is_object() || !p.contains("protocolVersion") || !p["protocolVersion"].is_string()) {
    return send(error_line(m.id, kInvalidParams, "Invalid params: protocolVersion is required"));
  }
  const auto& versions = session_versions();
  const std::string asked = p["protocolVersion"].get<std::string>();
  // A listed revision is accepted as asked; for one not listed the reply names the newest, and the
  // client decides whether to go on. A request rejected above leaves initialized_ false, so the
  // client may try again.
  version_ = std::find(versions.begin(), versions.end(), asked) != versions.end() ? asked : versions.front();
  initialized_ = true;
  util::Json result;
  result["protocolVersion"] = version_;
  result["capabilities"] = {{"tools", {{"listChanged", false}}}};
  result["serverInfo"] = {{"name", info_.name}, {"version", info_.version}};
  if (!info_.instructions.empty()) result["instructions"] = info_.instructions;
  send(result_line(m.id, result));
}

void Server::list_tools(const Message& m) {
  std::lock_guard lk(mu_);
  // The list goes out whole and no cursor is ever handed out, so one sent by the client cannot be
  // valid.
  if (m.params.is_object() && m.params.contains("cursor")) {
    return send(error_line(m.id, kInvalidParams, "Invalid params: unknown cursor"));
  }
  // Fetched on first need, here or in call_tool, and kept, so calls are checked against the same
  // list the client was shown.
  if (tool_list_.is_null()) tool_list_ = tools_.list();
  send(result_line(m.id, {{"tools", tool_list_}}));
}

// Checks and registers the call under one lock, then starts the watch and queues the work with mu_
// released, since finish and progress need it.
void Server::call_tool(const Message& m) {
  auto r = std::make_shared<Running>();
  r->id = m.id;
  auto call = std::make_shared<Call>();
  {
    std::lock_guard lk(mu_);
    const util::Json& p = m.params;
    if (!p.is_object() || !p.contains("name") || !p["name"].is_string()) {
      return send(error_line(m.id, kInvalidParams, "Invalid params: the tool name is missing"));
    }
    const std::string name = p["name"].get<std::string>();
    if (tool_list_.is_null()) tool_list_ = tools_.list();
    const bool known = std::any_of(tool_list_.begin(), tool_list_.end(),
                                   [&](const util::Json& t) { return t.value("name", "") == name; });
    if (!known) return send(error_line(m.id, kInvalidParams, "Invalid params: unknown tool " + name));
    util::Json args = p.value("arguments", util::Json::object());
    if (args.is_null()) args = util::Json::object();
    if (!args.is_object()) return send(error_line(m.id, kInvalidParams, "Invalid params: arguments must be an object"));
    const std::string key = key_of(m.id);
    // A second call under the same key would replace the first in running_, and cancel could no
    // longer reach the first.
    if (running_.count(key)) return send(error_line(m.id, kInvalidRequest, "Invalid Request: the id is in use"));
    if (p.contains("_meta") && p["_meta"].is_object() && p["_meta"].contains("progressToken")) {
      const util::Json& token = p["_meta"]["progressToken"];
      if (!token.is_string() && !token.is_number()) {
        return send(error_line(m.id, kInvalidParams, "Invalid params: progressToken must be a string or a number"));
      }
      r->progress_token = token;
    }
    running_[key] = r;
    call->tool_ = name;
    call->arguments_ = std::move(args);
    call->request_id_ = key;
    call->ctx_ = timing_.ctx.with_source(r->source);
    // The call's own deadline falls `grace` before the watch's cap, leaving it time to finish with
    // a result of its own. With a cap of 60 s and a grace of 5 s it ends 55 s after arrival.
    if (timing_.sleep) call->ctx_ = call->ctx_.with_deadline(timing_.ctx.now() + timing_.cap - timing_.grace);
    call->wants_progress_ = !r->progress_token.is_null();
    // The pointer is raw because the watch holds the call and Running owns the watch; a shared one
    // would close a cycle. The executor's work below keeps Running alive while the tool runs.
    call->progress_ = [this, raw = r.get()](const std::string& message) { progress(*raw, message); };
  }
  watch(r, call);
  // The work uses `this`, so the server must outlive what it has queued. Exceptions are turned
  // into a result so that finish still runs and frees the id.
  executor_(tools_.lane(call->tool()), [this, r, call] {
    util::Json result;
    try {
      result = tools_.call(*call);
    } catch (const std::exception& e) {
      result = text_result(std::string("internal error: ") + e.what());
    }
    finish(r, result);
  });
}

// Without a sleeper there is neither heartbeat nor cap. Started before the work is queued, so time
// spent waiting in a lane counts as well.
void Server::watch(const std::shared_ptr<Running>& r, const std::shared_ptr<Call>& call) {
  if (!timing_.sleep) return;
  // The watch holds the call but not its Running, which owns the watch.
  r->watch = std::make_unique<Heartbeat>([this, raw = r.get()](const std::string& m) { progress(*raw, m); },
                                         timing_.sleep, timing_.ctx.clock(), timing_.jitter, timing_.beat,
                                         timing_.cap, [this, weak = std::weak_ptr<Running>(r), call] {
                                           if (auto running = weak.lock()) answer_late(running, *call);
                                         });
}

void Server::progress(Running& r, const std::string& message) {
  std::lock_guard lk(mu_);
  if (r.progress_token.is_null() || r.answered || r.cancelled) return;
  util::Json params;
  params["progressToken"] = r.progress_token;
  // A plain counter (1, 2, 3), not a share of the work. Raising it under the lock keeps the
  // numbers in sending order.
  params["progress"] = ++r.progress_sent;
  params["message"] = message;
  send(notification_line("notifications/progress", params));
}

void Server::finish(const std::shared_ptr<Running>& r, const util::Json& result) {
  {
    std::lock_guard lk(mu_);
    // The entry is compared as well as the key: after a late answer the client may have reused the
    // id, and the entry then belongs to a newer call.
    if (auto it = running_.find(key_of(r->id)); it != running_.end() && it->second == r) running_.erase(it);
    if (!r->answered && !r->cancelled) send(result_line(r->id, result));
    r->answered = true;
  }
  // Must happen after mu_ is released: destroying the watch joins its thread, which may be waiting
  // for mu_ in progress or answer_late.
  r->watch.reset();
}

// Runs on the heartbeat's thread when the cap is reached. The tool is asked for its late result
// before mu_ is taken, so the call may finish meanwhile; the flags are therefore checked
// afterwards.
void Server::answer_late(const std::shared_ptr<Running>& r, const Call& call) {
  util::Json result;
  try {
    result = tools_.late(call);
  } catch (const std::exception& e) {
    result = text_result(std::string("internal error: ") + e.what());
  }
  std::lock_guard lk(mu_);
  if (r->answered || r->cancelled) return;
  r->answered = true;
  // The id is the client's again; the call runs on until its work is done.
  if (auto it = running_.find(key_of(r->id)); it != running_.end() && it->second == r) running_.erase(it);
  send(result_line(r->id, result));
}

// An id that is not running is ignored, as the call may just have ended. The entry stays until
// finish removes it, so the id remains in use until the work returns.
void Server::cancel(const util::Json& request_id) {
  std::lock_guard lk(mu_);
  auto it = running_.find(key_of(request_id));
  if (it == running_.end()) return;
  it->second->cancelled = true;
  it->second->source->cancel();
}

// Unlike cancel, this leaves `cancelled` unset, so calls that end because of it still send their
// results. It does not wait for them.
void Server::close() {
  std::lock_guard lk(mu_);
  for (auto& [key, r] : running_) r->source->cancel();
}

Heartbeat::Heartbeat(Report report, util::Sleeper sleep, util::MonotonicClock clock, util::JitterSource jitter,
                     util::Clock::duration every, util::Clock::duration cap, std::function<void()> at_cap) {
  // The thread sleeps on a context with its own stop source, so cancelling the call does not end
  // the heartbeat; the destructor does.
  const util::Context ctx = util::Context(stop_).with_clock(std::move(clock), std::move(jitter));
  thread_ = std::thread([report = std::move(report), sleep = std::move(sleep), ctx, every, cap,
                         at_cap = std::move(at_cap)] {
    const auto start = ctx.now();
    // A cap of zero or an empty at_cap means beats without an end.
    const bool capped = cap > util::Clock::duration::zero() && at_cap;
    try {
      for (auto next = start + every;;) {
        // Sleeps to the next beat or the cap, whichever is sooner. With beats every 10 s and a cap
        // of 25 s it reports at 10 and 20, then wakes at 25, not 30.
        const auto until = capped ? std::min(next, start + cap) : next;
        if (until > ctx.now()) sleep(ctx, until - ctx.now());
        ctx.check();
        // Tested before the beat, so when both are due only the cap acts. Returning ends the
        // thread, and no report follows.
        if (capped && ctx.now() >= start + cap) return at_cap();
        // The sleep may end before the beat is due; go round again for the rest.
        if (ctx.now() < next) continue;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ctx.now() - start).count();
        report("still running after " + std::to_string(secs) + "s");
        // Counted from the planned time, not from now, so that delays do not add up.
        next += every;
      }
    } catch (const util::Error&) {
      // Stopped: the call is over.
    }
  });
}

// Cancelling wakes the thread through its context, and the join waits for a report or at_cap under
// way. It must not run on the heartbeat's own thread, nor under a lock those callbacks take.
Heartbeat::~Heartbeat() {
  stop_->cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace velmor::mcp
