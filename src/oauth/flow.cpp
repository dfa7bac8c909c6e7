/*
 * Signs a user in with Google through the browser and returns the ID token. Flow::id_token makes a
 * PKCE pair and a state, opens a loopback listener, sends the user to the authorization URL and
 * waits. The redirect reaches callback_handler, which checks the state and puts a code or an error
 * into a ResultSlot; the waiting loop wakes, takes it and trades the code for a token in exchange.
 * The verifier, state and redirect address belong to one attempt and must stay the same from the
 * URL to the exchange.
 */
#include "oauth/flow.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "netenv/proxy.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/form.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/url.hpp"

namespace velmor::oauth {

namespace {

constexpr size_t kMaxTokenAnswer = 1 << 20;
constexpr auto kDefaultWait = std::chrono::seconds(180);
constexpr auto kExchangeTimeout = std::chrono::seconds(30);

const char* const kStrayPage = "This page is the Velmor CLI sign-in callback. There is nothing to do here.";
const char* const kDeclinedPage = "Sign-in was not completed. You can close this window and return to the terminal.";
const char* const kSignedInPage = "Signed in. You can close this window and return to the terminal.";
const char* const kMismatchPage =
    "This sign-in response did not match the request that started it, so it was rejected. A sign-in that is "
    "waiting in the terminal goes on waiting for its own.";

// Encodes without "=" padding, so the length depends on the input alone: 16 bytes give 22
// characters and 32 bytes give 43, as the reserve computes.
std::string base64url(const unsigned char* data, size_t n) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  // One byte left over needs two characters and two bytes need three. For 32 bytes, ten full
  // groups give 40 characters and the last two bytes give 3 more.
  if (n - i == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    for (int shift : {18, 12, 6}) out += alphabet[(v >> shift) & 63];
  }
  return out;
}

// A value of blanks counts as missing, but any other value is returned as it stands, untrimmed.
std::string or_default(const std::string& value, const char* fallback) {
  return util::trim(value).empty() ? fallback : value;
}

// What the redirect hands to the waiting flow: a code or an error. The first
// delivery wins; later ones are dropped without waiting, so a handler never
// blocks.
class ResultSlot {
 public:
  void send_code(std::string code) { deliver(std::move(code), nullptr); }
  void send_error(std::exception_ptr err) { deliver({}, std::move(err)); }
  // Readable once a result is there.
  int fd() const { return ready_.wake_fd(); }

  // The delivered result: a code, or the error rethrown. Nothing yet: empty.
  std::optional<std::string> take() {
    // Taking doesn't empty the slot or reset its signal, so the descriptor stays readable
    // afterwards. The waiting loop ends at the first result and never polls again.
    std::lock_guard lk(mu_);
    if (!delivered_) return std::nullopt;
    if (err_) std::rethrow_exception(err_);
    return code_;
  }

 private:
  void deliver(std::string code, std::exception_ptr err) {
    std::lock_guard lk(mu_);
    if (delivered_) return;
    delivered_ = true;
    code_ = std::move(code);
    err_ = std::move(err);
    // Signals last and under the lock, so that a waiter woken by the descriptor finds the result
    // already stored.
    ready_.cancel();
  }

  std::mutex mu_;
  bool delivered_ = false;
  std::string code_;
  std::exception_ptr err_;
  // A one-shot signal that poll() can wait for, beside the run's own.
  util::CancelSource ready_;
};

// The handler holds the slot by reference, so the slot must outlive any server that uses it. Only
// a request with the right state ever reaches the slot; the rest get a page and leave the wait
// untouched.
CallbackHandler callback_handler(const std::string& expected_state, ResultSlot& slot) {
  return [expected_state, &slot](const CallbackRequest& req) {
    size_t q = req.target.find('?');
    auto params = util::query_first_values(q == std::string::npos ? std::string_view() :
                                                                    std::string_view(req.target).substr(q + 1));
    const std::string& state = params["state"];
    const std::string& error = params["error"];
    const std::string& code = params["code"];
    // A browser may also ask for things like an icon. With neither a code nor an error there is
    // nothing to judge, so this comes before the state check.
    if (error.empty() && code.empty()) return page(400, kStrayPage);
    // Anyone on this machine can reach the port: an answer that is not to
    // this request is turned away without ending the wait for the real one.
    if (!constant_time_equal(state, expected_state)) return page(400, kMismatchPage);
    // The error is looked at first, so an answer carrying both an error and a code counts as a
    // refusal.
    if (!error.empty()) {
      slot.send_error(std::make_exception_ptr(authorization_denied(error)));
      return page(200, kDeclinedPage);
    }
    slot.send_code(code);
    return page(200, kSignedInPage);
  };
}

void say(const Flow& flow, const std::string& line) {
  if (flow.notify) flow.notify(line);
}

// The URL has a channel of its own if the caller set one; otherwise it goes out with the ordinary
// messages.
void say_url(const Flow& flow, const std::string& line) {
  if (flow.show_url) {
    flow.show_url(line);
  } else {
    say(flow, line);
  }
}

}  // namespace

