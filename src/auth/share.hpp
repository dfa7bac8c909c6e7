#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "auth/store.hpp"
#include "util/context.hpp"

namespace velmor::auth {

// What the sessions of one process share, so that the runs it serves at
// once renew a session once between them rather than each spending the
// same refresh token: the turn to renew, the credential each endpoint was
// last renewed or adopted with, and the token each VELMOR_KEY was last
// exchanged for. Made once by whoever serves many runs; a run without one
// makes its own. Any thread may use it.
class SessionShare {
 public:
  // The right to renew, held by one thread of the process at a time, from
  // take_turn until the object goes.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : share_(std::exchange(other.share_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class SessionShare;
    explicit Turn(SessionShare* share) : share_(share) {}
    SessionShare* share_;
  };
  // Waits while another thread holds the turn; the wait ends with `ctx`
  // (util::Cancelled, util::DeadlineExceeded).
  Turn take_turn(const util::Context& ctx);

  // The credential kept under `key`, if any.
  std::optional<Credential> credential(const std::string& key) const;
  void keep_credential(const std::string& key, const Credential& cred);

  // A key's exchange: the token it gave (empty before the first) and the
  // device id every exchange of the key in this process names.
  struct Exchange {
    std::string token;
    std::string device_id;
  };
  Exchange exchange(const std::string& key) const;
  void keep_exchange(const std::string& key, const Exchange& exchange);

 private:
  void end_turn() noexcept;

  mutable std::mutex mu_;  // guards every member below
  std::condition_variable turn_free_;
  bool turn_taken_ = false;
  std::map<std::string, Credential> credentials_;
  std::map<std::string, Exchange> exchanges_;
};

}  // namespace velmor::auth
