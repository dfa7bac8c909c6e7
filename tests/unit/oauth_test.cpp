// The Google sign-in flow, driven whole against a local token endpoint with
// a "browser" that performs the redirect itself.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oauth/browser.hpp"
#include "oauth/flow.hpp"
#include "support/clock.hpp"
#include "support/velmor.hpp"
#include "transport_local_server.hpp"
#include "util/form.hpp"
#include "util/process.hpp"

namespace {

using velmor::errors::CLIError;
using velmor::oauth::Flow;
using velmor::testing::LocalServer;

std::map<std::string, std::string> query_of(const std::string& url) {
  size_t q = url.find('?');
  return velmor::util::query_first_values(q == std::string::npos ? "" : url.substr(q + 1));
}

// What the browser tab got back from the callback.
struct Visit {
  int status = 0;
  std::string body;
  std::string content_type;
  std::string cache_control;
};

Visit visit(const std::string& redirect_uri, const std::string& query) {
  std::string base = redirect_uri.substr(0, redirect_uri.size() - 1);  // without the final "/"
  httplib::Client c(base);
  auto res = c.Get(("/?" + query).c_str());
  if (!res) return {};
  return {res->status, res->body, res->get_header_value("Content-Type"), res->get_header_value("Cache-Control")};
}

std::string escape(const std::string& s) { return velmor::util::query_escape(s); }

int connect_to(int port);

// A token endpoint that answers as told and keeps the form it got. What its
// server thread and the test share is guarded: a connection alone orders
// nothing between them for a race checker.
struct TokenEndpoint {
  TokenEndpoint() {
    server.srv.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      raw_form_ = req.body;
      form_ = velmor::util::query_first_values(req.body);
      res.status = status_;
      res.set_content(answer_, "application/json");
    });
  }
  std::string url() const { return server.url() + "/token"; }
  std::map<std::string, std::string> form() const {
    std::lock_guard lk(mu_);
    return form_;
  }
  std::string raw_form() const {
    std::lock_guard lk(mu_);
    return raw_form_;
  }
  void answer_with(int status, std::string answer) {
    std::lock_guard lk(mu_);
    status_ = status;
    answer_ = std::move(answer);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> form_;
  std::string raw_form_;
  int status_ = 200;
  std::string answer_ = R"({"access_token":"ya29.x","id_token":"the-id-token","token_type":"Bearer"})";

 public:
  // Last, so that it stops, its threads joined, before what they use goes.
  LocalServer server;
};

struct Fixture {
  TokenEndpoint token;
  Flow flow;
  std::vector<std::string> lines;
  std::string auth_url;
  std::vector<Visit> visits;
  // The callbacks the "browser" makes, in order: a query string to which
  // "state=<the flow's state>" is added unless it holds "state=" itself.
  std::vector<std::string> callbacks;

  Fixture() {
    flow.client_id = "client-123.apps.example";
    flow.token_url = token.url();
    // A pool of its own, closed with the flow, so the token endpoint stops at once.
    flow.http = std::make_shared<velmor::transport::HttpClient>(std::chrono::seconds(30),
                                                               std::make_shared<velmor::transport::ConnectionPool>());
    flow.auth_url = "https://accounts.example.test/o/oauth2/v2/auth";
    flow.notify = [this](const std::string& line) { lines.push_back(line); };
    flow.open_browser = [this](const std::string& url) {
      auth_url = url;
      auto q = query_of(url);
      for (const auto& cb : callbacks) {
        std::string query = cb;
        if (cb.find("state=") == std::string::npos) query += (cb.empty() ? "" : "&") + std::string("state=") + escape(q["state"]);
        visits.push_back(visit(q["redirect_uri"], query));
      }
    };
  }
};

// A context whose clock moves on by `step` each time it is read, so that a
// wait ends after a few reads and no real time.
velmor::util::Context ticking_context(velmor::util::Duration step) {
  return velmor::util::Context().with_clock(velmor::testing::ticking_clock(step), velmor::testing::no_jitter());
}

