#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "api/records.hpp"
#include "auth/store.hpp"
#include "transport/client.hpp"
#include "util/context.hpp"
#include "util/env.hpp"
#include "util/error.hpp"
#include "util/notify.hpp"
#include "util/secrets.hpp"

namespace velmor::auth {

// (context, secret, device id) → sign-in answer; the secret is a refresh
// token or a CLI key.
using RenewFunc = std::function<api::LoginData(const util::Context&, const std::string&, const std::string&)>;

// The shared cause of every "not signed in" error, recognisable by identity.
const std::shared_ptr<const util::Error>& err_not_logged_in();

// The bearer token of one run against one endpoint, from VELMOR_TOKEN,
// VELMOR_KEY or the stored credential, renewed at most once per run.
// What a session is made of: the endpoint and its store, the variables
// VELMOR_TOKEN and VELMOR_KEY as the run sees them, the renewal calls, the
// progress line sink and the wall clock.
struct SessionParts {
  std::string endpoint;
  Store store;
  std::string env_token;
  std::string env_key;
  RenewFunc refresh_fn;   // by refresh token
  RenewFunc exchange_fn;  // by CLI key
  util::Notify notify;
  util::WallClock now;  // required
  util::Secrets* secrets = nullptr;  // learns every token and key the session holds
};

class Session : public transport::TokenProvider {
 public:
  explicit Session(SessionParts parts);

  bool using_env_token() const { return !env_token_.empty(); }
  bool using_env_key() const { return env_token_.empty() && !env_key_.empty(); }
  const std::string& endpoint() const { return endpoint_; }

  // The stored credential of the endpoint, read at most once.
  std::optional<Credential> credential();

  std::string token(const util::Context& ctx) override;
  std::string refresh(const util::Context& ctx) override;

 private:
  std::optional<Credential> load_locked();
  // After a renewal call that failed without a refusal: the run may renew again.
  void give_back_renewal();
  std::string rotate(const util::Context& ctx);
  std::string rotate_env_key(const util::Context& ctx);
  void learn(const Credential& cred);

  std::string endpoint_;
  Store store_;
  RenewFunc refresh_fn_;
  RenewFunc exchange_fn_;
  util::Notify notify_;
  util::WallClock now_;
  util::Secrets* secrets_;
  std::string env_token_;
  std::string env_key_;

  std::mutex mu_;
  std::optional<Credential> cred_;
  bool loaded_ = false;
  bool refreshed_ = false;
  std::string env_key_token_;
  std::string env_key_device_id_;
};

// "velmor-cli-" and 16 hex digits from the cryptographic random source, or
// the fallback when that fails.
std::string new_device_id(const std::string& fallback_suffix);

// What a refused CLI key means, said the same way by the session that
// renews with one and by the sign-in that takes one.
std::string key_rejected_text(const std::string& endpoint);

}  // namespace velmor::auth
