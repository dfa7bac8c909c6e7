/*
 * Runs the emulator's HTTP side: a connection loop on top of httplib, helpers that build JSON
 * answers, and a wrapper that puts injected faults around service handlers.
 * process_and_close_socket() publishes its Connection through a thread-local pointer, httplib
 * routes each request, and serve() logs it, asks State for a fault and then runs, delays or
 * replaces the handler. A fault that must break the connection sets Connection::abort, which
 * blocks further writes in ConnectionStream and decides how the socket is closed. bind() has to
 * succeed before run().
 */
#include "server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "encoding.hpp"
#include "errors.hpp"

namespace velmor::emulator {
namespace {

// Points into the stack frame of process_and_close_socket(), so it is valid only while that call
// runs. One pointer per thread is enough because a worker stays with one connection until it is
// closed.
thread_local Connection* t_connection = nullptr;

// A worker is tied up for the whole life of a kept-alive connection, idle time and fault pauses
// included, so this also bounds how many connections are served at once.
constexpr int kThreads = 48;
constexpr size_t kKeepAliveRequests = 1000;
constexpr time_t kKeepAliveSeconds = 30;
constexpr size_t kMaxPayload = 128u << 20;  // uploads go up to 100 MiB

// True also when poll() reports a hangup or socket error, so that the following recv() or send()
// surfaces it. A signal restarts the wait with the full timeout.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r >= 0) return r > 0;
    if (errno != EINTR) return false;
  }
}

