/*
 * Hands out the access token for one endpoint and renews it once it has expired or been rejected.
 * A token from the environment comes first and is never renewed; next comes an environment key,
 * exchanged for a token kept in the SessionShare; last the credential in the store. For the last
 * two, the token given out is noted per thread, so that refresh() knows which one was turned down.
 * A renewal waits for the share's turn, and for a stored credential also for the file lock, then
 * looks for a newer token before asking the service. mu_ guards the cached credential, the
 * per-thread tokens and the used-up flag.
 */
#include "auth/session.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>

#include "errors/errors.hpp"
#include "transport/errors.hpp"
#include "util/strings.hpp"

namespace velmor::auth {

namespace {

// The shared not-logged-in error is the cause unless the caller passes another; env_token_rejected
// passes nullptr to leave it out.
errors::CLIError unauthenticated(std::string message, std::string next,
                                 std::shared_ptr<const util::Error> cause = err_not_logged_in()) {
  return errors::unauthenticated(std::move(message), std::move(next), std::move(cause));
}

errors::CLIError not_logged_in(const std::string& endpoint) {
  return unauthenticated("not logged in to " + endpoint,
                         "run `velmor login --endpoint " + endpoint + "`, or set VELMOR_TOKEN for non-interactive use");
}

errors::CLIError session_expired(const std::string& endpoint) {
  return unauthenticated("session for " + endpoint + " has expired and could not be renewed",
                         "run `velmor login --endpoint " + endpoint + "`");
}

errors::CLIError key_rejected(const std::string& endpoint) {
  return unauthenticated(key_rejected_text(endpoint),
                         "issue a new key in the web app and run `velmor login --method key --endpoint " + endpoint +
                             "` (or update VELMOR_KEY)");
}

errors::CLIError env_token_rejected(const std::string& endpoint) {
  return unauthenticated("the VELMOR_TOKEN token was rejected by " + endpoint,
                         "issue a fresh token, or unset VELMOR_TOKEN and run `velmor login`", nullptr);
}

// Only the service's own refusal rejects a refresh token or a key. A network
// failure, a timeout, a cancelled run or a temporary server failure says
// nothing about them: that failure is reported as it is, and the renewal
// may be tried again when the call is retried.
bool is_refusal(const std::exception& e) {
  // Both are looked for through the whole chain, since a cancelled or timed-out call may arrive
  // wrapped in another error.
  if (util::find_in_chain<util::Cancelled>(e) || util::find_in_chain<util::DeadlineExceeded>(e)) return false;
  if (util::find_in_chain<transport::NetworkError>(e)) return false;
  if (auto* api = dynamic_cast<const transport::APIError*>(&e)) return !api->retryable();
  return true;
}

// How long a caller waits for another's renewal before it gives up.
constexpr auto kRenewalWait = std::chrono::seconds(60);

// Takes what `wait` (the caller's context, with kRenewalWait more at most)
// lets it wait for; when only that minute ran out, the session is over.
template <class Take>
auto within_renewal_wait(const util::Context& ctx, const std::string& endpoint, Take&& take) -> decltype(take()) {
  try {
    return take();
  } catch (const util::DeadlineExceeded&) {
    // Tells the two limits apart: a caller with 10 seconds left gets its own deadline error, while
    // one with five minutes left has hit the 60-second limit and is told that the session expired.
    if (ctx.expired()) throw;
    throw session_expired(endpoint);
  }
}

}  // namespace

const std::shared_ptr<const util::Error>& err_not_logged_in() {
  static const auto err = std::make_shared<const util::Error>("not logged in");
  return err;
}

std::string key_rejected_text(const std::string& endpoint) {
  return "the CLI key for " + endpoint + " was rejected: it may have been revoked, or the account is frozen";
}

std::string new_device_id(const std::string& fallback_suffix) {
  unsigned char bytes[8];
  // Eight random bytes give 16 hex digits. If the generator fails, the id ends in the caller's
  // suffix and is no longer unique.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "velmor-cli-" + fallback_suffix;
  return "velmor-cli-" + util::hex_lower(bytes, sizeof bytes);
}

// The two keys are built from members, because `parts` has been moved from by then; members
// initialise in declaration order, so store_, endpoint_ and env_key_ must be declared before them.
// Without a share from outside, the session gets its own and does not coordinate renewals with
// other sessions.
Session::Session(SessionParts parts)
    : endpoint_(std::move(parts.endpoint)),
      store_(std::move(parts.store)),
      refresh_fn_(std::move(parts.refresh_fn)),
      exchange_fn_(std::move(parts.exchange_fn)),
      notify_(std::move(parts.notify)),
      now_(std::move(parts.now)),
      secrets_(parts.secrets),
      env_token_(util::trim(parts.env_token)),
      env_key_(util::trim(parts.env_key)),
      share_(parts.share ? std::move(parts.share) : std::make_shared<SessionShare>()),
      credential_key_(store_.path().string() + "\n" + endpoint_),
      exchange_key_(endpoint_ + "\n" + env_key_) {
  if (!now_) throw std::logic_error("a session needs a wall clock");
  if (secrets_) {
    secrets_->add(env_token_);
    secrets_->add(env_key_);
  }
}

// Must not lock mu_: load_locked calls it with the mutex held.
void Session::learn(const Credential& cred) {
  if (!secrets_) return;
  secrets_->add(cred.token);
  secrets_->add(cred.refresh_token);
  secrets_->add(cred.cli_key);
}

// Takes mu_ itself, so the caller must not hold it. Nothing here clears the flag again.
void Session::spend_renewal() {
  std::lock_guard<std::mutex> lock(mu_);
  refreshed_ = true;
}

// The caller holds mu_. A missing credential is remembered as well, so the store is not read again
// for it; if the read throws, loaded_ stays false and the next call tries again.
std::optional<Credential> Session::load_locked() {
  if (loaded_) return cred_;
  cred_ = store_.get(endpoint_);
  loaded_ = true;
  if (cred_) learn(*cred_);
  return cred_;
}

std::optional<Credential> Session::credential() {
  std::lock_guard<std::mutex> lock(mu_);
  return load_locked();
}

// Kept per thread because calls can overlap: if one thread sent "t1" and another has since
// received "t2", a rejection in the first is about "t1".
std::string Session::sent(std::string token) {
  std::lock_guard<std::mutex> lock(mu_);
  sent_[std::this_thread::get_id()] = token;
  return token;
}

// A thread that was given no token yet falls back to the shared exchange, or to the stored
// credential.
std::string Session::last_sent() {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = sent_.find(std::this_thread::get_id()); it != sent_.end()) return it->second;
  if (!env_key_.empty()) return share_->exchange(exchange_key_).token;
  auto cred = load_locked();
  return cred ? cred->token : std::string();
}