// The argument counts random bytes, not characters: 32 bytes come back as 43 characters.
std::string random_url_safe(size_t n) {
  std::vector<unsigned char> bytes(n);
  // RAND_bytes reports success with 1 only; going on after any other result would use bytes that
  // aren't random.
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    throw util::Error("generate random value: the system's random source failed");
  }
  return base64url(bytes.data(), n);
}

// The challenge is the SHA-256 of the verifier's text, not of the random bytes behind it, because
// the server hashes the text it is sent in the exchange. Both come out 43 characters long.
Pkce new_pkce() {
  Pkce p;
  p.verifier = random_url_safe(32);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(p.verifier.data(), p.verifier.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw util::Error("generate random value: sha256 failed");
  }
  p.challenge = base64url(digest, len);
  return p;
}

std::string build_auth_url(const Flow& flow, const std::string& redirect_uri, const std::string& state,
                           const std::string& challenge) {
  std::vector<std::string> scopes = flow.scopes.empty() ? std::vector<std::string>{"openid", "email"} : flow.scopes;
  std::string query = util::form_encode(std::map<std::string, std::string>{
      {"client_id", flow.client_id},
      {"redirect_uri", redirect_uri},
      {"response_type", "code"},
      {"scope", util::join(scopes, " ")},
      {"state", state},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
      {"prompt", "select_account"},
  });
  std::string endpoint = or_default(flow.auth_url, kGoogleAuthURL);
  // A configured endpoint may already hold a query, in which case ours is appended with "&".
  return endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + query;
}

// Looks at every byte even after a difference, so the time taken doesn't tell how much of a guess
// was right. Only a wrong length returns early, and the state's length is the same in every run.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// "access_denied" is OAuth's code for a user who refused, so it gets its own wording; other codes
// are shown as received.
errors::CLIError authorization_denied(const std::string& code) {
  if (code == "access_denied") {
    return errors::unauthenticated("Google sign-in was declined",
                                   "run `velmor login` again and approve the request, or sign in with `velmor login "
                                   "--method email`");
  }
  return errors::unauthenticated("Google sign-in failed: " + code,
                                 "run `velmor login` again, or sign in with `velmor login --method email`");
}

// The text goes into the HTML without escaping, so pass only fixed text here, as the handler does,
// and never a value from the request.
CallbackAnswer page(int status, const std::string& text) {
  CallbackAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  a.body = "<!DOCTYPE html><meta charset=\"utf-8\"><title>Velmor CLI</title>"
           "<body style=\"font:16px system-ui;margin:4rem auto;max-width:32rem\"><p>" +
           text + "</p></body>\n";
  return a;
}

// Posts the code with the verifier that proves this process started the sign-in. The redirect
// address must equal the one in the authorization URL, or the server turns the code down. Returns
// the ID token or throws; an empty token is never returned.
std::string exchange(const Flow& flow, const util::Context& ctx, const std::string& code,
                     const std::string& verifier, const std::string& redirect_uri) {
  std::map<std::string, std::string> form{{"client_id", flow.client_id},
                                          {"code", code},
                                          {"code_verifier", verifier},
                                          {"grant_type", "authorization_code"},
                                          {"redirect_uri", redirect_uri}};
  // An empty secret is left out altogether instead of being sent as an empty field.
  if (!flow.client_secret.empty()) form["client_secret"] = flow.client_secret;

  transport::HttpRequest req;
  req.method = "POST";
  req.url = or_default(flow.token_url, kGoogleTokenURL);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = util::form_encode(form);
  req.max_body = kMaxTokenAnswer;
  // The form carries the code, the verifier and perhaps the client secret, which are meant for
  // this one endpoint.
  req.redirects = transport::RedirectRule::kNone;
  auto http = flow.http ? flow.http : std::make_shared<transport::HttpClient>(kExchangeTimeout);
  transport::HttpResponse resp = http->perform(ctx, req);

  if (!resp.ok()) {
    // Checked first, so that a user's cancellation isn't reported as a network problem.
    if (resp.failure == transport::NetFailure::kCancelled) throw util::Cancelled();
    transport::NetworkError err = transport::network_error(req, resp);
    // The failure came while the answer was being read, so a message about not reaching Google
    // would be wrong; the error goes up as it is.
    if (resp.during_body) throw err;
    auto url = util::parse_url(req.url);
    std::string hint = flow.network_hint.empty() ? netenv::hint_for("", "") : flow.network_hint;
    throw errors::network_error(
        "could not reach Google to complete sign-in: " + err.message(),
        "check this machine's access to " + (url ? url->host : req.url) + " and run `velmor login` again — " + hint,
        err.clone());
  }

  auto unreadable = [&] {
    return errors::internal_error(
        util::format("Google returned an unreadable token response (http %d)", resp.status),
        "run `velmor login` again; if it persists, sign in with `velmor login --method email`");
  };
  // Parsing is told not to throw; bad JSON comes back as a discarded value. A plain null is let
  // through: it leaves all three fields empty and ends in the "no id_token" message below.
  util::Json answer = util::Json::parse(resp.body, nullptr, false);
  if (answer.is_discarded() || !(answer.is_object() || answer.is_null())) throw unreadable();
  std::string fields[3];  // id_token, error, error_description
  const char* names[3] = {"id_token", "error", "error_description"};
  for (int i = 0; i < 3 && answer.is_object(); ++i) {
    auto it = answer.find(names[i]);
    // A missing or null field stays empty, while one of another type makes the whole answer
    // unreadable.
    if (it == answer.end() || it->is_null()) continue;
    if (!it->is_string()) throw unreadable();
    fields[i] = it->get<std::string>();
  }
  // The token counts only if no error came with it.
  if (fields[1].empty() && !fields[0].empty()) return fields[0];
  // Joins what there is: "invalid_grant" with the description "Bad Request" reads "invalid_grant
  // Bad Request", and the trim removes the space left when either part is missing.
  std::string detail = util::trim(fields[1] + " " + fields[2]);
  if (detail.empty()) detail = util::format("http %d with no id_token", resp.status);
  throw errors::unauthenticated("Google did not issue an ID token: " + detail,
                                "verify the OAuth client is a Desktop-app client and that VELMOR_GOOGLE_CLIENT_SECRET "
                                "matches it, then run `velmor login` again");
}