// Leaves ip and port untouched when the lookup fails; for a family other than IPv4 and IPv6, ip
// becomes empty and port keeps its value.
void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (r != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// The socket stream httplib reads requests from and writes answers to.
// Writes stop once a fault has marked the connection for closing.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& conn, int read_timeout_ms, int write_timeout_ms)
      : conn_(conn), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

  bool is_readable() const override { return pos_ < len_ || wait_for(conn_.sock, POLLIN, read_timeout_ms_); }
  bool is_writable() const override {
    return conn_.abort == Abort::none && wait_for(conn_.sock, POLLOUT, write_timeout_ms_);
  }

  ssize_t read(char* ptr, size_t size) override {
    // Small reads are served from buf_, so a caller that reads byte by byte costs one recv() per
    // buffer fill instead of one per byte. The socket is touched only once the buffer is used up,
    // which keeps the bytes in order.
    if (pos_ == len_) {
      if (!wait_for(conn_.sock, POLLIN, read_timeout_ms_)) return -1;
      if (size >= sizeof buf_) return receive(ptr, size);
      ssize_t n = receive(buf_, sizeof buf_);
      // On end of stream or error pos_ and len_ stay equal, so the buffer still counts as empty.
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  // May send less than size, as send() does. MSG_NOSIGNAL turns a write to a closed peer into an
  // error return instead of a SIGPIPE that would end the process.
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(conn_.sock, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(conn_.sock, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(conn_.sock, false, ip, port); }
  socket_t socket() const override { return conn_.sock; }

  // Tells the connection loop about a pipelined request that was already read from the socket,
  // which poll() would no longer report.
  bool has_buffered() const { return pos_ < len_; }

 private:
  ssize_t receive(char* ptr, size_t size) {
    ssize_t n;
    do {
      n = ::recv(conn_.sock, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  Connection& conn_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  char buf_[16384];
  size_t pos_ = 0;
  size_t len_ = 0;
};

std::string html_page(int status, const std::string& text) {
  return "<!DOCTYPE html>\n<html><head><title>" + std::to_string(status) + "</title></head><body><h1>" +
         std::to_string(status) + "</h1><p>" + text + "</p></body></html>\n";
}

}  // namespace

HttpServer::HttpServer() {
  // httplib takes ownership of the returned pool.
  new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  set_keep_alive_max_count(kKeepAliveRequests);
  set_keep_alive_timeout(kKeepAliveSeconds);
  set_payload_max_length(kMaxPayload);
}

Connection* HttpServer::current() { return t_connection; }

bool HttpServer::process_and_close_socket(socket_t sock) {
  accepted_.fetch_add(1);
  Connection conn;
  conn.sock = sock;
  t_connection = &conn;
  ConnectionStream stream(conn, static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                          static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
  // Waits for the next request of a kept-alive connection, giving up when
  // the server stops or the connection stays idle too long.
  auto next_request = [&] {
    auto idle_until = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    // Polling in 50 ms slices lets an idle connection notice soon that the server socket is gone,
    // instead of holding its worker for the full keep-alive time.
    while (svr_sock_ != INVALID_SOCKET) {
      if (stream.has_buffered() || wait_for(sock, POLLIN, 50)) return true;
      if (std::chrono::steady_clock::now() > idle_until) return false;
    }
    return false;
  };
  bool ret = false;
  // With a limit of 1000, the last permitted request runs with left == 1, which tells httplib to
  // close the connection after that answer.
  for (size_t left = keep_alive_max_count_; left > 0 && next_request(); --left) {
    bool connection_closed = false;
    ret = process_request(stream, left == 1, connection_closed, nullptr);
    if (!ret || connection_closed || conn.abort != Abort::none) break;
  }
  // conn dies with this call while the pool thread lives on, so the pointer must not outlast it.
  t_connection = nullptr;
  // The reset branch skips shutdown(), which would start an orderly close before the reset.
  if (conn.abort == Abort::reset) {
    linger hard{1, 0};  // a zero linger makes close() send a reset
    ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  } else {
    ::shutdown(sock, SHUT_RDWR);
  }
  ::close(sock);
  return ret;
}

void send_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  // The replace handler swaps invalid UTF-8 for U+FFFD; by default dump() would throw on it.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json; charset=utf-8");
}

void send_data(httplib::Response& res, const nlohmann::json& data) {
  send_json(res, 200, {{"code", 0}, {"message", ""}, {"data", data}});
}

// The HTTP status follows from the service code, unlike an envelope fault in serve(), which sets
// the two independently.
void send_error(httplib::Response& res, int code, const std::string& message) {
  send_json(res, http_status_for(code), {{"code", code}, {"message", message}, {"data", nullptr}});
}

// Repeated keys are all kept, since Params is a multimap. Without a question mark the result is
// empty.
httplib::Params query_params(const httplib::Request& req) {
  httplib::Params out;
  if (auto q = req.target.find('?'); q != std::string::npos) {
    for (auto& [k, v] : parse_form(std::string_view(req.target).substr(q + 1))) out.emplace(k, v);
  }
  return out;
}

Emulator::Emulator(State& state, const Registry& registry) : state_(state), registry_(registry) {
  // An answer's body is written after its head; held back for the head's
  // acknowledgement, which a client delays, every call on a kept-alive
  // connection would take some 40 ms more than the service's.
  http_.set_tcp_nodelay(true);
  http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    Connection* conn = HttpServer::current();
    // The counted flag makes a kept-alive connection with ten service requests add one, not ten.
    if (conn && !conn->counted && !starts_with(req.path, "/_emulator/")) {
      conn->counted = true;
      state_.count_connection();
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http_.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // httplib calls this for error statuses in general, so an answer that already has a body, such
    // as an error envelope, must pass through unchanged.
    if (!res.body.empty()) return;
    res.set_content(html_page(res.status, "No route for " + req.method + " " + req.path), "text/html");
  });
  // httplib tries patterns in the order they were registered, so where two overlap, the one
  // installed first answers.
  install_service();
  install_storage();
  install_google();
  install_control();
}

bool Emulator::bind(const std::string& host, int port) {
  if (port == 0) {
    port = http_.bind_to_any_port(host);
    if (port <= 0) return false;
  } else if (!http_.bind_to_port(host, port)) {
    return false;
  }
  std::string url_host = host == "0.0.0.0" ? "127.0.0.1" : host == "::" ? "[::1]" : host;
  if (url_host.find(':') != std::string::npos && url_host.front() != '[') url_host = "[" + url_host + "]";
  base_url_ = "http://" + url_host + ":" + std::to_string(port);
  return true;
}

void Emulator::run() { http_.listen_after_bind(); }

void Emulator::stop() {
  {
    // Setting the flag under the mutex keeps a pause() from missing the wakeup between its check
    // and its sleep. Paused calls are woken before http_.stop() because they occupy pool workers.
    std::lock_guard lk(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  http_.stop();
}

void Emulator::pause(const std::string& operation, int milliseconds) {
  std::unique_lock lk(stop_mu_);
  auto& [now, most] = held_[operation];
  // Two overlapping calls leave the pair at {2, 2}, and at {0, 2} once both are done: the peak
  // stays.
  most = std::max(most, ++now);
  stop_cv_.wait_for(lk, std::chrono::milliseconds(milliseconds), [&] { return stopping_ || releases_ > 0; });
  // Each release frees one pause: of the woken waiters, the first to get the lock uses it up and
  // the others sleep on. A release that finds nobody waiting is kept and ends the next pause at
  // once.
  if (releases_ > 0) --releases_;
  --held_[operation].first;
}

void Emulator::release_pause() {
  {
    std::lock_guard lk(stop_mu_);
    ++releases_;
  }
  stop_cv_.notify_all();
}

// The operation name is the key for both the request log and fault matching, so a fault on
// StorageGet does not hit a HEAD request.
void Emulator::route(const std::string& method, const std::string& pattern, const std::string& operation,
                     Handler handler) {
  auto wrapped = [this, operation, handler](const httplib::Request& req, httplib::Response& res) {
    // HEAD requests reach the GET routes; storage tells the two apart.
    std::string op = req.method == "HEAD" && operation == "StorageGet" ? "StorageHead" : operation;
    serve(op, req, res, handler);
  };
  if (method == "GET") http_.Get(pattern, wrapped);
  else if (method == "POST") http_.Post(pattern, wrapped);
  else if (method == "PUT") http_.Put(pattern, wrapped);
  else if (method == "DELETE") http_.Delete(pattern, wrapped);
  else if (method == "PATCH") http_.Patch(pattern, wrapped);
}

// Failures become a plain 400 with an error field rather than the service's envelope.
void Emulator::control(const std::string& method, const std::string& pattern, Handler handler) {
  auto wrapped = [handler](const httplib::Request& req, httplib::Response& res) {
    try {
      handler(req, res);
    } catch (const std::exception& e) {
      send_json(res, 400, {{"error", e.what()}});
    }
  };
  if (method == "GET") http_.Get(pattern, wrapped);
  else if (method == "POST") http_.Post(pattern, wrapped);
  else if (method == "DELETE") http_.Delete(pattern, wrapped);
}

// Logging comes first, so a call that a fault later drops still shows in the log. take_fault()
// then uses up one firing of the matching fault, if there is one.
void Emulator::serve(const std::string& operation, const httplib::Request& req, httplib::Response& res,
                     const Handler& handler) {
  auto invoke = [&] {
    try {
      handler(req, res);
    } catch (const ApiError& e) {
      send_error(res, e.code(), e.what());
    } catch (const std::exception& e) {
      send_error(res, kServerError, std::string("internal error: ") + e.what());
    }
  };
  state_.log_request(operation, req);
  std::optional<Fault> fault = state_.take_fault(operation);
  if (!fault) {
    invoke();
    return;
  }
  // The delay goes before the handler, so the call's effects on State also happen late. It
  // combines with the other kinds.
  if (fault->delay_ms > 0) pause(operation, fault->delay_ms);
  const std::string& kind = fault->kind;
  bool cuts_body = kind == "reset" || kind == "truncate";
  // With process set, the handler's side effects take place although the client never gets its
  // answer, as when a reply is lost on the way.
  if (kind == "delay" || fault->process || cuts_body) invoke();
  if (kind == "delay") return;

  Connection* conn = HttpServer::current();
  // The abort mark makes the stream refuse writes, so not even the head goes out.
  if (kind == "drop") {
    if (conn) conn->abort = Abort::close;
    return;
  }
  if (cuts_body) {
    // Announce the whole answer, send the first half, then end the
    // connection: with a reset, or (truncate) with an orderly close.
    Abort how = kind == "reset" ? Abort::reset : Abort::close;
    if (!res.body.empty()) {
      std::string body = std::move(res.body);
      res.body.clear();
      std::string type = res.get_header_value("Content-Type");
      res.headers.erase("Content-Type");  // the provider sets its own
      res.set_content_provider(body.size(), type,
                               [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(body.data() + offset, std::min(length, body.size() - offset));
                               });
    }
    // With no body of known length to cut, the connection ends before the head is sent.
    if (!res.content_provider_ || res.content_length_ == 0) {
      if (conn) conn->abort = how;
      return;
    }
    // The old provider is copied out because the new one takes its place in res and must still
    // call it.
    auto inner = res.content_provider_;
    // For a 1000-byte body the head announces 1000 and cut is 500. The first calls are clamped to
    // end at byte 500; the call at offset 500 marks the connection and returns false, so httplib
    // stops.
    size_t cut = res.content_length_ / 2;
    res.content_provider_ = [inner, cut, conn, how](size_t offset, size_t length, httplib::DataSink& sink) {
      if (offset >= cut) {
        if (conn) conn->abort = how;
        return false;
      }
      return inner(offset, std::min(length, cut - offset), sink);
    };
    return;
  }
  // Starting from a fresh Response discards headers and body a processed handler left behind. The
  // version was set by httplib before routing and has to be carried over.
  std::string version = res.version;
  res = httplib::Response();
  res.version = version;
  if (kind == "http_status") {
    res.status = fault->status;
    res.set_content(fault->body, fault->content_type);
  } else if (kind == "envelope") {
    send_json(res, fault->status, {{"code", fault->code}, {"message", fault->message}, {"data", nullptr}});
  }
}

}  // namespace velmor::emulator
