#include "transport/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "transport/message.hpp"

namespace velmor::transport {

// Asks the system resolver once more, on a helper thread so that a slow
// resolver cannot hold up a cancelled run: the library reports every failed
// lookup alike, but only "no such name" is permanent.
Lookup recheck_name(const util::Context& ctx, const std::string& host, const std::string& fallback) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
  };
  // Without a name there is nothing to look up, and "no such host" would name none.
  if (host.empty()) return {false, fallback};
  auto st = std::make_shared<State>();
  try {
    std::thread([st, host] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
      if (res) ::freeaddrinfo(res);
      std::lock_guard lk(st->mu);
      st->rc = rc;
      st->done = true;
      st->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {false, fallback};
  }
  auto give_up = ctx.now() + std::chrono::seconds(3);
  std::unique_lock lk(st->mu);
  while (!st->done && !ctx.done() && ctx.now() < give_up) {
    st->cv.wait_for(lk, std::chrono::milliseconds(50));
  }
  if (!st->done) return {false, fallback};
  switch (st->rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return {true, "no such host"};
    case 0:
      return {false, fallback};
    default:
      return {false, lower_first(::gai_strerror(st->rc))};
  }
}

}  // namespace velmor::transport
