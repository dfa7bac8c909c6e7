#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"
#include "oauth/loopback.hpp"
#include "transport/http.hpp"
#include "util/context.hpp"
#include "util/duration.hpp"
#include "util/notify.hpp"

namespace velmor::oauth {

// Google's published endpoints for installed applications.
inline constexpr const char* kGoogleAuthURL = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr const char* kGoogleTokenURL = "https://oauth2.googleapis.com/token";

// Where the sign-in command gets a Google ID token from.
class IdTokenSource {
 public:
  virtual ~IdTokenSource() = default;
  virtual std::string id_token(const util::Context& ctx) = 0;
};

// The authorization-code grant with PKCE (S256) and a loopback redirect:
// listen on 127.0.0.1, send the browser to Google, take the one redirect
// that comes back and exchange its code for the ID token. Every field but
// the client id has a working default.
struct Flow : IdTokenSource {
  std::string client_id;
  std::string client_secret;  // empty: not sent
  std::string auth_url;       // blank: Google's
  std::string token_url;      // blank: Google's
  std::vector<std::string> scopes;  // empty: openid and email
  // For the code exchange; absent: a client with a 30-second limit.
  std::shared_ptr<transport::HttpClient> http;
  // Opens the callback listener; absent: a free port of 127.0.0.1.
  std::function<Listener()> listen;
  // Opens the browser, throwing when it cannot; absent: the URL is printed.
  std::function<void(const std::string& url)> open_browser;
  util::Notify notify;
  // Shows the lines that carry the sign-in address. They are a prompt, which
  // must reach the user even when progress is silenced; absent: notify.
  util::Notify show_url;
  util::Duration wait{0};    // zero or less: 180 seconds
  std::string network_hint;  // ends the advice when Google cannot be reached

  std::string id_token(const util::Context& ctx) override;
};

// The pieces of the flow, open to tests.

struct Pkce {
  std::string verifier;
  std::string challenge;
};
// `n` bytes from the cryptographic source as unpadded base64url.
std::string random_url_safe(size_t n);
Pkce new_pkce();

std::string build_auth_url(const Flow& flow, const std::string& redirect_uri, const std::string& state,
                           const std::string& challenge);

// Equal-length texts are compared without stopping at the first difference.
bool constant_time_equal(std::string_view a, std::string_view b);

// The error for an `error` that Google sent back to the redirect.
errors::CLIError authorization_denied(const std::string& code);

// Trades the code for the ID token at the token endpoint.
std::string exchange(const Flow& flow, const util::Context& ctx, const std::string& code,
                     const std::string& verifier, const std::string& redirect_uri);

// A small HTML page for the browser tab of the redirect.
CallbackAnswer page(int status, const std::string& text);

}  // namespace velmor::oauth
