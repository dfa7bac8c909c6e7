#include "oauth/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace velmor::oauth {

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

int poll_ms(util::Clock::time_point deadline, util::Clock::time_point now) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

}  // namespace

Listener::Listener(int fd) : fd_(fd) {}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::string Listener::address() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

Listener listen_loopback() {
  const std::string where = "listen tcp 127.0.0.1:0: ";
  Listener l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (l.fd() < 0) throw util::Error(where + system_error("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(l.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw util::Error(where + system_error("bind"));
  }
  if (::listen(l.fd(), SOMAXCONN) != 0) throw util::Error(where + system_error("listen"));
  return l;
}

namespace {

// One accepted connection of the callback server, moved along by the loop.
struct Connection {
  enum class Phase { kReading, kWriting, kDraining };
  int fd = -1;
  Phase phase = Phase::kReading;
  util::Clock::time_point deadline;  // of the phase it is in
  std::string head;                  // the request read so far
  util::Clock::time_point last_read;  // accepted, or its last bytes came
  std::string answer;                // while writing: the whole answer
  size_t sent = 0;
  util::Clock::time_point write_deadline;
};

std::string render(const CallbackRequest& req, const CallbackAnswer& answer) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_phrase(answer.status) + "\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (req.method != "HEAD") out += answer.body;
  return out;
}

bool would_block(ssize_t n) { return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR); }

}  // namespace

struct CallbackServer::Shared {
  Listener listener;
  CallbackHandler handler;
  util::MonotonicClock clock;
  util::Duration header_limit;
  util::CancelSource stop;  // readable once the server stops
  std::atomic<util::Clock::rep> stop_deadline{util::Clock::time_point::max().time_since_epoch().count()};
  std::vector<Connection> conns;

  util::Clock::time_point grace_end() const {
    return util::Clock::time_point(util::Clock::duration(stop_deadline.load()));
  }

  void run();
  void accept_pending();
  void evict_slowest();
  // Moves every connection on as far as it goes without waiting and closes
  // the finished ones; `ready` holds poll()'s verdict per connection, absent:
  // every one is tried.
  void serve(const pollfd* ready);
  // Moves one connection on after poll() reported `revents` for it; false
  // once it is done with and should be closed.
  bool advance(Connection& c, short revents);
  bool answer(Connection& c);
  bool send_some(Connection& c);
};

void CallbackServer::Shared::serve(const pollfd* ready) {
  size_t kept = 0;
  for (size_t i = 0; i < conns.size(); ++i) {
    if (advance(conns[i], ready ? ready[i].revents : POLLIN)) {
      if (kept != i) conns[kept] = std::move(conns[i]);
      ++kept;
    } else {
      ::close(conns[i].fd);
    }
  }
  conns.resize(kept);
}

void CallbackServer::Shared::evict_slowest() {
  auto slowest = conns.end();
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    if (it->phase != Connection::Phase::kReading) continue;
    if (slowest == conns.end() || it->head.size() < slowest->head.size() ||
        (it->head.size() == slowest->head.size() && it->last_read < slowest->last_read)) {
      slowest = it;
    }
  }
  if (slowest == conns.end()) return;
  ::close(slowest->fd);
  conns.erase(slowest);
}