std::string message_of(const std::function<void()>& f, std::string* code = nullptr, int* exit_code = nullptr) {
  try {
    f();
  } catch (const CLIError& e) {
    if (code) *code = e.code();
    if (exit_code) *exit_code = e.exit_code();
    return e.message();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "no error";
}

TEST(GoogleFlow, StrayRequestKeepsTheWaitAndTheCodeIsExchangedWithPkce) {
  Fixture f;
  f.callbacks = {"", "code=4%2Fabc"};  // a favicon-like request first, then the redirect
  EXPECT_EQ(f.flow.id_token(velmor::testing::real_clock_context()), "the-id-token");

  ASSERT_EQ(f.visits.size(), 2u);
  EXPECT_EQ(f.visits[0].status, 400);
  EXPECT_NE(f.visits[0].body.find("There is nothing to do here."), std::string::npos);
  EXPECT_EQ(f.visits[1].status, 200);
  EXPECT_EQ(f.visits[1].body,
            "<!DOCTYPE html><meta charset=\"utf-8\"><title>Velmor CLI</title><body style=\"font:16px "
            "system-ui;margin:4rem auto;max-width:32rem\"><p>Signed in. You can close this window and return to the "
            "terminal.</p></body>\n");
  EXPECT_EQ(f.visits[1].content_type, "text/html; charset=utf-8");
  EXPECT_EQ(f.visits[1].cache_control, "no-store");

  auto q = query_of(f.auth_url);
  EXPECT_EQ(f.auth_url.substr(0, f.auth_url.find('?')), f.flow.auth_url);
  EXPECT_EQ(q["client_id"], f.flow.client_id);
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["scope"], "openid email");
  EXPECT_EQ(q["code_challenge_method"], "S256");
  EXPECT_EQ(q["prompt"], "select_account");
  EXPECT_EQ(q["state"].size(), 22u);
  EXPECT_EQ(q["code_challenge"].size(), 43u);
  EXPECT_TRUE(q["redirect_uri"].rfind("http://127.0.0.1:", 0) == 0 && q["redirect_uri"].back() == '/');
  // Keys in ascending order, spaces as "+".
  EXPECT_NE(f.auth_url.find("?client_id="), std::string::npos);
  EXPECT_NE(f.auth_url.find("&scope=openid+email&state="), std::string::npos);

  // The verifier sent to the token endpoint is the one behind the challenge.
  const std::string verifier = f.token.form()["code_verifier"];
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64(64, '\0');
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, len));
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  EXPECT_EQ(b64, q["code_challenge"]);
  EXPECT_EQ(verifier.size(), 43u);

  EXPECT_EQ(f.token.form()["code"], "4/abc");
  EXPECT_EQ(f.token.form()["grant_type"], "authorization_code");
  EXPECT_EQ(f.token.form()["redirect_uri"], q["redirect_uri"]);
  EXPECT_EQ(f.token.raw_form().find("client_secret"), std::string::npos);  // no secret: not sent at all
  EXPECT_EQ(f.token.raw_form().substr(0, 10), "client_id=");

  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[0], "opened the browser to sign in with Google; waiting for the redirect back to " + q["redirect_uri"]);
  EXPECT_EQ(f.lines[1], "if the browser shows an error instead of a sign-in page, open this yourself:\n" + f.auth_url);
}

