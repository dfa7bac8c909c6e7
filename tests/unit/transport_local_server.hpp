#pragma once

// An HTTP server on 127.0.0.1 with a free port, run on its own thread for
// one test, plus the small fakes the transport tests share.

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "transport/client.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velmor::testing {

class LocalServer {
 public:
  LocalServer() {
    srv.set_keep_alive_max_count(1000);
    srv.set_keep_alive_timeout(1);  // bounds the stop when a client keeps a connection open
    srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lk(mu_);
      client_ports_.insert(req.remote_port);
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = srv.bind_to_any_port("127.0.0.1");
  }
  ~LocalServer() {
    srv.stop();
    if (thread_.joinable()) thread_.join();
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // The server starts serving when its address is first asked for, so the
  // routes a test sets up before are in place for its thread (a connection
  // alone orders nothing between the two threads for a race checker).
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  int port() const {
    std::call_once(started_, [this] {
      thread_ = std::thread([this] { srv.listen_after_bind(); });
      while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    return port_;
  }
  // Distinct client connections seen (by the client's source port).
  size_t connections() const {
    std::lock_guard lk(mu_);
    return client_ports_.size();
  }
  int requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

  mutable httplib::Server srv;

 private:
  int port_ = 0;
  mutable std::once_flag started_;
  mutable std::thread thread_;
  mutable std::mutex mu_;
  std::set<int> client_ports_;
  int requests_ = 0;
};

// Holds handlers until the test opens it (or a generous limit passes), and
// tells the test when a handler is waiting.
class Gate {
 public:
  void wait_in_handler() {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lk, std::chrono::seconds(20), [this] { return open_; });
  }
  bool wait_entered(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [this] { return entered_; });
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  ~Gate() { open(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// A port on 127.0.0.1 with nobody listening.
inline int refused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The proxy variables of the developer's shell must not reach the tests.
inline void clear_proxy_environment() {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                           "ALL_PROXY", "all_proxy", "REQUEST_METHOD"}) {
    ::unsetenv(name);
  }
}

class FakeTokens : public transport::TokenProvider {
 public:
  std::string current = "tok-1";
  std::string renewed = "tok-2";
  bool refresh_fails = false;
  int token_calls = 0;
  int refresh_calls = 0;

  std::string token(const util::Context&) override {
    ++token_calls;
    return current;
  }
  std::string refresh(const util::Context&) override {
    ++refresh_calls;
    if (refresh_fails) throw util::Error("renewal refused");
    current = renewed;
    return current;
  }
};

// Stands in for the backoff wait: records each wait and moves its own clock
// by it instead of waiting. A context that has ended stops it the way it
// stops a real wait, and then no time passes.
struct RecordedWaits {
  std::vector<util::Duration> waits;
  util::Duration elapsed{0};
  transport::Sleeper sleeper() {
    return [this](const util::Context& ctx, util::Duration d) {
      waits.push_back(d);
      ctx.check();
      elapsed += d;
    };
  }
};

inline void reply_json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

}  // namespace velmor::testing