void CallbackServer::Shared::accept_pending() {
  // A bounded number per round, so a flood cannot keep the loop from serving.
  for (size_t round = 0; round < kMaxConnections; ++round) {
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // Full: first let go of connections whose client has gone or whose
    // request is in, then of the one still reading that has sent least for
    // longest, so that a flood of connections trickling bytes cannot keep
    // the browser's out for the whole header limit.
    if (conns.size() >= kMaxConnections) serve(nullptr);
    if (conns.size() >= kMaxConnections) evict_slowest();
    if (conns.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    Connection c;
    c.fd = fd;
    c.last_read = clock();
    c.deadline = c.last_read + header_limit;
    conns.push_back(std::move(c));
  }
}

bool CallbackServer::Shared::answer(Connection& c) {
  CallbackRequest req;
  const std::string line = c.head.substr(0, c.head.find("\r\n"));
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  CallbackAnswer reply;
  if (sp2 == std::string::npos) {
    reply.status = 400;
    reply.body = "malformed request\n";
  } else {
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    try {
      reply = handler(req);
    } catch (const std::exception&) {
      return false;
    }
  }
  c.answer = render(req, reply);
  c.head.clear();
  c.phase = Connection::Phase::kWriting;
  c.write_deadline = std::min(clock() + header_limit, grace_end());
  c.deadline = c.write_deadline;
  return send_some(c);
}

bool CallbackServer::Shared::send_some(Connection& c) {
  while (c.sent < c.answer.size()) {
    const ssize_t n = ::send(c.fd, c.answer.data() + c.sent, c.answer.size() - c.sent, MSG_NOSIGNAL);
    if (would_block(n)) return true;
    if (n <= 0) return false;
    c.sent += static_cast<size_t>(n);
  }
  // Read what the client still sends until it closes, so that closing our
  // end does not reset the connection before the answer was read.
  ::shutdown(c.fd, SHUT_WR);
  c.answer.clear();
  c.phase = Connection::Phase::kDraining;
  c.deadline = std::min(c.write_deadline, clock() + std::chrono::seconds(1));
  return true;
}

bool CallbackServer::Shared::advance(Connection& c, short revents) {
  if (revents == 0) return true;
  if (c.phase == Connection::Phase::kWriting) return send_some(c);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (would_block(n)) return true;
    if (n <= 0) return false;
    if (c.phase == Connection::Phase::kDraining) continue;
    c.head.append(buf, static_cast<size_t>(n));
    c.last_read = clock();
    if (c.head.find("\r\n\r\n") != std::string::npos) return answer(c);
    if (c.head.size() > kMaxHeaderBytes) return false;
  }
}

void CallbackServer::Shared::run() {
  std::vector<pollfd> fds;
  for (;;) {
    const bool stopping = stop.cancelled();
    const auto now = clock();
    // Reap what is done: past its deadline, or (once stopping) anything but
    // an answer still being written within the grace.
    std::erase_if(conns, [&](const Connection& c) {
      const bool keep = now < c.deadline && (!stopping || (c.phase == Connection::Phase::kWriting && now < grace_end()));
      if (!keep) ::close(c.fd);
      return !keep;
    });
    if (stopping && conns.empty()) return;

    fds.clear();
    util::Clock::time_point next = util::Clock::time_point::max();
    for (const auto& c : conns) {
      fds.push_back({c.fd, static_cast<short>(c.phase == Connection::Phase::kWriting ? POLLOUT : POLLIN), 0});
      next = std::min(next, c.deadline);
    }
    if (stopping) next = std::min(next, grace_end());
    const size_t own = fds.size();
    if (!stopping) {
      fds.push_back({listener.fd(), POLLIN, 0});
      fds.push_back({stop.wake_fd(), POLLIN, 0});
    }
    const int timeout = next == util::Clock::time_point::max() ? -1 : poll_ms(next, clock());
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;

    // Connections first, so that slots freed by closed ones take new ones.
    serve(fds.data());
    if (!stopping && (fds[own].revents & POLLIN)) accept_pending();
  }
}

CallbackServer::CallbackServer(Listener listener, CallbackHandler handler, util::MonotonicClock clock,
                               util::Duration header_limit)
    : shared_(std::make_shared<Shared>()) {
  if (!clock) throw std::logic_error("the callback server needs a monotonic clock");
  shared_->listener = std::move(listener);
  shared_->handler = std::move(handler);
  shared_->clock = std::move(clock);
  shared_->header_limit = header_limit;
  if (shared_->stop.wake_fd() < 0) throw util::Error("callback server: no descriptor left for its stop signal");
  const int flags = ::fcntl(shared_->listener.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(shared_->listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw util::Error("callback server: " + system_error("fcntl"));
  }
  loop_ = std::thread([shared = shared_] { shared->run(); });
}

CallbackServer::~CallbackServer() { shutdown(std::chrono::seconds(2)); }

void CallbackServer::shutdown(util::Duration grace) {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  shared_->stop_deadline = (shared_->clock() + std::chrono::duration_cast<util::Clock::duration>(grace))
                               .time_since_epoch()
                               .count();
  shared_->stop.cancel();
  if (loop_.joinable()) loop_.join();
  for (const auto& c : shared_->conns) ::close(c.fd);
  shared_->conns.clear();
  shared_->listener = Listener();
}

}  // namespace velmor::oauth
