#include "auth/share.hpp"

#include <chrono>

namespace velmor::auth {

namespace {

// A condition variable cannot watch the cancel pipe: a waiter looks at its
// context this often. The turn is only waited for while a renewal is out.
constexpr auto kTurnCheck = std::chrono::milliseconds(20);

}  // namespace

SessionShare::Turn::~Turn() {
  if (share_) share_->end_turn();
}

SessionShare::Turn SessionShare::take_turn(const util::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  while (turn_taken_) {
    ctx.check();
    turn_free_.wait_for(lock, kTurnCheck);
  }
  turn_taken_ = true;
  return Turn(this);
}

void SessionShare::end_turn() noexcept {
  {
    std::lock_guard<std::mutex> lock(mu_);
    turn_taken_ = false;
  }
  turn_free_.notify_all();
}

std::optional<Credential> SessionShare::credential(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = credentials_.find(key);
  if (it == credentials_.end()) return std::nullopt;
  return it->second;
}

void SessionShare::keep_credential(const std::string& key, const Credential& cred) {
  std::lock_guard<std::mutex> lock(mu_);
  credentials_[key] = cred;
}

SessionShare::Exchange SessionShare::exchange(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = exchanges_.find(key);
  return it == exchanges_.end() ? Exchange{} : it->second;
}

void SessionShare::keep_exchange(const std::string& key, const Exchange& exchange) {
  std::lock_guard<std::mutex> lock(mu_);
  exchanges_[key] = exchange;
}

}  // namespace velmor::auth