// Runs one whole sign-in and blocks until it has a token, fails, is cancelled or runs out of time.
// The client id is checked before a port is opened or a browser started.
std::string Flow::id_token(const util::Context& ctx) {
  if (util::trim(client_id).empty()) {
    throw errors::invalid_argument(
        "no Google OAuth client is configured for this installation",
        "run `velmor config set-google-client <client_id>` once, or set VELMOR_GOOGLE_CLIENT_ID (plus "
        "VELMOR_GOOGLE_CLIENT_SECRET if the client has one) for a single run, or sign in with `velmor login "
        "--method email`");
  }
  const Pkce pkce = new_pkce();
  const std::string state = random_url_safe(16);

  Listener listener;
  try {
    // The listener must exist before the URL is built, because its address becomes the redirect
    // address.
    listener = listen ? listen() : listen_loopback();
  } catch (const util::Error& e) {
    throw errors::internal_error("could not open a local callback port: " + e.message(),
                                 "the sign-in flow needs to bind a loopback port on 127.0.0.1; check for a firewall or "
                                 "sandbox that blocks it, or sign in with `velmor login --method email`",
                                 e.clone());
  }
  const std::string redirect_uri = "http://" + listener.address() + "/";
  ResultSlot slot;
  // Declared after the slot, so the server (whose handlers use the slot) stops first.
  CallbackServer server(std::move(listener), callback_handler(state, slot), ctx.clock());

  const std::string url = build_auth_url(*this, redirect_uri, state, pkce.challenge);
  // A browser that won't start doesn't end the sign-in: the reason is told and the user is asked
  // to open the URL by hand.
  bool opened = false;
  if (open_browser) {
    try {
      open_browser(url);
      opened = true;
    } catch (const util::Error& e) {
      say(*this, "could not open a browser automatically (" + e.message() + ")");
    }
  }
  if (opened) {
    say(*this, "opened the browser to sign in with Google; waiting for the redirect back to " + redirect_uri);
    say_url(*this, "if the browser shows an error instead of a sign-in page, open this yourself:\n" + url);
  } else {
    say_url(*this, "open this URL to sign in with Google, then return here:\n" + url);
  }

  // A wait of zero or less means the default of 180 seconds.
  const util::Duration limit = wait > util::Duration::zero() ? wait : kDefaultWait;
  // The limit covers only the wait for the browser. The exchange below gets the original context,
  // so a code that arrives in the last second still has time to be traded.
  util::Context bounded = ctx.with_timeout(std::chrono::duration_cast<util::Clock::duration>(limit));
  for (;;) {
    // The slot is looked at before cancellation and time, so a result that is already there wins
    // over both. A refused sign-in leaves the loop here too, as the exception take() rethrows.
    if (std::optional<std::string> code = slot.take()) return exchange(*this, ctx, *code, pkce.verifier, redirect_uri);
    if (ctx.cancelled()) throw util::Cancelled();
    if (bounded.expired()) {
      throw errors::unauthenticated(
          "no Google sign-in came back within " + util::format_duration(limit),
          "run `velmor login` again and complete the browser step, or sign in with `velmor login "
          "--method email`");
    }
    // Rounds up, since 0.4 ms cut to 0 would make poll return at once and the loop spin until the
    // deadline. The clamp keeps the value from going negative, which poll takes as waiting
    // forever, and caps one wait at 60 seconds; the default limit is then waited out in several
    // rounds.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*bounded.deadline() - ctx.now()).count();
    // Wakes for a result or for a cancellation. What poll returns doesn't matter, because each
    // round checks every condition afresh, also after an interrupted call.
    pollfd fds[2] = {{slot.fd(), POLLIN, 0}, {ctx.wake_fd(), POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::clamp<long long>(left, 0, 60'000)));
  }
}

}  // namespace velmor::oauth
