/*
 * Carries cancellation, deadline and time through a run and makes waits that they can cut short. A
 * CancelSource sets a flag, then writes to a pipe; contexts copied from one another share it, and
 * poll() on the read end wakes sleep_ctx() and the OnCancel thread. Nothing here reads the byte,
 * so the pipe stays readable for later waiters too.
 */
#include "util/context.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace velmor::util {

CancelSource::CancelSource() {
  if (::pipe(pipe_) == 0) {
    for (int fd : pipe_) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  } else {
    pipe_[0] = pipe_[1] = -1;
  }
}

CancelSource::~CancelSource() {
  for (int fd : pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void CancelSource::cancel() noexcept {
  // Only the first call writes, and the flag is set before the byte, so a woken thread finds it
  // set.
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  if (pipe_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(pipe_[1], &b, 1);
  }
}

Context Context::with_clock(MonotonicClock clock, JitterSource jitter) const {
  if (!clock || !jitter) throw std::logic_error("a run context needs a monotonic clock and a jitter source");
  Context c = *this;
  c.time_ = std::make_shared<const Time>(Time{std::move(clock), std::move(jitter)});
  return c;
}

const Context::Time& Context::time() const {
  if (!time_) throw std::logic_error("the run context has no clock: pass the run's dependencies");
  return *time_;
}

Clock::time_point Context::now() const { return time().clock(); }

const MonotonicClock& Context::clock() const { return time().clock; }

double Context::jitter() const { return time().jitter(); }

Context Context::shielded() const {
  Context c;
  c.source_ = abort_;
  c.abort_ = abort_;
  c.time_ = time_;
  return c;
}

Context Context::with_source(std::shared_ptr<CancelSource> source) const {
  Context c = *this;
  c.source_ = std::move(source);
  return c;
}

Context Context::with_deadline(Clock::time_point deadline) const {
  Context c = *this;
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

void Context::check() const {
  if (cancelled()) throw Cancelled();
  if (expired()) throw DeadlineExceeded();
}

void sleep_ctx(const Context& ctx, Clock::duration d) {
  if (d <= Clock::duration::zero()) return;
  auto until = ctx.now() + d;
  bool by_deadline = false;
  if (auto dl = ctx.deadline(); dl && *dl < until) {
    until = *dl;
    by_deadline = true;
  }
  for (;;) {
    ctx.check();
    auto now = ctx.now();
    if (now >= until) break;
    // Rounded up, because 0.4 ms cut to 0 would make poll() return at once and the loop spin.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd pfd{ctx.wake_fd(), POLLIN, 0};
    // Long waits go in slices that fit poll()'s int: 150 s becomes 60, 60 and 30.
    int n = ::poll(pfd.fd >= 0 ? &pfd : nullptr, pfd.fd >= 0 ? 1 : 0, static_cast<int>(left > 60000 ? 60000 : left));
    if (n < 0 && errno != EINTR) break;
  }
  // The deadline can pass between check() and the reading of the time, which ends the loop without
  // a throw.
  if (by_deadline) throw DeadlineExceeded();
  ctx.check();
}

OnCancel::OnCancel(const Context& ctx, std::function<void()> fn) {
  if (ctx.wake_fd() < 0) return;  // never cancelled
  thread_ = std::thread([ctx, fn = std::move(fn), done = done_] {
    pollfd fds[2] = {{ctx.wake_fd(), POLLIN, 0}, {done->wake_fd(), POLLIN, 0}};
    while (!ctx.cancelled() && !done->cancelled()) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    }
    // A cancel that came before the owner finished is told, even when the
    // owner finished before this thread woke.
    if (ctx.cancelled()) fn();
  });
}

OnCancel::~OnCancel() {
  // Wakes the thread from its endless poll(); joining first would hang.
  done_->cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace velmor::util