TEST(GoogleFlow, TheFirstDeliveredCallbackDecides) {
  struct Case {
    std::vector<std::string> callbacks;
    std::string message;
    std::vector<int> statuses;
  };
  const std::vector<Case> cases = {
      {{"error=access_denied", "code=c2"}, "Google sign-in was declined", {200, 200}},
      {{"error=invalid_scope"}, "Google sign-in failed: invalid_scope", {200}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.callbacks = c.callbacks;
    std::string code;
    int exit_code = 0;
    EXPECT_EQ(message_of([&] { f.flow.id_token(velmor::testing::real_clock_context()); }, &code, &exit_code), c.message);
    EXPECT_EQ(code, "unauthenticated");
    EXPECT_EQ(exit_code, 3);
    ASSERT_EQ(f.visits.size(), c.statuses.size());
    for (size_t i = 0; i < c.statuses.size(); ++i) EXPECT_EQ(f.visits[i].status, c.statuses[i]) << c.message << " " << i;
    EXPECT_TRUE(f.token.form().empty()) << "no code may be exchanged after " << c.message;
  }
}

// Anything on this machine can reach the callback port: neither answers to
// another request nor connections that trickle bytes may end the sign-in or
// keep the browser's redirect out.
TEST(GoogleFlow, ForeignAnswersAndTricklingConnectionsLeaveTheSignInWaiting) {
  struct Case {
    std::string name;
    std::vector<std::string> foreign;  // sent before the real redirect, each with its own state
    size_t trickling;                  // connections that send one byte and then nothing
  };
  const size_t full = velmor::oauth::CallbackServer::kMaxConnections;
  const std::vector<Case> cases = {
      {"a code for another request", {"code=c1&state=wrong"}, 0},
      {"a refusal for another request, and one with no state", {"error=access_denied&state=x", "code=c1&state="}, 0},
      {"every slot trickling", {}, full},
      {"every slot trickling, then another request's code", {"code=c1&state=wrong"}, full},
  };
  for (const auto& c : cases) {
    // The server's header limit runs on this clock, which never moves: a
    // trickling connection would hold its slot for good unless made to go.
    velmor::testing::CountedClock clock;
    // Ends the wait when the real redirect was turned away, which would
    // otherwise last for ever on a clock that stands still.
    auto give_up = std::make_shared<velmor::util::CancelSource>();
    Fixture f;
    std::vector<int> held;
    f.flow.open_browser = [&](const std::string& url) {
      auto q = query_of(url);
      const std::string uri = q["redirect_uri"];
      const int port = std::stoi(uri.substr(uri.rfind(':') + 1));
      for (size_t i = 0; i < c.trickling; ++i) {
        held.push_back(connect_to(port));
        EXPECT_EQ(::send(held.back(), "G", 1, MSG_NOSIGNAL), 1);
      }
      for (const auto& query : c.foreign) f.visits.push_back(visit(uri, query));
      f.visits.push_back(visit(uri, "code=4%2Freal&state=" + escape(q["state"])));
      if (f.visits.back().status != 200) give_up->cancel();
    };
    EXPECT_EQ(message_of([&] { EXPECT_EQ(f.flow.id_token(clock.context(give_up)), "the-id-token"); }), "no error")
        << c.name;
    ASSERT_EQ(f.visits.size(), c.foreign.size() + 1) << c.name;
    for (size_t i = 0; i < c.foreign.size(); ++i) {
      EXPECT_EQ(f.visits[i].status, 400) << c.name;
      EXPECT_NE(f.visits[i].body.find("did not match the request that started it"), std::string::npos) << c.name;
    }
    EXPECT_EQ(f.visits.back().status, 200) << c.name;
    EXPECT_EQ(f.token.form()["code"], "4/real") << c.name;
    for (int fd : held) ::close(fd);
  }
}

TEST(GoogleFlow, TokenEndpointAnswers) {
  struct Case {
    int status;
    std::string answer;
    std::string message;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {400, R"({"error":"invalid_client"})", "Google did not issue an ID token: invalid_client", 3},
      {401, R"({"error":"invalid_grant","error_description":"Bad Request"})",
       "Google did not issue an ID token: invalid_grant Bad Request", 3},
      {200, "{}", "Google did not issue an ID token: http 200 with no id_token", 3},
      {200, R"({"error":"x","id_token":"t"})", "Google did not issue an ID token: x", 3},
      {502, "<html>bad gateway</html>", "Google returned an unreadable token response (http 502)", 1},
      {200, R"({"id_token":42})", "Google returned an unreadable token response (http 200)", 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.token.answer_with(c.status, c.answer);
    f.callbacks = {"code=c"};
    int exit_code = 0;
    EXPECT_EQ(message_of([&] { f.flow.id_token(velmor::testing::real_clock_context()); }, nullptr, &exit_code), c.message);
    EXPECT_EQ(exit_code, c.exit_code) << c.message;
  }
}

TEST(GoogleFlow, ClientSecretAndAuthUrlWithQuery) {
  Fixture f;
  f.flow.client_secret = "s3cret-value";
  f.flow.auth_url = "https://accounts.example.test/auth?hd=example.test";
  f.flow.scopes = {"openid"};
  f.callbacks = {"code=c"};
  EXPECT_EQ(f.flow.id_token(velmor::testing::real_clock_context()), "the-id-token");
  EXPECT_EQ(f.auth_url.rfind("https://accounts.example.test/auth?hd=example.test&client_id=", 0), 0u);
  EXPECT_EQ(query_of(f.auth_url)["scope"], "openid");
  EXPECT_EQ(f.token.form()["client_secret"], "s3cret-value");
}

TEST(GoogleFlow, EndsWithoutRedirectCancellationOrAnEndpoint) {
  using namespace std::chrono_literals;
  {
    Fixture f;  // the default wait names 3m0s also when the caller's deadline ends it
    EXPECT_EQ(message_of([&] { f.flow.id_token(ticking_context(1min).with_timeout(30ms)); }),
              "no Google sign-in came back within 3m0s");
  }
  // A stray request and an answer to another request alike leave the flow
  // waiting until its own deadline.
  for (const std::string callback : {"", "code=c&state=another"}) {
    Fixture f;
    f.flow.wait = 40ms;
    f.callbacks = {callback};
    std::string code;
    int exit_code = 0;
    // Each read of the clock moves it on by the whole wait: the stray
    // request is answered well within the server's own limit, and the
    // flow's first look at the clock finds its wait over.
    EXPECT_EQ(message_of([&] { f.flow.id_token(ticking_context(40ms)); }, &code, &exit_code),
              "no Google sign-in came back within 40ms");
    ASSERT_EQ(f.visits.size(), 1u);
    EXPECT_EQ(f.visits[0].status, 400);
    EXPECT_EQ(code, "unauthenticated");
    EXPECT_EQ(exit_code, 3);
    EXPECT_TRUE(f.token.form().empty()) << callback;
  }
  {
    Fixture f;  // an interrupt ends the 180-second wait at once
    auto source = std::make_shared<velmor::util::CancelSource>();
    f.flow.open_browser = [source](const std::string&) { source->cancel(); };
    EXPECT_THROW(f.flow.id_token(velmor::testing::real_clock_context(source)), velmor::util::Cancelled);
  }
  {
    Fixture f;  // nobody listens at the token endpoint
    f.flow.token_url = "http://127.0.0.1:9/token";
    f.flow.network_hint = "no proxy is configured";
    f.callbacks = {"code=c"};
    std::string code;
    int exit_code = 0;
    std::string next;
    try {
      f.flow.id_token(velmor::testing::real_clock_context());
    } catch (const CLIError& e) {
      code = e.code();
      exit_code = e.exit_code();
      next = e.next_step();
      EXPECT_EQ(e.message().rfind("could not reach Google to complete sign-in: ", 0), 0u) << e.message();
    }
    EXPECT_EQ(code, "network_error");
    EXPECT_EQ(exit_code, 10);
    EXPECT_EQ(next, "check this machine's access to 127.0.0.1 and run `velmor login` again \xE2\x80\x94 no proxy is configured");
  }
}

TEST(GoogleFlow, NoClientNoPortAndNoBrowser) {
  {
    Fixture f;
    bool listened = false;
    f.flow.client_id = "  ";
    f.flow.listen = [&] {
      listened = true;
      return velmor::oauth::listen_loopback();
    };
    int exit_code = 0;
    EXPECT_EQ(message_of([&] { f.flow.id_token(velmor::testing::real_clock_context()); }, nullptr, &exit_code),
              "no Google OAuth client is configured for this installation");
    EXPECT_EQ(exit_code, 2);
    EXPECT_FALSE(listened);
  }
  {
    Fixture f;
    f.flow.listen = []() -> velmor::oauth::Listener { throw velmor::util::Error("listen tcp 127.0.0.1:0: bind: denied"); };
    int exit_code = 0;
    EXPECT_EQ(message_of([&] { f.flow.id_token(velmor::testing::real_clock_context()); }, nullptr, &exit_code),
              "could not open a local callback port: listen tcp 127.0.0.1:0: bind: denied");
    EXPECT_EQ(exit_code, 1);
  }
  {
    Fixture f;  // no opener: only the URL to open by hand
    f.flow.open_browser = nullptr;
    f.flow.wait = std::chrono::milliseconds(1);
    message_of([&] { f.flow.id_token(velmor::testing::real_clock_context()); });
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0].rfind("open this URL to sign in with Google, then return here:\nhttps://accounts.example.test/", 0), 0u);
  }
  {
    Fixture f;  // an opener that fails: said, then the URL
    f.flow.open_browser = [](const std::string&) { throw velmor::util::Error("launch browser: exec \"xdg-open\": not found"); };
    f.flow.wait = std::chrono::milliseconds(1);
    f.flow.notify = nullptr;  // and with no notify nothing is printed at all
    message_of([&] { f.flow.id_token(velmor::testing::real_clock_context()); });
    EXPECT_TRUE(f.lines.empty());
    f.flow.notify = [&](const std::string& line) { f.lines.push_back(line); };
    message_of([&] { f.flow.id_token(velmor::testing::real_clock_context()); });
    ASSERT_EQ(f.lines.size(), 2u);
    EXPECT_EQ(f.lines[0], "could not open a browser automatically (launch browser: exec \"xdg-open\": not found)");
    EXPECT_EQ(f.lines[1].rfind("open this URL to sign in with Google", 0), 0u);
  }
}

