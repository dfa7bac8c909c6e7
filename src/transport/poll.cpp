/*
 * Runs an attached transfer until it ends or breaks a limit. drive() alternates
 * curl_multi_perform() with curl_multi_poll(), and between them checks cancellation, deadline,
 * idle time and average speed against the counters in Transfer. The limits also shorten the wait,
 * so the loop wakes when one could next be broken. On an early return the handle is still
 * attached, and the caller must remove it.
 */
#include "transport/poll.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "util/duration.hpp"
#include "util/strings.hpp"

namespace velmor::transport {

using util::Clock;

long long ceil_ms(Clock::duration d) {
  // Rounding up avoids waking just before the moment and spinning: 1.5 ms gives 2, and a moment
  // already past gives 1.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms < 1 ? 1 : ms;
}

namespace {

std::string rate_text(int64_t bytes_per_second) {
  // 2048 reads "2 KiB/s", 1500 reads "1500 B/s".
  if (bytes_per_second % 1024 == 0) return util::format("%lld KiB/s", static_cast<long long>(bytes_per_second / 1024));
  return util::format("%lld B/s", static_cast<long long>(bytes_per_second));
}

// Watches a transfer's average speed against its floor.
class SpeedWatch {
 public:
  SpeedWatch(const SpeedFloor& floor, Clock::time_point start) : floor_(floor), since_(start) {}
  bool active() const { return floor_.bytes_per_second > 0 && floor_.over > util::Duration::zero(); }

  // Whether the transfer stayed below the floor for the whole stretch;
  // otherwise, how long until that could first be the case.
  bool stalled(Clock::time_point now, int64_t moved, Clock::duration& until) {
    const double seconds = std::chrono::duration<double>(now - since_).count();
    // With a floor of 1000 B/s over 30 s, 12000 bytes after 10 s restart the stretch. If each
    // later check finds the average below the floor, the first one 30 s or more after that reports
    // a stall.
    if (static_cast<double>(moved - moved_since_) >= static_cast<double>(floor_.bytes_per_second) * seconds) {
      // The average kept up so far: a new stretch starts now.
      since_ = now;
      moved_since_ = moved;
    } else if (now - since_ >= floor_.over) {
      return true;
    }
    until = since_ + floor_.over - now;
    return false;
  }
  std::string text() const {
    return "transfer stalled: slower than " + rate_text(floor_.bytes_per_second) + " for " +
           util::format_duration(floor_.over);
  }

 private:
  SpeedFloor floor_;
  Clock::time_point since_;
  int64_t moved_since_ = 0;
};

}  // namespace

LoopEnd drive(CURLM* m, CURL* e, const util::Context& ctx, const Transfer& t) {
  const auto idle = t.req.idle_limit;
  SpeedWatch speed(t.req.speed_floor, ctx.now());
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
      return {NetFailure::kLocal, curl_multi_strerror(mc)};
    }
    // Tested before the context, so a transfer that has just finished keeps its result even if a
    // cancel came meanwhile.
    if (running == 0) break;
    if (ctx.cancelled()) return {NetFailure::kCancelled, "context canceled"};
    if (ctx.expired()) return {NetFailure::kDeadline, "context deadline exceeded"};
    const Clock::time_point now = ctx.now();
    long long wait_ms = 1000;
    if (auto dl = ctx.deadline()) wait_ms = std::min(wait_ms, ceil_ms(*dl - now));
    if (idle > util::Duration::zero()) {
      auto quiet = now - t.last_moved;
      if (quiet >= idle) {
        return {NetFailure::kTimeout, "transfer stalled: no data moved for " + util::format_duration(idle)};
      }
      wait_ms = std::min(wait_ms, ceil_ms(idle - quiet));
    }
    if (speed.active()) {
      Clock::duration until{};
      if (speed.stalled(now, t.moved_bytes, until)) return {NetFailure::kTimeout, speed.text()};
      wait_ms = std::min(wait_ms, ceil_ms(until));
    }
    curl_waitfd wake{};
    unsigned nwake = 0;
    // A readable wake descriptor ends the poll early; without one, a cancel is noticed after at
    // most the 1 s wait.
    if (ctx.wake_fd() >= 0) {
      wake.fd = ctx.wake_fd();
      wake.events = CURL_WAIT_POLLIN;
      nwake = 1;
    }
    if (CURLMcode mc = curl_multi_poll(m, nwake ? &wake : nullptr, nwake, static_cast<int>(wait_ms), nullptr);
        mc != CURLM_OK) {
      return {NetFailure::kLocal, curl_multi_strerror(mc)};
    }
  }
  LoopEnd end;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    // The transfer's own result arrives only in this message.
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) end.rc = msg->data.result;
  }
  return end;
}

}  // namespace velmor::transport
