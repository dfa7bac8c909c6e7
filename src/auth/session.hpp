#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "api/records.hpp"
#include "auth/share.hpp"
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
  // Shared with the other runs of the process; the session makes its own when none.
  std::shared_ptr<SessionShare> share;
};

// The bearer token of one run against one endpoint, from VELMOR_TOKEN,
// VELMOR_KEY or the stored credential. Renewal is one at a time across the
// threads of the process (through its share) and across processes (through
// the credentials file's lock): whoever comes second takes up the token the
// first one got, which costs nothing; a run renews at most once itself.
// Any thread of the run may use it.
class Session : public transport::TokenProvider {
 public:
  explicit Session(SessionParts parts);

  bool using_env_token() const { return !env_token_.empty(); }
  bool using_env_key() const { return env_token_.empty() && !env_key_.empty(); }
  const std::string& endpoint() const { return endpoint_; }

  // The stored credential of the endpoint, read at most once.
  std::optional<Credential> credential();

  std::string token(const util::Context& ctx) override;
  // Renews after the service rejected the token this thread last sent.
  std::string refresh(const util::Context& ctx) override;

 private:
  std::optional<Credential> load_locked();
  // Remembers the token as the one this thread sends next.
  std::string sent(std::string token);
  // The token this thread last sent, or the run's current one.
  std::string last_sent();
  // A token other than `known`, the one the caller had, from whoever
  // renewed first; or a renewal of this run's own.
  std::string rotate(const util::Context& ctx, const std::string& known);
  std::string rotate_env_key(const util::Context& ctx, const std::string& known);
  std::string renew(const util::Context& ctx, const Store::Held& file, const Credential& stored);
  // Takes up a credential someone else renewed; returns its token.
  std::string adopt(const Credential& cred);
  bool usable_instead_of(const Credential& cred, const std::string& known) const;
  // Uses up the run's one renewal: only the service's verdict does.
  void spend_renewal();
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
  std::shared_ptr<SessionShare> share_;
  std::string credential_key_;  // names this endpoint's credential in the share
  std::string exchange_key_;    // names VELMOR_KEY's exchange in the share

  std::mutex mu_;  // guards every member below
  std::optional<Credential> cred_;
  bool loaded_ = false;
  bool refreshed_ = false;
  std::map<std::thread::id, std::string> sent_;
};

// "velmor-cli-" and 16 hex digits from the cryptographic random source, or
// the fallback when that fails.
std::string new_device_id(const std::string& fallback_suffix);

// What a refused CLI key means, said the same way by the session that
// renews with one and by the sign-in that takes one.
std::string key_rejected_text(const std::string& endpoint);

}  // namespace velmor::auth
