#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/clock.hpp"
#include "util/duration.hpp"

namespace velmor::oauth {

// A listening TCP socket, closed with the object.
class Listener {
 public:
  Listener() = default;
  explicit Listener(int fd);
  ~Listener();
  Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // "127.0.0.1:54321": the address the socket listens on.
  std::string address() const;

 private:
  int fd_ = -1;
};

// Listens on a free port of 127.0.0.1. Throws util::Error naming the
// address and the system's reason when that is not possible.
Listener listen_loopback();

// One request to the callback server: the method and the target as sent
// ("/?code=...&state=...").
struct CallbackRequest {
  std::string method;
  std::string target;
};

struct CallbackAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers every request; runs on the server's one thread and must not
// block.
using CallbackHandler = std::function<CallbackAnswer(const CallbackRequest&)>;

// A small HTTP/1.1 server for the sign-in redirect. One thread serves every
// connection from a single poll loop, at most kMaxConnections at a time: when
// they are all taken, the one still sending its request that has sent least
// for longest makes way for a new one, and with none such the new one is
// closed at once. Each
// connection sends one request (its headers within `header_limit`, or it is
// closed) and gets one answer, then it closes and its slot is free again.
// Its limits are measured on `clock`, read from the server's thread.
class CallbackServer {
 public:
  static constexpr size_t kMaxConnections = 32;

  CallbackServer(Listener listener, CallbackHandler handler, util::MonotonicClock clock,
                 util::Duration header_limit = std::chrono::seconds(10));
  // Shuts down with a grace of two seconds.
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // Stops accepting, lets answers being written finish within `grace` and
  // closes every connection; returns once the server's thread has ended.
  void shutdown(util::Duration grace);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread loop_;
  std::mutex mu_;
  bool stopped_ = false;
};

}  // namespace velmor::oauth