std::string Session::token(const util::Context& ctx) {
  if (!env_token_.empty()) return env_token_;
  if (!env_key_.empty()) {
    std::string shared = share_->exchange(exchange_key_).token;
    // The empty `known` accepts whatever token another thread fetched during the wait.
    if (shared.empty()) return sent(rotate_env_key(ctx, ""));
    if (secrets_) secrets_->add(shared);
    return sent(std::move(shared));
  }
  std::string expired;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto cred = load_locked();
    if (!cred) throw not_logged_in(endpoint_);
    if (!cred->access_expired(now_())) {
      // Written directly, since sent() would lock mu_ a second time. For the same reason the block
      // ends before rotate is called.
      sent_[std::this_thread::get_id()] = cred->token;
      return cred->token;
    }
    expired = cred->token;
  }
  return sent(rotate(ctx, expired));
}

std::string Session::refresh(const util::Context& ctx) {
  if (!env_token_.empty()) throw env_token_rejected(endpoint_);
  // Must run on the thread that sent the rejected token, and before sent() overwrites its entry.
  const std::string rejected = last_sent();
  return sent(env_key_.empty() ? rotate(ctx, rejected) : rotate_env_key(ctx, rejected));
}

// `known` is the expired or rejected token. With known "t1", a stored "t1" is refused even if its
// date is still good, while an unexpired "t2" is taken and saves a renewal.
bool Session::usable_instead_of(const Credential& cred, const std::string& known) const {
  return !cred.token.empty() && cred.token != known && !cred.access_expired(now_());
}

std::string Session::adopt(const Credential& cred) {
  learn(cred);
  share_->keep_credential(credential_key_, cred);
  std::lock_guard<std::mutex> lock(mu_);
  cred_ = cred;
  loaded_ = true;
  return cred.token;
}

