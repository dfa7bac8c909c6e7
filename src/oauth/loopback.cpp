#include "oauth/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "util/context.hpp"
#include "util/error.hpp"

namespace velmor::oauth {

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr int kMaxConnections = 32;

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

int poll_ms(util::Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - util::Clock::now()).count();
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
  if (::listen(l.fd(), 16) != 0) throw util::Error(where + system_error("listen"));
  return l;
}

struct CallbackServer::Shared {
  Listener listener;
  CallbackHandler handler;
  util::Duration header_limit;
  util::CancelSource stop;  // readable once the server stops
  std::atomic<util::Clock::rep> stop_deadline{util::Clock::time_point::max().time_since_epoch().count()};
  std::atomic<int> live{0};

  // Waits until `fd` is ready for `events`; false on stop or at the deadline.
  bool wait(int fd, short events, util::Clock::time_point deadline, bool stop_ends_wait) const {
    for (;;) {
      pollfd fds[2] = {{fd, events, 0}, {stop_ends_wait ? stop.wake_fd() : -1, POLLIN, 0}};
      int n = ::poll(fds, 2, poll_ms(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || (fds[1].revents & POLLIN)) return false;
      return true;
    }
  }

  util::Clock::time_point write_deadline() const {
    auto end = util::Clock::now() + header_limit;
    auto stop = util::Clock::time_point(util::Clock::duration(stop_deadline.load()));
    return std::min(end, stop);
  }

  void serve(int fd) const;
};

void CallbackServer::Shared::serve(int fd) const {
  const auto header_deadline = util::Clock::now() + header_limit;
  std::string head;
  size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxHeaderBytes || !wait(fd, POLLIN, header_deadline, true)) return;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }

  CallbackRequest req;
  const std::string line = head.substr(0, head.find("\r\n"));
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  CallbackAnswer answer;
  if (sp2 == std::string::npos) {
    answer.status = 400;
    answer.body = "malformed request\n";
  } else {
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    answer = handler(req);
  }

  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_phrase(answer.status) + "\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (req.method != "HEAD") out += answer.body;

  const auto deadline = write_deadline();
  size_t sent = 0;
  while (sent < out.size()) {
    if (!wait(fd, POLLOUT, deadline, false)) return;
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
  // Read what the client still sends until it closes, so that closing our
  // end does not reset the connection before the answer was read.
  ::shutdown(fd, SHUT_WR);
  const auto drain_end = std::min(deadline, util::Clock::now() + std::chrono::seconds(1));
  char sink[1024];
  while (wait(fd, POLLIN, drain_end, true)) {
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
}

CallbackServer::CallbackServer(Listener listener, CallbackHandler handler, util::Duration header_limit)
    : shared_(std::make_shared<Shared>()) {
  shared_->listener = std::move(listener);
  shared_->handler = std::move(handler);
  shared_->header_limit = header_limit;
  if (shared_->stop.wake_fd() < 0) throw util::Error("callback server: no descriptor left for its stop signal");
  acceptor_ = std::thread([this] { accept_loop(); });
}

CallbackServer::~CallbackServer() { shutdown(std::chrono::seconds(2)); }

void CallbackServer::accept_loop() {
  const int lfd = shared_->listener.fd();
  for (;;) {
    pollfd fds[2] = {{lfd, POLLIN, 0}, {shared_->stop.wake_fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (shared_->live.fetch_add(1) >= kMaxConnections) {
      shared_->live.fetch_sub(1);
      ::close(fd);
      continue;
    }
    std::lock_guard lk(mu_);
    connections_.emplace_back([shared = shared_, fd] {
      shared->serve(fd);
      ::close(fd);
      shared->live.fetch_sub(1);
    });
  }
}

void CallbackServer::shutdown(util::Duration grace) {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  shared_->stop_deadline = (util::Clock::now() + std::chrono::duration_cast<util::Clock::duration>(grace))
                               .time_since_epoch()
                               .count();
  shared_->stop.cancel();
  if (acceptor_.joinable()) acceptor_.join();
  shared_->listener = Listener();
  std::lock_guard lk(mu_);
  for (auto& t : connections_) {
    if (t.joinable()) t.join();
  }
  connections_.clear();
}

}  // namespace velmor::oauth
