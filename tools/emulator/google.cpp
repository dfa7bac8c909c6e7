// The fake Google of the sign-in flow: an authorization endpoint that
// redirects at once, a token endpoint that checks PKCE, and the service's
// sign-in with the ID tokens it issues.
#include "errors.hpp"
#include "state.hpp"

namespace velmor::emulator {
namespace {

// Plays both sides of a Google sign-in: it issues authorization codes, exchanges them for signed
// ID tokens, and accepts those tokens to log a user in. google_authorize stores a grant under a
// fresh code, google_token consumes it after the PKCE check, and sign_in_google verifies the
// resulting token and finds or creates the account. Both ends use the same HMAC key, so only
// tokens signed with it are accepted. Pending codes, accounts and the configured refusal are
// shared state guarded by mu_.
constexpr std::string_view kIdTokenKey = "velmor-emulator-google-key-v1";
constexpr auto kCodeLifetime = std::chrono::minutes(10);
constexpr auto kIdTokenLifetime = std::chrono::hours(1);

bool is_loopback_redirect(const std::string& uri) {
  for (const char* prefix : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
    if (starts_with(uri, prefix)) return true;
  }
  return false;
}

std::pair<int, nlohmann::json> oauth_error(int status, const std::string& error, const std::string& description) {
  return {status, {{"error", error}, {"error_description", description}}};
}

// Google subjects are long decimal numbers; derive a stable one per e-mail.
std::string subject_for(const std::string& email) {
  // Lower-casing first gives every spelling of an address the same subject, so sign_in_google
  // finds the same account again.
  std::string digest = sha256("google-subject:" + to_lower(email));
  std::string sub = "1";
  // Each digit is a digest byte modulo 10, so a byte of 255 gives '5'. The unsigned cast keeps
  // high bytes from turning negative. Twenty of the 32 digest bytes are used, after the leading 1.
  for (size_t i = 0; sub.size() < 21; ++i) sub += static_cast<char>('0' + static_cast<unsigned char>(digest[i]) % 10);
  return sub;
}

}  // namespace

// The result holds a redirect target or an error text, with the other left empty. Problems with
// the redirect address or client id are returned as text; later ones are sent to the redirect
// address as OAuth errors.
State::Redirect State::google_authorize(const httplib::Params& params) {
  auto param = [&](const char* name) {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  };
  std::string redirect_uri = param("redirect_uri");
  std::string client_id = param("client_id");
  if (!is_loopback_redirect(redirect_uri)) return {"", "redirect_uri must be a loopback http address"};
  if (client_id.empty()) return {"", "client_id is missing: the OAuth client was not found"};

  std::string state = param("state");
  std::string sep = redirect_uri.find('?') == std::string::npos ? "?" : "&";
  auto with_state = [&](std::string query) {
    if (!state.empty()) query += "&state=" + url_encode(state);
    return redirect_uri + sep + query;
  };
  std::lock_guard lk(mu_);
  // Comes before the remaining parameter checks, so the configured refusal is used up even by a
  // request that would have failed them.
  if (!config_.google_error.empty()) {
    std::string error = config_.google_error;
    config_.google_error.clear();  // one refusal per configuration
    return {with_state("error=" + url_encode(error)), ""};
  }
  if (param("response_type") != "code") return {with_state("error=unsupported_response_type"), ""};
  if (param("code_challenge_method") != "S256" || param("code_challenge").empty()) {
    return {with_state("error=invalid_request"), ""};
  }
  std::string scope = param("scope");
  if (scope.find("openid") == std::string::npos) return {with_state("error=invalid_scope"), ""};

  // The account is chosen without asking: the login hint, then the configured e-mail, then the
  // demo account's. The demo account must exist for the last step, because at() throws otherwise.
  std::string email = param("login_hint");
  if (email.empty()) email = config_.google_email;
  if (email.empty()) email = accounts_.at(kDemoUserId).email;
  std::string code = "4/emu-" + secret_token_locked("google-code", 40);
  // Everything the token endpoint has to compare later is stored with the code: client, redirect
  // address, challenge and expiry.
  google_codes_[code] = {client_id, redirect_uri, param("code_challenge"), email, Clock::now() + kCodeLifetime};
  return {with_state("code=" + url_encode(code) + "&scope=" + url_encode(scope)), ""};
}

// Builds a JWT: header and claims are base64url-encoded and joined by a dot, and the HMAC over
// exactly that text is the third part. sign_in_google recomputes it over the same text.
std::string State::id_token_locked(const std::string& email, const std::string& client_id,
                                   const std::string& issuer) {
  auto now = Clock::now();
  // Without an '@' the search yields npos and the whole text becomes the name.
  std::string name = email.substr(0, email.find('@'));
  Json header = {{"alg", "HS256"}, {"typ", "JWT"}, {"kid", "emu-1"}};
  Json claims = {{"iss", issuer},
                 {"aud", client_id},
                 {"azp", client_id},
                 {"sub", subject_for(email)},
                 {"email", email},
                 {"email_verified", true},
                 {"name", name},
                 {"iat", unix_seconds(now)},
                 {"exp", unix_seconds(now + kIdTokenLifetime)}};
  std::string signing_input = base64url(header.dump()) + "." + base64url(claims.dump());
  return signing_input + "." + base64url(hmac_sha256(kIdTokenKey, signing_input));
}

std::pair<int, nlohmann::json> State::google_token(const httplib::Params& form, const std::string& issuer) {
  auto param = [&](const char* name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  if (param("grant_type") != "authorization_code") {
    return oauth_error(400, "unsupported_grant_type", "Invalid grant_type: " + param("grant_type"));
  }
  std::lock_guard lk(mu_);
  auto it = google_codes_.find(param("code"));
  if (it == google_codes_.end()) return oauth_error(400, "invalid_grant", "Malformed auth code.");
  // Copied, because erasing the entry would leave a reference dangling.
  GoogleCode grant = it->second;
  google_codes_.erase(it);  // a code is good for one exchange, whatever its outcome
  if (Clock::now() > grant.expires_at) return oauth_error(400, "invalid_grant", "Bad Request");
  if (param("client_id") != grant.client_id) return oauth_error(401, "invalid_client", "The OAuth client was not found.");
  if (param("redirect_uri") != grant.redirect_uri) return oauth_error(400, "redirect_uri_mismatch", "Bad Request");
  std::string verifier = param("code_verifier");
  if (verifier.empty()) return oauth_error(400, "invalid_request", "Missing code verifier.");
  // PKCE with S256: the client sent base64url(sha256(verifier)) as its challenge and now shows the
  // verifier itself. The encoding has no padding, so a padded challenge would not match.
  if (!constant_time_equal(base64url(sha256(verifier)), grant.code_challenge)) {
    return oauth_error(400, "invalid_grant", "Invalid code verifier.");
  }
  return {200,
          {{"access_token", "ya29.emu-" + secret_token_locked("google-access", 40)},
           {"expires_in", 3599},
           {"scope", "openid https://www.googleapis.com/auth/userinfo.email"},
           {"token_type", "Bearer"},
           {"id_token", id_token_locked(grant.email, grant.client_id, issuer)}}};
}

// Verifies the token first and takes the lock only for the account lookup. Bad format, signature
// or claims give the same error; only expiry is told apart.
nlohmann::json State::sign_in_google(const std::string& id_token, const std::string& device_id) {
  if (id_token.empty()) throw ApiError(kInvalid, "token is required");
  auto first = id_token.find('.');
  // Without a first dot, second becomes npos as well, so one check covers both missing separators.
  auto second = first == std::string::npos ? first : id_token.find('.', first + 1);
  if (second == std::string::npos) throw ApiError(kUnauthenticated, "invalid Google ID token");
  std::string signing_input = id_token.substr(0, second);
  // The signature is checked over the encoded text before any of it is decoded or parsed.
  if (!constant_time_equal(id_token.substr(second + 1), base64url(hmac_sha256(kIdTokenKey, signing_input)))) {
    throw ApiError(kUnauthenticated, "invalid Google ID token");
  }
  auto payload = base64url_decode(id_token.substr(first + 1, second - first - 1));
  // Parsing is told not to throw; bad JSON gives a discarded value, which fails the is_object test
  // below like a failed decode does.
  Json claims = payload ? Json::parse(*payload, nullptr, false) : Json();
  if (!claims.is_object() || !claims.contains("email") || !claims.contains("sub")) {
    throw ApiError(kUnauthenticated, "invalid Google ID token");
  }
  // A token without "exp" reads as 0 and so counts as expired.
  if (claims.value("exp", int64_t{0}) < unix_seconds(Clock::now())) {
    throw ApiError(kUnauthenticated, "the Google ID token has expired");
  }
  std::string email = claims.value("email", "");
  std::string sub = claims.value("sub", "");

  std::lock_guard lk(mu_);
  Account* found = nullptr;
  for (auto& [id, a] : accounts_) {
    if (a.google_sub == sub) found = &a;
  }
  // The e-mail is only a fallback: a match by subject from the first loop stays, because found is
  // already set.
  for (auto& [id, a] : accounts_) {
    if (!found && to_lower(a.email) == to_lower(email)) found = &a;
  }
  if (found) {
    // Links an account found by e-mail, so later sign-ins match it by subject even if its e-mail
    // changes.
    found->google_sub = sub;
    return login_data_locked(*found, "", device_id, false);
  }
  Account a;
  a.user_id = next_id_locked("user");
  a.email = email;
  a.username = claims.value("name", email.substr(0, email.find('@')));
  a.google_sub = sub;
  a.wallet = {100, 0, 0};  // the sign-up grant
  // The login must work on the account held in the map, not on the local copy that ends with this
  // call.
  Account& stored = accounts_[a.user_id] = a;
  return login_data_locked(stored, "", device_id, true);
}

}  // namespace velmor::emulator