std::string Session::rotate(const util::Context& ctx, const std::string& known) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked before any waiting, so a user without a login gets the error at once.
    if (!load_locked()) throw not_logged_in(endpoint_);
  }
  // The process's turn first, the file's lock second, never the other way:
  // a thread waiting for the turn holds no lock.
  const util::Context wait = ctx.with_timeout(kRenewalWait);
  SessionShare::Turn turn = within_renewal_wait(ctx, endpoint_, [&] { return share_->take_turn(wait); });
  // Another thread of this process may have renewed while this one waited...
  if (auto cached = share_->credential(credential_key_); cached && usable_instead_of(*cached, known)) {
    return adopt(*cached);
  }
  const Store::Held file = within_renewal_wait(ctx, endpoint_, [&] { return store_.hold(wait); });
  // ...or another process, which wrote its renewal before letting the lock go.
  auto stored = file.get(endpoint_);
  // The file is read afresh under its lock, as the cached copy may predate another process's login
  // or logout.
  if (!stored) throw not_logged_in(endpoint_);
  if (usable_instead_of(*stored, known)) return adopt(*stored);
  // Passes `ctx` rather than `wait`, so the 60-second limit covers the waiting and not the request
  // itself.
  return renew(ctx, file, *stored);
}

// The caller holds the turn and the file lock until this returns.
std::string Session::renew(const util::Context& ctx, const Store::Held& file, const Credential& stored) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // One renewal per session: needing a second means the new token did not last either. Adopting
    // someone else's token does not count.
    if (refreshed_) throw session_expired(endpoint_);
  }
  // A stored key always wins over a refresh token: it never expires.
  const bool by_key = !stored.cli_key.empty();
  if (by_key && !exchange_fn_) throw session_expired(endpoint_);
  if (!by_key && (stored.refresh_token.empty() || stored.refresh_expired(now_()) || !refresh_fn_)) {
    throw session_expired(endpoint_);
  }

  api::LoginData data;
  try {
    data = by_key ? exchange_fn_(ctx, stored.cli_key, stored.device_id)
                  : refresh_fn_(ctx, stored.refresh_token, stored.device_id);
  } catch (const std::exception& e) {
    if (!is_refusal(e)) throw;
    spend_renewal();
    if (by_key) throw key_rejected(endpoint_);
    throw session_expired(endpoint_);
  }
  spend_renewal();
  Credential next = credential_from_login(endpoint_, data);
  learn(next);
  // The login answer has no CLI key field, so without this copy the write below would drop the key
  // from the store.
  if (by_key) next.cli_key = stored.cli_key;
  if (next.device_id.empty()) next.device_id = stored.device_id;
  // Written while the lock is held, so a process waiting for it finds this token and need not
  // renew again.
  file.put(next);
  adopt(next);
  if (notify_) {
    notify_(by_key ? "session renewed with the stored CLI key (valid until " + next.expires_at + ")"
                  : "session renewed (valid until " + next.expires_at + ")");
  }
  return next.token;
}

// Needs no file lock, because the exchanged token is kept in the share and not written to the
// store.
std::string Session::rotate_env_key(const util::Context& ctx, const std::string& known) {
  const util::Context wait = ctx.with_timeout(kRenewalWait);
  SessionShare::Turn turn = within_renewal_wait(ctx, endpoint_, [&] { return share_->take_turn(wait); });
  SessionShare::Exchange ex = share_->exchange(exchange_key_);
  // Another call of this process exchanged the key while this one waited.
  if (!ex.token.empty() && ex.token != known) {
    if (secrets_) secrets_->add(ex.token);
    return ex.token;
  }
  // The first exchange only fetches a token; one after a rejection uses up the renewal.
  const bool after_rejection = !ex.token.empty();
  if (after_rejection) {
    std::lock_guard<std::mutex> lock(mu_);
    if (refreshed_) throw key_rejected(endpoint_);
  }
  if (ex.device_id.empty()) {
    ex.device_id = new_device_id("envkey");
    // Saved before the exchange, so a retry after a network failure presents the same device id.
    share_->keep_exchange(exchange_key_, ex);
  }
  if (!exchange_fn_) throw key_rejected(endpoint_);
  api::LoginData data;
  try {
    data = exchange_fn_(ctx, env_key_, ex.device_id);
  } catch (const std::exception& e) {
    if (!is_refusal(e)) throw;
    if (after_rejection) spend_renewal();
    throw key_rejected(endpoint_);
  }
  if (after_rejection) spend_renewal();
  if (secrets_) {
    secrets_->add(data.token);
    secrets_->add(data.refresh_token);
  }
  share_->keep_exchange(exchange_key_, {data.token, ex.device_id});
  return data.token;
}

}  // namespace velmor::auth
