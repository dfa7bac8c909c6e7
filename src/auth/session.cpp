#include "auth/session.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "errors/errors.hpp"
#include "transport/errors.hpp"
#include "util/strings.hpp"

namespace velmor::auth {

namespace {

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
  if (util::find_in_chain<util::Cancelled>(e) || util::find_in_chain<util::DeadlineExceeded>(e)) return false;
  if (util::find_in_chain<transport::NetworkError>(e)) return false;
  if (auto* api = dynamic_cast<const transport::APIError*>(&e)) return !api->retryable();
  return true;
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
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "velmor-cli-" + fallback_suffix;
  return "velmor-cli-" + util::hex_lower(bytes, sizeof bytes);
}

Session::Session(SessionParts parts)
    : endpoint_(std::move(parts.endpoint)),
      store_(std::move(parts.store)),
      refresh_fn_(std::move(parts.refresh_fn)),
      exchange_fn_(std::move(parts.exchange_fn)),
      notify_(std::move(parts.notify)),
      now_(std::move(parts.now)),
      secrets_(parts.secrets),
      env_token_(util::trim(parts.env_token)),
      env_key_(util::trim(parts.env_key)) {
  if (!now_) throw std::logic_error("a session needs a wall clock");
  if (secrets_) {
    secrets_->add(env_token_);
    secrets_->add(env_key_);
  }
}

void Session::learn(const Credential& cred) {
  if (!secrets_) return;
  secrets_->add(cred.token);
  secrets_->add(cred.refresh_token);
  secrets_->add(cred.cli_key);
}

void Session::give_back_renewal() {
  std::lock_guard<std::mutex> lock(mu_);
  refreshed_ = false;
}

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

std::string Session::token(const util::Context& ctx) {
  if (!env_token_.empty()) return env_token_;
  if (!env_key_.empty()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!env_key_token_.empty()) return env_key_token_;
    }
    return rotate(ctx);
  }
  std::unique_lock<std::mutex> lock(mu_);
  auto cred = load_locked();
  if (!cred) throw not_logged_in(endpoint_);
  if (cred->access_expired(now_())) {
    lock.unlock();
    return rotate(ctx);
  }
  return cred->token;
}

std::string Session::refresh(const util::Context& ctx) { return rotate(ctx); }

std::string Session::rotate(const util::Context& ctx) {
  if (!env_token_.empty()) throw env_token_rejected(endpoint_);
  if (!env_key_.empty()) return rotate_env_key(ctx);

  std::string refresh_token, device_id, cli_key;
  bool refresh_expired = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto cred = load_locked();
    if (!cred) throw not_logged_in(endpoint_);
    if (refreshed_) throw session_expired(endpoint_);
    refreshed_ = true;
    refresh_token = cred->refresh_token;
    device_id = cred->device_id;
    cli_key = cred->cli_key;
    refresh_expired = cred->refresh_expired(now_());
  }

  // A stored key always wins over a refresh token: it never expires.
  const bool by_key = !cli_key.empty();
  if (by_key && !exchange_fn_) throw session_expired(endpoint_);
  if (!by_key && (refresh_token.empty() || refresh_expired || !refresh_fn_)) throw session_expired(endpoint_);

  api::LoginData data;
  try {
    data = by_key ? exchange_fn_(ctx, cli_key, device_id) : refresh_fn_(ctx, refresh_token, device_id);
  } catch (const std::exception& e) {
    if (!is_refusal(e)) {
      give_back_renewal();
      throw;
    }
    if (by_key) throw key_rejected(endpoint_);
    throw session_expired(endpoint_);
  }
  Credential next = credential_from_login(endpoint_, data);
  learn(next);
  if (by_key) next.cli_key = cli_key;
  if (next.device_id.empty()) next.device_id = device_id;
  store_.put(next);
  {
    std::lock_guard<std::mutex> lock(mu_);
    cred_ = next;
    loaded_ = true;
  }
  if (notify_) {
    notify_(by_key ? "session renewed with the stored CLI key (valid until " + next.expires_at + ")"
                  : "session renewed (valid until " + next.expires_at + ")");
  }
  return next.token;
}

std::string Session::rotate_env_key(const util::Context& ctx) {
  std::string device_id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (refreshed_) throw key_rejected(endpoint_);
    // The first exchange only fetches a token; one after a rejection uses up the renewal.
    refreshed_ = !env_key_token_.empty();
    if (env_key_device_id_.empty()) env_key_device_id_ = new_device_id("envkey");
    device_id = env_key_device_id_;
  }
  if (!exchange_fn_) throw key_rejected(endpoint_);
  api::LoginData data;
  try {
    data = exchange_fn_(ctx, env_key_, device_id);
  } catch (const std::exception& e) {
    if (!is_refusal(e)) {
      give_back_renewal();
      throw;
    }
    throw key_rejected(endpoint_);
  }
  if (secrets_) {
    secrets_->add(data.token);
    secrets_->add(data.refresh_token);
  }
  std::lock_guard<std::mutex> lock(mu_);
  env_key_token_ = data.token;
  return env_key_token_;
}

}  // namespace velmor::auth