TEST(GoogleFlow, CallbackServerClosesSlowClientsAndStopsPromptly) {
  using namespace std::chrono_literals;
  // The server's limits run on this clock, which moves only when told to.
  velmor::testing::CountedClock clock;
  velmor::oauth::Listener l = velmor::oauth::listen_loopback();
  const std::string address = l.address();
  const int port = std::stoi(address.substr(address.find(':') + 1));
  velmor::oauth::CallbackServer server(
      std::move(l),
      [](const velmor::oauth::CallbackRequest& r) { return velmor::oauth::page(200, r.method + " " + r.target); },
      clock.monotonic(), 20ms);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto connected = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };

  // A client that never finishes its headers is closed once the header
  // limit has passed on the server's clock.
  int fd = connected();
  ASSERT_GT(::send(fd, "GET / HTTP/1.1\r\n", 16, 0), 0);
  // The request is in the server's hands before the clock moves on.
  Visit before = visit("http://" + address + "/", "first=1");
  EXPECT_EQ(before.status, 200);
  char buf[16];
  EXPECT_EQ(::recv(fd, buf, sizeof buf, MSG_DONTWAIT), -1);  // still open while the clock stands
  clock.advance(20ms);
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);  // closed without an answer
  ::close(fd);

  Visit v = visit("http://" + address + "/", "a=1");
  EXPECT_EQ(v.status, 200);
  EXPECT_NE(v.body.find("GET /?a=1"), std::string::npos);

  // A connection left open does not hold up the shutdown: it ends while the
  // clock stands still, so the two seconds of grace were never waited for.
  int idle = connected();
  const auto stopped_at = clock.mono_now();
  auto stopping = std::async(std::launch::async, [&] { server.shutdown(2s); });
  ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(clock.mono_now(), stopped_at);
  // And it was closed: in order, or reset when the shutdown came before it was accepted.
  const ssize_t got = ::recv(idle, buf, sizeof buf, 0);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got << " " << errno;
  ::close(idle);
}

// What this process holds: its memory mappings, their total size and its threads.
struct Footprint {
  size_t mappings = 0;
  unsigned long long bytes = 0;
  size_t threads = 0;
};

Footprint footprint() {
  Footprint f;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &from, &to) == 2) {
      ++f.mappings;
      f.bytes += to - from;
    }
  }
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++f.threads;
  return f;
}

// A connection to the loopback port.
int connect_to(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Connects to the loopback port and closes at once, `n` times.
void connect_and_close(int port, int n) {
  for (int i = 0; i < n; ++i) ::close(connect_to(port));
}

TEST(GoogleFlow, ConnectionFloodOnTheCallbackPortLeavesNothingBehind) {
  Fixture f;
  Footprint before, held, after;
  f.flow.open_browser = [&](const std::string& url) {
    f.auth_url = url;
    auto q = query_of(url);
    const std::string uri = q["redirect_uri"];
    const int port = std::stoi(uri.substr(uri.rfind(':') + 1));
    connect_and_close(port, 20);  // the server's own first allocations are not the flood's
    // Nor are the token endpoint's: its threads start only once it listens, so
    // it answers one request first.
    httplib::Client(f.token.server.url()).Get("/warm-up");
    before = footprint();
    connect_and_close(port, 2000);
    // More idle connections than the server serves at once are held open
    // while the browser comes back.
    std::vector<int> idle;
    for (size_t i = 0; i < 2 * velmor::oauth::CallbackServer::kMaxConnections; ++i) {
      idle.push_back(connect_to(port));
    }
    held = footprint();
    f.visits.push_back(visit(uri, "code=4%2Fflood&state=" + escape(q["state"])));
    for (int fd : idle) ::close(fd);
    after = footprint();
  };
  EXPECT_EQ(f.flow.id_token(velmor::testing::real_clock_context()), "the-id-token");
  ASSERT_EQ(f.visits.size(), 1u);
  EXPECT_EQ(f.visits[0].status, 200);
  EXPECT_EQ(f.token.form()["code"], "4/flood");
  // A thread per connection would show one per held connection and, once
  // ended but not joined, thousands of stacks mapped. The slack is for threads
  // the rest of the process (the token endpoint's pool, the resolver) may start
  // or end meanwhile: the whole process is what /proc counts.
  const size_t slack = velmor::oauth::CallbackServer::kMaxConnections / 4;
  EXPECT_LE(held.threads, before.threads + slack);
  EXPECT_LE(after.threads, before.threads + slack);
  EXPECT_LE(after.mappings, before.mappings + 64);
  EXPECT_LE(after.bytes, before.bytes + (64ull << 20));
}

TEST(OAuthPieces, EscapeCompareQueryAndBrowserCommand) {
  using velmor::oauth::escape_for_cmd;
  EXPECT_EQ(escape_for_cmd("https://x.test/a?b=1&c=2"), "https://x.test/a?b=1^&c=2");
  EXPECT_EQ(escape_for_cmd("^&|<>()"), "^^^&^|^<^>^(^)");
  EXPECT_EQ(escape_for_cmd("https://x.test/plain?q=1"), "https://x.test/plain?q=1");

  EXPECT_TRUE(velmor::oauth::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(velmor::oauth::constant_time_equal("abc", "abd"));
  EXPECT_FALSE(velmor::oauth::constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(velmor::oauth::constant_time_equal("", "a"));

  auto q = velmor::util::query_first_values("a=1&b=x+y%2Fz&a=2&flag&&c=%zz");
  EXPECT_EQ(q["a"], "1");
  EXPECT_EQ(q["b"], "x y/z");
  EXPECT_EQ(q.count("flag"), 1u);
  EXPECT_EQ(q["c"], "%zz");

  // The URL is one argument, whatever it holds.
  const std::string url = "https://x.test/?a=1&b=$(rm -rf ~);c";
  auto argv = velmor::oauth::browser_command(url);
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_EQ(argv[1], url);

  auto spawner = velmor::util::system_spawner(velmor::util::real_monotonic_clock());
  EXPECT_NO_THROW(spawner->start({"true"}));
  EXPECT_EQ(velmor::testing::error_of([&] { spawner->start({"velmor-no-such-program-here"}); }),
            "exec \"velmor-no-such-program-here\": No such file or directory");

  struct Refusing : velmor::util::Spawner {
    std::vector<std::string> argv;
    std::optional<std::string> output(const std::vector<std::string>&, std::chrono::milliseconds) override { return {}; }
    void start(const std::vector<std::string>& a) override {
      argv = a;
      throw velmor::util::Error("exec \"xdg-open\": No such file or directory");
    }
  } refusing;
  EXPECT_EQ(velmor::testing::error_of([&] { velmor::oauth::open_browser(refusing, url); }),
            "launch browser: exec \"xdg-open\": No such file or directory");
  EXPECT_EQ(refusing.argv, argv);
}

}  // namespace
