/*
 * Exercises the transport layer from the request on the wire to the error a command reports. In
 * the first part a test registers a handler on a local server, builds a client through the fixture
 * and makes a call, then compares what the handler saw with the requests counted, the waits
 * recorded and the exception thrown. Backoff waits go to a recorder, and the attempt and call
 * deadlines run on a clock that the handler moves. The second part needs no server: tables of
 * inputs and results pin down envelope decoding, raw JSON limits, error mapping, the retry rule
 * and the backoff schedule.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/advice.hpp"
#include "errors/errors.hpp"
#include "support/clock.hpp"
#include "netenv/proxy.hpp"
#include "transport/client.hpp"
#include "transport/errors.hpp"
#include "transport/http.hpp"
#include "transport/rawjson.hpp"
#include "transport/redact.hpp"
#include "transport/retry.hpp"
#include "transport_local_server.hpp"
#include "util/build_info.hpp"
#include "util/context.hpp"
#include "util/strings.hpp"

namespace velmor::transport {
namespace {

using namespace std::chrono_literals;
using testing::FakeTokens;
using testing::LocalServer;
using testing::RecordedWaits;
using testing::reply_json;

// Several expected error texts below spell this path out in full, so a change here has to be made
// in those literals too.
constexpr const char* kBalancePath = "/api/v1/points/balance";

// GoogleTest builds a new fixture for each test, so the request counter, recorded waits and notice
// lines start empty. The order of the members matters: they are destroyed in reverse.
class TransportClient : public ::testing::Test {
 protected:
  // Runs before the test body, and so before a client is built. A proxy set in the surrounding
  // environment could otherwise stand between the client and the local server.
  void SetUp() override { testing::clear_proxy_environment(); }

  // Notices go to `lines` unless `notify` is given.
  Client make_client(TokenProvider* tokens = nullptr, util::Notify notify = {}, util::Notify warn = {}) {
    // The default notice handler captures the fixture, so a client must not outlive it. `warn`
    // gets no such default: left out, it is passed on empty.
    if (!notify) notify = [this](const std::string& line) { lines.push_back(line); };
    return Client({
        .base_url = server.url(),
        .http = std::make_shared<HttpClient>(60s, pool),
        .tokens = tokens,
        .notify = std::move(notify),
        .warn = std::move(warn),
        .sleep = waits.sleeper(),
    });
  }

  // The number includes the first try: `attempts(3)` against a server that keeps failing makes 3
  // requests with 2 waits between them.
  static RequestOptions attempts(int n) {
    RequestOptions o;
    o.attempts = n;
    return o;
  }

  LocalServer server;
  // Destroyed before the server, so that its kept-alive connections close first.
  std::shared_ptr<ConnectionPool> pool = std::make_shared<ConnectionPool>();
  // The sleeper made from this takes the place of real sleeping in the clients, so a test can
  // check how long a backoff was meant to last, or that there was none.
  RecordedWaits waits;
  std::vector<std::string> lines;
};

// A signed POST with query and body, checked from both ends: the handler keeps the request it
// received, and the caller gets the `data` member without the envelope around it.
TEST_F(TransportClient, SendsHeadersAndDecodesTheData) {
  httplib::Request seen;
  server.srv.Post("/api/x", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    reply_json(res, 200, R"({"code":0,"message":"","data":{"n":5,"f":5.5,"s":"a"}})");
  });
  FakeTokens tokens;
  Client c = make_client(&tokens);
  RequestOptions opts;
  // Given out of order and with reserved characters on purpose: in the target `a` comes before
  // `model_id`, the slash becomes %2F and the space a plus sign.
  opts.query = {{"model_id", {"a/b c"}}, {"a", {"1"}}};
  util::Json body = {{"k", "<v>"}};
  util::Value data = c.do_call(testing::real_clock_context(), "POST", "/api/x", &body, opts);

  // Members come out sorted by name, and numbers keep their kind: 5 stays an integer and does not
  // turn into 5.0.
  EXPECT_EQ(util::to_json(data, false), R"({"f":5.5,"n":5,"s":"a"})");
  EXPECT_EQ(seen.get_header_value("Accept"), "application/json");
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(seen.get_header_value("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen.get_header_value("User-Agent"), user_agent());
  EXPECT_EQ(seen.body, R"({"k":"\u003cv\u003e"})");
  EXPECT_EQ(seen.target, "/api/x?a=1&model_id=a%2Fb+c");
}

TEST_F(TransportClient, UnsignedCallsAndBodilessCallsSendNoSuchHeaders) {
  httplib::Request seen;
  server.srv.Get(kBalancePath, [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    reply_json(res, 200, R"({"code":0})");
  });
  FakeTokens tokens;
  Client c = make_client(&tokens);
  RequestOptions opts;
  opts.no_auth = true;
  c.do_call(testing::real_clock_context(), "GET", kBalancePath, nullptr, opts);
  EXPECT_FALSE(seen.has_header("Authorization"));
  EXPECT_FALSE(seen.has_header("Content-Type"));
  // With `no_auth` the provider is not even asked, so an unsigned call works without a login.
  EXPECT_EQ(tokens.token_calls, 0);

  tokens.current.clear();  // an empty token: signed call without the header
  c.do_call(testing::real_clock_context(), "GET", kBalancePath, nullptr, RequestOptions{});
  EXPECT_FALSE(seen.has_header("Authorization"));
  // The count of one tells this case from the one above: the provider was asked, and its empty
  // answer left the header out instead of sending a bare "Bearer ".
  EXPECT_EQ(tokens.token_calls, 1);
}

TEST_F(TransportClient, DataAbsentOrNullLeavesTheRecordAlone) {
  std::string body;
  server.srv.Get(kBalancePath, [&](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, body); });
  Client c = make_client();
  // The three ways to carry no data: member missing, member null, and a body that is null as a
  // whole. All three are successes. For the second, `decode_envelope` still reports the text
  // "null" (see its table below), so skipping the callback is decided after decoding.
  for (std::string b : {R"({"code":0,"message":""})", R"({"code":0,"message":"","data":null})", "null"}) {
    body = b;
    bool decoded = false;
    // This overload hands the data text to a callback instead of returning a value, so an
    // untouched flag proves that the callback did not run.
    c.do_call(testing::real_clock_context(), "GET", kBalancePath, nullptr, [&](std::string_view) { decoded = true; },
              RequestOptions{});
    EXPECT_FALSE(decoded) << b;
  }
}

// A page of HTML with status 200 is no answer from the service, so it must be neither an APIError
// nor a reason for another attempt, although three are allowed.
TEST_F(TransportClient, HtmlOnSuccessFailsAtOnce) {
  server.srv.Get(kBalancePath, [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>maintenance</html>", "text/html");
  });
  Client c = make_client();
  try {
    c.do_call(testing::real_clock_context(), "GET", kBalancePath, nullptr, attempts(3));
    // FAIL returns from the test body and does not throw, so the handlers below cannot catch it by
    // mistake.
    FAIL() << "no error";
  } catch (const APIError&) {
    // Handlers are tried in order, so this narrower one has to stand before the one for
    // `util::Error`.
    FAIL() << "an APIError";
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "unexpected non-JSON response from /api/v1/points/balance (http 200)");
  }
  EXPECT_EQ(server.requests(), 1);
  EXPECT_TRUE(waits.waits.empty());
}

TEST_F(TransportClient, ServerFailuresAreRetriedWithAnnouncedWaits) {
  std::string html = "<html>" + std::string(500, 'x') + "</html>";
  server.srv.Get(kBalancePath, [&](const httplib::Request&, httplib::Response& res) {
    res.status = 502;
    res.set_content(html, "text/html");
  });
  Client c = make_client();
  // The body is 6 + 500 + 7 = 513 bytes long. The message keeps the first 400, which is the
  // opening tag and 394 x's, and adds an ellipsis, written here as its three UTF-8 bytes.
  std::string expected = "HTTP 502: " + html.substr(0, 400) + "\xE2\x80\xA6";
  try {
    c.do_call(testing::real_clock_context(), "GET", kBalancePath, nullptr, attempts(3));
    FAIL() << "no error";
  } catch (const APIError& e) {
    EXPECT_EQ(e.http_status(), 502);
    EXPECT_EQ(e.code(), 0);
    EXPECT_EQ(e.api_message(), expected);
    EXPECT_EQ(e.path(), kBalancePath);
    auto cli = cli_error_for(e);
    ASSERT_TRUE(cli);
    EXPECT_EQ(cli->code(), "service_unavailable");
    EXPECT_EQ(cli->exit_code(), 10);
    EXPECT_EQ(cli->http_status(), 502);
  }
  EXPECT_EQ(server.requests(), 3);
  ASSERT_EQ(waits.waits.size(), 2u);
  // Jitter moves a wait by up to a fifth either way, so ranges are checked: 1 s gives 800 to 1200
  // ms, and the doubled 2 s gives 1600 to 2400 ms.
  EXPECT_GE(waits.waits[0], 800ms);
  EXPECT_LE(waits.waits[0], 1200ms);
  EXPECT_GE(waits.waits[1], 1600ms);
  EXPECT_LE(waits.waits[1], 2400ms);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    // The length of the wait is random, so the notice is pinned just at its start and at the unit
    // that ends it.
    EXPECT_TRUE(util::starts_with(line, "server returned " + expected + " (http 502), retrying in ")) << line;
    EXPECT_TRUE(util::ends_with(line, "s")) << line;
  }
}

TEST_F(TransportClient, ErrorAnswersMapToTheirCodes) {
  struct Case {
    int status;
    std::string body;
    std::string message;
    std::string cli_code;
    int exit_code;
  };
  std::string envelope404 = R"({"code":0,"message":"route missing"})";
  // A non-zero code is a failure even with status 200, and its message is shown as it is. If that
  // message is empty, the raw body is shown after "HTTP 403: ", and if the body is empty too, the
  // status and its standard phrase.
  std::vector<Case> cases = {
      // A status error without a code shows the body, not the envelope's message.
      {404, envelope404, "HTTP 404: " + envelope404, "not_found", 2},
      {200, R"({"code":60002,"message":"not enough points"})", "not enough points", "points_insufficient", 4},
      {403, R"({"code":40301,"message":""})", "HTTP 403: {\"code\":40301,\"message\":\"\"}", "forbidden", 2},
      {500, "", "HTTP 500 Internal Server Error", "service_unavailable", 10},
  };
  // Declared outside the loop because the handler reads `cases[i]` while the client waits for it.
  // It may move on only after the call has returned.
  size_t i = 0;
  server.srv.Get(kBalancePath, [&](const httplib::Request&, httplib::Response& res) {
    reply_json(res, cases[i].status, cases[i].body);
  });
  Client c = make_client();
  for (; i < cases.size(); ++i) {
    const Case& k = cases[i];
    try {
      c.do_call(testing::real_clock_context(), "GET", kBalancePath, nullptr, RequestOptions{});
      ADD_FAILURE() << "no error for case " << i;
    } catch (const APIError& e) {
      EXPECT_EQ(e.api_message(), k.message) << i;
      auto cli = cli_error_for(e);
      ASSERT_TRUE(cli);
      EXPECT_EQ(cli->code(), k.cli_code) << i;
      EXPECT_EQ(cli->exit_code(), k.exit_code) << i;
      EXPECT_EQ(cli->message(), k.message) << i;
    }
  }
  // A 404 without a service code suggests that the server lacks the route itself, so the advice
  // speaks of the endpoint and not of a missing item.
  auto cli = cli_error_for(APIError(404, 0, "x", "/p"));
  EXPECT_EQ(cli->next_step(), "this endpoint is not available on the configured server");
}

// A rejected token is renewed and the request sent again, apart from the normal attempts. The
// table varies what can go wrong, and the request count tells how far the client went.
TEST_F(TransportClient, UnauthenticatedAnswerRenewsOnceAndReplays) {
  struct Case {
    bool no_retry;
    bool refresh_fails;
    bool always_401;
    int requests;
    bool succeeds;
  };
  std::vector<Case> cases = {
      {false, false, false, 2, true},
      {true, false, false, 2, true},   // the replay also happens for a single-attempt call
      {true, false, true, 2, false},   // a second rejection is returned, no second renewal
      {false, true, false, 1, false},  // a failed renewal leaves the first answer
  };
  bool always_401 = false;
  server.srv.Get(kBalancePath, [&](const httplib::Request& req, httplib::Response& res) {
    // The provider starts with tok-1, so the first request is rejected and the replay passes only
    // with the renewed tok-2. `always_401` rejects the renewed token too.
    if (always_401 || req.get_header_value("Authorization") != "Bearer tok-2") {
      reply_json(res, 401, R"({"code":40101,"message":"token expired"})");
    } else {
      reply_json(res, 200, R"({"code":0,"data":{"ok":true}})");
    }
  });
  for (const Case& k : cases) {
    LocalServer* s = &server;
    // The server counts over the whole test, so each case is measured as a difference from here.
    int before = s->requests();
    always_401 = k.always_401;
    // A fresh provider per case goes back to tok-1 and sets its counters to zero. Sharing one
    // would let later cases start with the renewed token.
    FakeTokens tokens;
    tokens.refresh_fails = k.refresh_fails;
    Client c = make_client(&tokens);
    RequestOptions opts = attempts(3);
    // Set together with three attempts, so a second request in the `no_retry` rows can come just
    // from the replay after the renewal.
    opts.no_retry = k.no_retry;
    try {
      util::Value v = c.do_call(testing::real_clock_context(), "GET", kBalancePath, nullptr, opts);
      EXPECT_TRUE(k.succeeds);
      EXPECT_EQ(v["ok"], true);
    } catch (const APIError& e) {
      EXPECT_FALSE(k.succeeds);
      EXPECT_TRUE(e.is_unauthenticated());
      EXPECT_EQ(cli_error_for(e)->code(), "unauthenticated");
    }
    // Holds for the failing renewal as well: it is tried once and not repeated.
    EXPECT_EQ(tokens.refresh_calls, 1);
    EXPECT_EQ(s->requests() - before, k.requests);
  }
  // The replay follows the renewal at once, without a backoff.
  EXPECT_TRUE(waits.waits.empty());
}

TEST_F(TransportClient, UnknownHostIsNotRetriedAndNamesTheHost) {
  // The .invalid top-level domain is reserved and does not resolve, so the failure does not depend
  // on which names exist.
  Client c({.base_url = "http://velmor-test-host.invalid",
            .http = std::make_shared<HttpClient>(10s, pool),
            .sleep = waits.sleeper()});
  try {
    c.do_call(testing::real_clock_context(), "GET", kBalancePath, nullptr, attempts(3));
    FAIL() << "no error";
  } catch (const NetworkError& e) {
    EXPECT_TRUE(e.name_not_found());
    EXPECT_FALSE(e.retryable());
    EXPECT_EQ(e.host(), "velmor-test-host.invalid");
    auto cli = cli_error_for(e);
    ASSERT_TRUE(cli);
    EXPECT_EQ(cli->code(), "network_error");
    EXPECT_EQ(cli->exit_code(), 10);
    EXPECT_EQ(cli->message(), "cannot resolve velmor-test-host.invalid (no such host)");
    // The advice is checked in two parts: a fixed beginning, and an end taken from `hint_for`, so
    // that the wording of the hint can change without touching this test.
    EXPECT_TRUE(util::starts_with(cli->next_step(),
                                  "confirm the endpoint with `velmor whoami`, then check name resolution for that "
                                  "host \xE2\x80\x94 "));
    EXPECT_TRUE(util::ends_with(cli->next_step(), netenv::hint_for("", "")));
  }
  EXPECT_TRUE(waits.waits.empty());
}

// The opposite of the unknown host: a refused connection may be a server that is just restarting,
// so it is worth another attempt, and 3 attempts leave 2 waits and 2 notices.
TEST_F(TransportClient, RefusedConnectionIsRetriedThenReportsAsInternal) {
  Client c({.base_url = "http://127.0.0.1:" + std::to_string(testing::refused_port()),
            .http = std::make_shared<HttpClient>(10s, pool),
            .notify = [this](const std::string& line) { lines.push_back(line); },
            .sleep = waits.sleeper()});
  try {
    c.do_call(testing::real_clock_context(), "GET", kBalancePath, nullptr, attempts(3));
    FAIL() << "no error";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.kind(), NetFailure::kConnect);
    EXPECT_TRUE(e.retryable());
    // `cli_error_for` has no mapping for a refused connection and returns nothing. The general
    // `as_cli_error` then falls back to internal_error with exit code 1.
    EXPECT_FALSE(cli_error_for(e));
    auto shown = errors::as_cli_error(e);
    EXPECT_EQ(shown.code(), "internal_error");
    EXPECT_EQ(shown.exit_code(), 1);
  }
  EXPECT_EQ(waits.waits.size(), 2u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(util::starts_with(lines[0], "network error (Get \"http://127.0.0.1:")) << lines[0];
}

TEST_F(TransportClient, TokenProviderErrorsPassUnchanged) {
  struct FailingTokens : TokenProvider {
    std::string token(const util::Context&) override {
      // Thrown while the client is still putting the request together, which is why the server
      // counts no request below. The error must arrive with its own type and code, not wrapped as
      // a network failure.
      throw errors::make_error("unauthenticated", "not logged in", "run `velmor login`");
    }
    std::string refresh(const util::Context&) override { return {}; }
  } tokens;
  Client c = make_client(&tokens);
  try {
    c.do_call(testing::real_clock_context(), "GET", kBalancePath, nullptr, attempts(3));
    FAIL() << "no error";
  } catch (const errors::CLIError& e) {
    EXPECT_EQ(e.code(), "unauthenticated");
  }
  EXPECT_EQ(server.requests(), 0);
  EXPECT_TRUE(waits.waits.empty());
}

TEST_F(TransportClient, CancellationAbortsATransferInFlight) {
  // Shared with the handler: an aborted request may reach it after this test's body ends.
  auto gate = std::make_shared<testing::Gate>();
  server.srv.Get(kBalancePath, [gate](const httplib::Request&, httplib::Response& res) {
    gate->wait_in_handler();
    reply_json(res, 200, R"({"code":0})");
  });
  auto source = std::make_shared<util::CancelSource>();
  Client c = make_client();
  // Waits until the handler has been entered, so that the cancellation meets a transfer under way
  // and not a call that has yet to start.
  std::thread canceller([&] {
    if (gate->wait_entered()) source->cancel();
  });
  // Uncancelled, the handler would answer (after the gate's own limit) and the call succeed.
  EXPECT_THROW(c.do_call(testing::real_clock_context(source), "GET", kBalancePath, nullptr, attempts(3)), util::Cancelled);
  // Must be reached on every path, since destroying a joinable std::thread ends the program.
  // EXPECT_THROW records a failure and goes on, so it does not skip this line.
  canceller.join();
  EXPECT_TRUE(waits.waits.empty());
  // Lets a handler that is still held go on now instead of at the gate's own limit.
  gate->open();
}

TEST_F(TransportClient, CancellationEndsABackoffWait) {
  server.srv.Get(kBalancePath, [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  auto source = std::make_shared<util::CancelSource>();
  // The notice comes just before the wait: an interrupt arrives then.
  Client c = make_client(nullptr, [&](const std::string&) { source->cancel(); });
  EXPECT_THROW(c.do_call(testing::real_clock_context(source), "GET", kBalancePath, nullptr, attempts(3)), util::Cancelled);
  ASSERT_EQ(waits.waits.size(), 1u);                 // the wait began under the call's context
  EXPECT_EQ(waits.elapsed, util::Duration::zero());  // and let no time pass
  // The second attempt was not made: the cancelled wait ended the whole call, although two
  // attempts were left.
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(TransportClient, AttemptDeadlineAndClientTimeoutBothBoundAnAttempt) {
  // Deadlines run on the call's clock, which the handler moves past them as
  // it starts to hold the answer back. Shared with the handler: an aborted
  // request may reach it after this test's body ends.
  testing::CountedClock clock;
  auto gate = std::make_shared<testing::Gate>();
  // The clock is captured by copy, and the test relies on copies sharing one time: advancing the
  // handler's copy has to move the clock behind the contexts used below.
  server.srv.Get(kBalancePath, [gate, clock](const httplib::Request&, httplib::Response& res) {
    // One second is well past the 100 ms deadlines. The last block starts its deadline from the
    // time reached by then, so the step passes that one as well.
    clock.advance(1s);
    gate->wait_in_handler();
    reply_json(res, 200, R"({"code":0})");
  });
  {
    Client c = make_client();  // 60 s client, 100 ms attempt deadline
    RequestOptions opts;
    opts.timeout = 100ms;
    try {
      c.do_call(clock.context(), "GET", kBalancePath, nullptr, opts);
      FAIL() << "no error";
    } catch (const NetworkError& e) {
      EXPECT_EQ(e.kind(), NetFailure::kDeadline);
      EXPECT_TRUE(e.retryable());
      // The network failure keeps the expired deadline among its causes, so a caller can still
      // tell why the attempt ended.
      EXPECT_TRUE(util::find_in_chain<util::DeadlineExceeded>(e));
    }
  }
  {
    // The client's own limit is the HTTP library's, which counts real time.
    Client c({.base_url = server.url(), .http = std::make_shared<HttpClient>(100ms, pool), .sleep = waits.sleeper()});
    try {
      // No deadline is set on this call, so moving the clock has no effect on it and the 100 ms of
      // the HTTP client are what ends it. The kind is then kTimeout, not kDeadline.
      c.do_call(clock.context(), "GET", kBalancePath, nullptr, RequestOptions{});
      FAIL() << "no error";
    } catch (const NetworkError& e) {
      EXPECT_EQ(e.kind(), NetFailure::kTimeout);
      EXPECT_TRUE(e.retryable());
    }
  }
  {
    // The call's own deadline ends the call with the context's error.
    Client c = make_client();
    // Once the call's own time is up, further attempts are pointless, so the error comes out bare
    // and not as a retryable NetworkError, although three attempts are allowed.
    EXPECT_THROW(c.do_call(clock.context().with_timeout(100ms), "GET", kBalancePath, nullptr, attempts(3)),
                 util::DeadlineExceeded);
  }
  gate->open();
}

// A client's consecutive calls share one connection. Another client, even
// on the same pool, keeps connections of its own: clients may run on
// different threads at once, and a connection cache cannot be shared by such.
TEST_F(TransportClient, ConsecutiveCallsShareOneConnection) {
  server.srv.Get(kBalancePath, [](const httplib::Request&, httplib::Response& res) {
    reply_json(res, 200, R"({"code":0})");
  });
  // Both clients draw on one pool but have an `HttpClient` of their own, and that is what
  // separates their connections.
  Client main_client({.base_url = server.url(), .http = std::make_shared<HttpClient>(60s, pool), .sleep = waits.sleeper()});
  Client worker_client({.base_url = server.url(), .http = std::make_shared<HttpClient>(60s, pool), .sleep = waits.sleeper()});
  for (int i = 0; i < 3; ++i) main_client.do_call(testing::real_clock_context(), "GET", kBalancePath, nullptr, RequestOptions{});
  EXPECT_EQ(server.connections(), 1u);
  // The calls now alternate: the worker opens the second connection, then main and worker each go
  // back to their own. That makes 3 + 3 = 6 requests over 2 connections.
  worker_client.do_call(testing::real_clock_context(), "GET", kBalancePath, nullptr, RequestOptions{});
  main_client.do_call(testing::real_clock_context(), "GET", kBalancePath, nullptr, RequestOptions{});
  worker_client.do_call(testing::real_clock_context(), "GET", kBalancePath, nullptr, RequestOptions{});
  EXPECT_EQ(server.requests(), 6);
  EXPECT_EQ(server.connections(), 2u);
}

TEST_F(TransportClient, SignedCleartextRequestToARemoteHostWarnsOnce) {
  // The local server stands in for an HTTP proxy, so a non-loopback name reaches it.
  std::vector<std::string> targets;
  // Matches any target, because a request sent through a proxy carries the full URL and not just a
  // path.
  server.srv.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    targets.push_back(req.target);
    reply_json(res, 200, R"({"code":0})");
  });
  std::vector<std::string> warnings;
  FakeTokens tokens;

  util::Notify record = [&](const std::string& w) { warnings.push_back(w); };
  Client local = make_client(&tokens, {}, record);
  // Signed and unencrypted, but to a loopback address, where the token does not leave the machine:
  // no warning.
  local.do_call(testing::real_clock_context(), "GET", kBalancePath, nullptr, RequestOptions{});
  EXPECT_TRUE(warnings.empty());

  Client remote({
      .base_url = "http://api.velmor-test.example",
      .http = std::make_shared<HttpClient>(10s, pool, ProxyEnvironment::from_map({{"HTTP_PROXY", server.url()}})),
      .tokens = &tokens,
      .warn = record,
      .sleep = waits.sleeper(),
  });
  RequestOptions unsigned_opts;
  unsigned_opts.no_auth = true;
  // Comes before the signed calls, so that a warning wrongly given here would show and not be
  // taken for the single one expected later.
  remote.do_call(testing::real_clock_context(), "GET", kBalancePath, nullptr, unsigned_opts);
  EXPECT_TRUE(warnings.empty());
  remote.do_call(testing::real_clock_context(), "GET", kBalancePath, nullptr, RequestOptions{});
  remote.do_call(testing::real_clock_context(), "GET", kBalancePath, nullptr, RequestOptions{});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "sending credentials to http://api.velmor-test.example over unencrypted http");
  // One local call and three remote ones. The last target has the absolute form, which shows that
  // the request went through the proxy and that the made-up host was not looked up.
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[3], "http://api.velmor-test.example/api/v1/points/balance");
}

TEST_F(TransportClient, LongBodiesAreReadUpToTheLimit) {
  server.srv.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'a'), "text/plain");
  });
  HttpClient http(10s, pool);
  HttpRequest req;
  req.url = server.url() + "/big";
  // The server sends 100000 bytes, of which 1000 are kept. Reaching the limit is not a failure:
  // the response is still ok and `truncated` tells the caller that the body is incomplete.
  req.max_body = 1000;
  HttpResponse resp = http.perform(testing::real_clock_context(), req);
  EXPECT_TRUE(resp.ok()) << resp.error_text;
  EXPECT_EQ(resp.status, 200);
  EXPECT_TRUE(resp.truncated);
  EXPECT_EQ(resp.body.size(), 1000u);
}

TEST_F(TransportClient, StreamsUploadsAndDownloads) {
  std::string received;
  std::string declared_type;
  server.srv.Put("/up", [&](const httplib::Request& req, httplib::Response& res) {
    received = req.body;
    declared_type = req.get_header_value("Content-Type");
    res.status = 201;
  });
  server.srv.Get("/down", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(300000, 'd'), "application/octet-stream");
  });
  server.srv.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  HttpClient http(10s, pool);

  std::string payload(200000, 'u');
  size_t offset = 0;
  HttpRequest put;
  put.method = "PUT";
  put.url = server.url() + "/up";
  put.headers = {{"Content-Type", "image/png"}};
  // The size is stated up front, and `body_source` has to deliver just that many bytes.
  put.body_size = static_cast<int64_t>(payload.size());
  // Fills at most `len` bytes and returns how many it wrote. The minimum keeps the last piece
  // inside the payload, and at offset 200000 it returns 0. The offset is not set back, so this
  // source serves a single upload.
  put.body_source = [&](char* buf, size_t len) {
    size_t n = std::min(len, payload.size() - offset);
    std::copy_n(payload.data() + offset, n, buf);
    offset += n;
    return n;
  };
  HttpResponse up = http.perform(testing::real_clock_context(), put);
  EXPECT_TRUE(up.ok()) << up.error_text;
  EXPECT_EQ(up.status, 201);
  EXPECT_EQ(received, payload);
  EXPECT_EQ(declared_type, "image/png");

  size_t streamed = 0;
  HttpRequest get;
  get.url = server.url() + "/down";
  // 1 MiB, well above the 300000 bytes served, so the limit does not cut the download short.
  get.max_body = 1u << 20;
  // Takes the body piece by piece; returning true lets the transfer go on. Bytes given to a sink
  // are not also collected, hence the empty `body` below.
  get.body_sink = [&](std::string_view chunk) {
    streamed += chunk.size();
    return true;
  };
  HttpResponse down = http.perform(testing::real_clock_context(), get);
  EXPECT_TRUE(down.ok()) << down.error_text;
  EXPECT_EQ(streamed, 300000u);
  EXPECT_TRUE(down.body.empty());

  // A sink that fails stops the transfer with its own error.
  get.body_sink = [](std::string_view) -> bool { throw util::Error("disk full"); };
  EXPECT_THROW(http.perform(testing::real_clock_context(), get), util::Error);

  // The server library answers HEAD through its GET routes, so the handler for /missing serves
  // this request.
  HttpRequest head;
  head.method = "HEAD";
  head.url = server.url() + "/missing";
  HttpResponse h = http.perform(testing::real_clock_context(), head);
  // `ok` means that the exchange completed, not that the status is a good one: a 404 is ok here,
  // and callers have to look at the status themselves.
  EXPECT_TRUE(h.ok()) << h.error_text;
  EXPECT_EQ(h.status, 404);
}

// A certificate for 127.0.0.1 signed by nobody the system trusts.
void write_self_signed(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from a minute ago until an hour from now, so the certificate is already in force when
  // the handshake comes and its dates cannot be why it is refused.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // Points into the certificate and is not a copy: the entry added next changes the certificate
  // itself, and the name must not be freed separately.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject being the same name, signed with the certificate's own key, is what makes
  // it self-signed.
  X509_set_issuer_name(cert, name);
  // Comes after the fields are set, since the signature covers them: a later change would make it
  // invalid.
  X509_sign(cert, key, EVP_sha256());
  BIO* out = BIO_new_file(cert_path.c_str(), "w");
  PEM_write_bio_X509(out, cert);
  // Freeing the BIO flushes and closes the file, so the server can read it complete.
  BIO_free(out);
  out = BIO_new_file(key_path.c_str(), "w");
  // Without a cipher the key is written unencrypted, so the server can load it with no passphrase.
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(out);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST_F(TransportClient, UntrustedCertificatesAreRefused) {
  // A writable array, not a pointer to a literal, because mkdtemp replaces the X's in place.
  char dir_template[] = "/tmp/velmor-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  write_self_signed(dir + "/cert.pem", dir + "/key.pem");
  int hits = 0;
  {
    httplib::SSLServer tls((dir + "/cert.pem").c_str(), (dir + "/key.pem").c_str());
    ASSERT_TRUE(tls.is_valid());
    tls.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      reply_json(res, 200, R"({"code":0})");
    });
    // Binding before the thread starts gives the port number right away. `listen_after_bind`
    // blocks until the server is stopped, so it needs a thread of its own.
    int port = tls.bind_to_any_port("127.0.0.1");
    std::thread th([&] { tls.listen_after_bind(); });
    while (!tls.is_running()) std::this_thread::sleep_for(1ms);

    Client c({.base_url = "https://127.0.0.1:" + std::to_string(port),
              .http = std::make_shared<HttpClient>(10s, pool),
              .sleep = waits.sleeper()});
    try {
      c.do_call(testing::real_clock_context(), "GET", kBalancePath, nullptr, attempts(2));
      // ADD_FAILURE instead of FAIL, because returning here would skip the stop and the join below
      // and destroy a running thread.
      ADD_FAILURE() << "no error";
    } catch (const NetworkError& e) {
      EXPECT_EQ(e.kind(), NetFailure::kTLS) << e.what();
      EXPECT_TRUE(e.retryable());
    }
    // Two attempts with one wait between them: a refused certificate is retried like other network
    // failures.
    EXPECT_EQ(waits.waits.size(), 1u);
    // The order matters: the listening call returns after the stop, so joining first would wait
    // forever.
    tls.stop();
    th.join();
  }
  // Read after the join, when no handler can still be writing it. Zero means that the handshake
  // failed before a request was sent.
  EXPECT_EQ(hits, 0);
  std::filesystem::remove_all(dir);
}

// ---- redirects and hostile answers ----

TEST_F(TransportClient, ServiceCallsFollowRedirectsOnlyWithinTheirOrigin) {
  // A second server on a port of its own. It gets the same landing routes, so a redirect followed
  // by mistake would be recorded and not just end in a 404.
  LocalServer other;
  struct Case {
    std::string name;
    int status;
    std::string location;  // "{self}" and "{other}" stand for the two servers' origins
    bool followed;
    std::string landed_method;  // when followed
    bool landed_with_body;
    std::string named;  // when refused: the origin the error names
  };
  std::string self = server.url();
  std::string self_port = std::to_string(server.port());
  std::vector<Case> cases = {
      {"307 same origin keeps method and body", 307, "{self}/landed", true, "POST", true, ""},
      {"308 relative location", 308, "/landed", true, "POST", true, ""},
      {"303 same origin turns into a bodiless GET", 303, "{self}/landed", true, "GET", false, ""},
      {"other host on the same port", 307, "http://localhost:" + self_port + "/landed", false, "", false,
       "http://localhost:" + self_port},
      {"other port", 307, "{other}/landed", false, "", false, "{other}"},
      {"other scheme", 308, "https://127.0.0.1:" + self_port + "/landed", false, "", false,
       "https://127.0.0.1:" + self_port},
      {"a local file", 302, "file:///etc/passwd", false, "", false, "file://"},
  };
  auto expand = [&](std::string s) {
    // Replaces the first occurrence of each placeholder. Strings without one, such as "/landed" or
    // the localhost URL, come back unchanged.
    for (auto [key, value] : {std::pair<std::string, std::string>{"{self}", self}, {"{other}", other.url()}}) {
      if (auto at = s.find(key); at != std::string::npos) s.replace(at, key.size(), value);
    }
    return s;
  };
  // Shared with the handler for /start, which picks its redirect from it, so it moves on only
  // between calls.
  size_t i = 0;
  server.srv.Post("/start", [&](const httplib::Request&, httplib::Response& res) {
    res.status = cases[i].status;
    res.set_header("Location", expand(cases[i].location));
  });
  std::vector<httplib::Request> landed;
  auto land = [&](const httplib::Request& req, httplib::Response& res) {
    landed.push_back(req);
    reply_json(res, 200, R"({"code":0,"data":{"ok":true}})");
  };
  for (auto* s : {&server.srv, &other.srv}) {
    s->Post("/landed", land);
    s->Get("/landed", land);
  }
  FakeTokens tokens;
  Client c = make_client(&tokens);
  util::Json body = {{"key", "cli-key-secret"}};
  for (; i < cases.size(); ++i) {
    const Case& k = cases[i];
    landed.clear();
    int before = server.requests();
    try {
      util::Value v = c.do_call(testing::real_clock_context(), "POST", "/start", &body, attempts(3));
      EXPECT_TRUE(k.followed) << k.name;
      EXPECT_EQ(v["ok"], true) << k.name;
      ASSERT_EQ(landed.size(), 1u) << k.name;
      EXPECT_EQ(landed[0].method, k.landed_method) << k.name;
      // 307 and 308 repeat the POST with its body, while 303 asks for a GET, which must arrive
      // with an empty body.
      EXPECT_EQ(landed[0].body, k.landed_with_body ? R"({"key":"cli-key-secret"})" : "") << k.name;
      // The token goes along to the new address, which is acceptable because the origin is the
      // same.
      EXPECT_EQ(landed[0].get_header_value("Authorization"), "Bearer tok-1") << k.name;
    } catch (const NetworkError& e) {
      EXPECT_FALSE(k.followed) << k.name << ": " << e.what();
      EXPECT_EQ(e.kind(), NetFailure::kRedirect) << k.name;
      EXPECT_FALSE(e.retryable()) << k.name;
      EXPECT_NE(std::string(e.what()).find(expand(k.named)), std::string::npos) << k.name << ": " << e.what();
      EXPECT_TRUE(landed.empty()) << k.name;
      // One request, the one to /start: a refused redirect is neither followed nor tried again.
      EXPECT_EQ(server.requests() - before, 1) << k.name;
    }
  }
  // Counted over all cases, so neither the token nor the body reached the other origin.
  EXPECT_EQ(other.requests(), 0);
  EXPECT_TRUE(waits.waits.empty());
}

TEST_F(TransportClient, RedirectLoopIsAPermanentFailure) {
  server.srv.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  Client c = make_client();
  try {
    c.do_call(testing::real_clock_context(), "GET", "/loop", nullptr, attempts(3));
    FAIL() << "no error";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.kind(), NetFailure::kRedirect) << e.what();
    EXPECT_FALSE(e.retryable());
    EXPECT_FALSE(util::starts_with(e.what(), "read response")) << e.what();
  }
  // The first request plus the redirects that were followed. The next one is refused, and the
  // three attempts do not multiply the number.
  EXPECT_EQ(server.requests(), 1 + kMaxRedirects);
  EXPECT_TRUE(waits.waits.empty());
}

TEST_F(TransportClient, HostileAnswerShapesAreUnreadable) {
  std::string body;
  server.srv.Get(kBalancePath, [&](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, body); });
  Client c = make_client();
  // The brackets alone use up the full depth. In the body below they sit inside two objects, which
  // makes kMaxDepth + 2 levels.
  std::string deep = std::string(rawjson::kMaxDepth, '[') + std::string(rawjson::kMaxDepth, ']');
  // The byte order mark needs an ordinary literal, since escapes are not processed in a raw
  // string; the two adjacent literals are then joined into one.
  for (const std::string& b : std::vector<std::string>{"\xEF\xBB\xBF" R"({"code":0,"data":{"points":5}})",
                        R"({"code":0,"data":{"points":)" + deep + "}}"}) {
    body = b;
    try {
      // The callback accepts everything, so the error has to come from reading the answer and not
      // from decoding its data.
      c.do_call(testing::real_clock_context(), "GET", kBalancePath, nullptr, [](std::string_view) {}, attempts(3));
      ADD_FAILURE() << "no error for " << b.substr(0, 40);
    } catch (const util::Error& e) {
      EXPECT_STREQ(e.what(), "unexpected non-JSON response from /api/v1/points/balance (http 200)");
    }
  }
  EXPECT_TRUE(waits.waits.empty());
}

TEST_F(TransportClient, HugeAnswerHeaderIsNamedWithTheHost) {
  server.srv.Get(kBalancePath, [&](const httplib::Request&, httplib::Response& res) {
    // A single header value of 1 MiB, past what the client accepts. The body after it would be a
    // valid answer, so the headers alone cause the failure.
    res.set_header("X-Padding", std::string(1u << 20, 'a'));
    reply_json(res, 200, R"({"code":0,"data":{"points":5}})");
  });
  Client c = make_client();
  try {
    c.do_call(testing::real_clock_context(), "GET", kBalancePath, nullptr, attempts(1));
    FAIL() << "no error";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.kind(), NetFailure::kReceive);
    EXPECT_EQ(e.message(), "Get \"" + server.url() + kBalancePath +
                               "\": the answer's headers from 127.0.0.1 were too large");
    // The general mapping keeps the text, so the user sees the host and the reason.
    EXPECT_EQ(errors::as_cli_error(e).message(), e.message());
  }
}

// ---- pure pieces ----

TEST(TransportEnvelope, DecodesOnlyEnvelopes) {
  struct Case {
    std::string body;
    bool decodes;
    int64_t code;
    std::string message;
    // The raw text of the member. No value means that it was absent, which differs from the text
    // "null".
    std::optional<std::string> data;
  };
  // The data comes back byte for byte: the space, the order of b before a and the 2.50 all
  // survive. A null code or message reads as 0 or empty, but a wrong type is rejected, and so are
  // a fraction as the code, an array and text after the object.
  std::vector<Case> cases = {
      {R"({"code":0,"message":"","data":{"b":1, "a":2.50}})", true, 0, "", R"({"b":1, "a":2.50})"},
      {R"({"code":40101,"message":"expired"})", true, 40101, "expired", std::nullopt},
      {R"({"code":null,"message":null,"data":null})", true, 0, "", "null"},
      {"null", true, 0, "", std::nullopt},
      {"<html></html>", false, 0, "", std::nullopt},
      {"[1,2]", false, 0, "", std::nullopt},
      {R"({"code":"40101"})", false, 0, "", std::nullopt},
      {R"({"code":1.5})", false, 0, "", std::nullopt},
      {R"({"message":7})", false, 0, "", std::nullopt},
      {R"({"code":0} trailing)", false, 0, "", std::nullopt},
  };
  for (const auto& k : cases) {
    auto env = decode_envelope(k.body);
    ASSERT_EQ(env.has_value(), k.decodes) << k.body;
    // Both sides agree by now, so an empty result was the expected one and has no fields to
    // compare.
    if (!env) continue;
    EXPECT_EQ(env->code, k.code) << k.body;
    EXPECT_EQ(env->message, k.message) << k.body;
    EXPECT_EQ(env->data, k.data) << k.body;
  }
}

// The reading functions must agree on what is readable. If one accepted a text that another
// refused, an answer could pass the envelope check and fail later on its data.
TEST(TransportRawJson, OneRuleForMarksAndDepth) {
  // For example, `nested(2)` gives [[1]].
  auto nested = [](int depth, std::string_view inner = "1") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  const std::string mark = "\xEF\xBB\xBF";
  struct Case {
    std::string name;
    std::string text;
    bool readable;
  };
  // The outer object takes one level, so kMaxDepth - 1 arrays inside it reach the limit exactly
  // and kMaxDepth arrays go one past it. In the last case 5000 brackets stand inside a string,
  // followed by an escaped quote that must not end it.
  std::vector<Case> cases = {
      {"plain", R"({"data":{"a":[1,2]}})", true},
      {"byte order mark", mark + R"({"data":{"a":[1,2]}})", false},
      {"at the depth limit", R"({"data":)" + nested(rawjson::kMaxDepth - 1) + "}", true},
      {"one level deeper", R"({"data":)" + nested(rawjson::kMaxDepth) + "}", false},
      {"brackets inside strings do not nest", R"({"data":")" + std::string(5000, '[') + R"(\"[{"})", true},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(rawjson::parse(k.text).has_value(), k.readable) << k.name;
    EXPECT_EQ(rawjson::member(k.text, "data").has_value(), k.readable) << k.name;
    EXPECT_EQ(rawjson::compact(k.text).has_value(), k.readable) << k.name;
    EXPECT_EQ(decode_envelope(k.text).has_value(), k.readable) << k.name;
  }
  // `elements` returns a list and not an optional, so an unreadable text shows as an empty one.
  EXPECT_TRUE(rawjson::elements(mark + "[1,2]").empty());
  EXPECT_EQ(rawjson::elements("[1,2]").size(), 2u);
}

TEST(TransportErrors, StatusMessage) {
  EXPECT_EQ(status_message(502, ""), "HTTP 502 Bad Gateway");
  // A body of nothing but white space counts as empty and gives way to the standard phrase.
  EXPECT_EQ(status_message(503, " \n\t "), "HTTP 503 Service Unavailable");
  // A status without a standard phrase leaves the space after the number.
  EXPECT_EQ(status_message(599, ""), "HTTP 599 ");
  EXPECT_EQ(status_message(500, "  oops \n"), "HTTP 500: oops");
  // The boundary of the cut: 400 characters pass whole, and with 401 the last one is replaced by
  // an ellipsis.
  EXPECT_EQ(status_message(500, std::string(400, 'x')), "HTTP 500: " + std::string(400, 'x'));
  EXPECT_EQ(status_message(500, std::string(401, 'x')), "HTTP 500: " + std::string(400, 'x') + "\xE2\x80\xA6");
  // A server may echo the request in its answer, so a bearer token is masked before the text can
  // reach a terminal or a log.
  EXPECT_EQ(status_message(401, "rejected: Bearer abc.def"), "HTTP 401: rejected: Bearer [REDACTED]");
}

TEST(TransportErrors, ApiErrorTextAndTests) {
  APIError with_code(200, 60002, "not enough points", "/p");
  // The text ends with the service code if there is one, and otherwise, as below, with the HTTP
  // status.
  EXPECT_STREQ(with_code.what(), "not enough points (code 60002)");
  APIError with_status(502, 0, "HTTP 502 Bad Gateway", "/p");
  EXPECT_STREQ(with_status.what(), "HTTP 502 Bad Gateway (http 502)");

  EXPECT_TRUE(APIError(200, 40101, "", "").is_unauthenticated());
  EXPECT_TRUE(APIError(401, 0, "", "").is_unauthenticated());
  // A non-zero code outranks the status: 40001 says that the request was malformed, so a 401
  // beside it must not start a token renewal.
  EXPECT_FALSE(APIError(401, 40001, "", "").is_unauthenticated());
  EXPECT_TRUE(APIError(200, 40401, "", "").is_model_unavailable());
  // 40301 also counts as an unavailable model, although its command-line code is "forbidden".
  EXPECT_TRUE(APIError(200, 40301, "", "").is_model_unavailable());

  for (int s : {429, 500, 502, 503, 504}) EXPECT_TRUE(APIError(s, 0, "", "").retryable()) << s;
  EXPECT_TRUE(APIError(200, 50001, "", "").retryable());
  for (int s : {400, 401, 404, 501}) EXPECT_FALSE(APIError(s, 0, "", "").retryable()) << s;
  // The code wins here as well: a bad argument stays bad, whatever the 503 suggests.
  EXPECT_FALSE(APIError(503, 40001, "", "").retryable());
}

TEST(TransportErrors, CliMappingTable) {
  struct Case {
    int status;
    int64_t code;
    const char* cli_code;
    int exit_code;
  };
  // A known code decides by itself, as 60001 with status 200 shows. With code 0 or an unknown one
  // the status decides: 503 with 12345 is still service_unavailable, and 418 falls into the
  // general group for client errors. If the status is 200 too, nothing is left to go by and the
  // result is internal_error.
  std::vector<Case> cases = {
      {400, 40001, "invalid_argument", 2},
      {200, 40101, "unauthenticated", 3},
      {403, 40301, "forbidden", 2},
      {404, 40401, "not_found", 2},
      {409, 40901, "conflict", 2},
      {500, 50001, "service_unavailable", 10},
      {200, 60001, "points_insufficient", 4},
      {402, 60002, "points_insufficient", 4},
      {200, 60004, "content_violation", 5},
      {200, 60005, "generation_failed", 5},
      {503, 12345, "service_unavailable", 10},
      {401, 0, "unauthenticated", 3},
      {402, 0, "points_insufficient", 4},
      {404, 0, "not_found", 2},
      {418, 0, "invalid_argument", 2},
      {200, 777, "internal_error", 1},
  };
  for (const auto& k : cases) {
    APIError e(k.status, k.code, "msg", "/p");
    auto cli = cli_error_for(e);
    ASSERT_TRUE(cli);
    EXPECT_EQ(cli->code(), k.cli_code) << k.code << "/" << k.status;
    EXPECT_EQ(cli->exit_code(), k.exit_code) << k.code << "/" << k.status;
    EXPECT_EQ(cli->message(), "msg");
    EXPECT_EQ(cli->server_code(), k.code);
    EXPECT_EQ(cli->http_status(), k.status);
    EXPECT_FALSE(cli::next_step_for(*cli, cli::Surface::kTerminal).empty()) << k.code << "/" << k.status;
    // The original error stays among the causes, so code further up can still ask it for details.
    EXPECT_TRUE(util::find_in_chain<APIError>(*cli));
  }
  // Only the service's own "insufficient points" code carries the clause that
  // tells an agent not to retry; a bare 402 does not.
  auto terminal = [](const APIError& e) { return cli::next_step_for(*cli_error_for(e), cli::Surface::kTerminal); };
  EXPECT_NE(terminal(APIError(200, 60001, "m", "/p")).find("do not retry"), std::string::npos);
  EXPECT_EQ(terminal(APIError(402, 0, "m", "/p")).find("do not retry"), std::string::npos);
}

TEST(TransportErrors, OnlyTheErrorItselfIsMapped) {
  APIError api(404, 0, "m", "/p");
  // The error takes over a clone as its cause. The cause alone does not get it mapped, unlike the
  // resolution failure in the next test, which is found inside the chain.
  util::Error wrapped("while pricing", api.clone());
  EXPECT_FALSE(cli_error_for(wrapped));
  auto own = errors::make_error("unauthenticated", "not logged in", "run `velmor login`");
  EXPECT_FALSE(cli_error_for(own));
  EXPECT_FALSE(cli_error_for(util::Error("plain")));

  auto unchanged = std::make_exception_ptr(own);
  // Two exception pointers are equal if they refer to the same exception object, so this shows
  // that the error was passed through and not copied or rebuilt.
  EXPECT_EQ(to_cli_error(unchanged), unchanged);
  try {
    std::rethrow_exception(to_cli_error(std::make_exception_ptr(api)));
  } catch (const errors::CLIError& e) {
    EXPECT_EQ(e.code(), "not_found");
  }
}

TEST(TransportErrors, ResolutionFailureFoundInTheChain) {
  NetworkError net(NetFailure::kResolve, "Get \"https://x.invalid/p\": lookup x.invalid: no such host", false);
  net.with_resolution("x.invalid", "no such host", true);
  util::Error outer("exchange failed", net.clone());
  auto cli = cli_error_for(outer);
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->message(), "cannot resolve x.invalid (no such host)");

  // A temporary lookup failure is retryable and says nothing about the name being wrong, so it
  // gets no "cannot resolve" message.
  NetworkError temporary(NetFailure::kResolve, "m", true);
  temporary.with_resolution("x.example", "temporary failure in name resolution", false);
  EXPECT_FALSE(cli_error_for(temporary));
}

TEST(TransportRetry, FailuresWorthAnotherAttempt) {
  util::Context live;
  NetworkError refused(NetFailure::kConnect, "refused", true);
  NetworkError missing(NetFailure::kResolve, "missing", false);
  missing.with_resolution("h", "no such host", true);
  EXPECT_TRUE(is_retryable(refused, live));
  EXPECT_FALSE(is_retryable(missing, live));
  // An expired deadline may have belonged to a single attempt, so with the context still live
  // another one is worthwhile. A cancellation, next, is final.
  EXPECT_TRUE(is_retryable(util::DeadlineExceeded(), live));
  EXPECT_FALSE(is_retryable(util::Cancelled(), live));
  EXPECT_FALSE(is_retryable(util::Error("unexpected non-JSON response from /p (http 200)"), live));
  // A token provider's error counts only through a network failure among its causes.
  EXPECT_TRUE(is_retryable(util::Error("exchange failed", refused.clone()), live));
  EXPECT_FALSE(is_retryable(errors::make_error("unauthenticated", "session expired"), live));

  auto source = std::make_shared<util::CancelSource>();
  source->cancel();
  // The same refused connection as above, which was retryable: the state of the context is what
  // turns the answer to no.
  EXPECT_FALSE(is_retryable(refused, testing::real_clock_context(source)));
}

// A context whose jitter source always draws `draw`.
util::Context drawing(double draw) { return util::Context().with_clock(util::real_monotonic_clock(), [draw] { return draw; }); }

TEST(Backoff, ScheduleWithinJitterDrawnFromTheContext) {
  struct Case {
    int n;
    int seconds;
  };
  // The base doubles from 1 s and stops at 10 s: 1, 2, 4, 8, 10. An n of 0 is treated like 1, and
  // 50 checks that the cap still holds where plain doubling would give a huge number.
  for (const auto& k : std::vector<Case>{{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 10}, {9, 10}, {50, 10}}) {
    const util::Duration base = std::chrono::seconds(k.seconds);
    // Both functions have to keep to the same schedule.
    for (auto pick : {backoff, poll_delay}) {
      EXPECT_EQ(pick(k.n, drawing(0.0)), base * 8 / 10) << k.n;
      EXPECT_EQ(pick(k.n, drawing(0.5)), base) << k.n;
      // The factor is 0.8 + 0.4 × draw, here 1.1999996, so the result comes close to the upper end
      // of +20% without reaching it.
      EXPECT_LT(pick(k.n, drawing(0.999999)), base * 12 / 10) << k.n;
      EXPECT_GT(pick(k.n, drawing(0.999999)), base * 11 / 10) << k.n;
    }
  }
}

TEST(Backoff, JitterSpreadsOverItsDrawAndLeavesTinyDurations) {
  struct Case {
    util::Duration d;
    double draw;
    util::Duration want;
  };
  // With 1 s, a draw of 0.25 gives 0.8 + 0.1 = 0.9, so 900 ms. The range includes its lower end
  // but not its upper one, which is why the last case ends one tick short of 1200 ms.
  for (const Case& k : std::vector<Case>{
           {util::Duration(4), 0.0, util::Duration(4)},  // 20% rounds to 0
           {util::Duration(0), 0.9, util::Duration(0)},
           {std::chrono::seconds(1), 0.0, 800ms},
           {std::chrono::seconds(1), 0.25, 900ms},
           {std::chrono::seconds(1), 0.5, 1000ms},
           {std::chrono::seconds(1), 0.75, 1100ms},
           // A draw of one (which some generators can round to) stays below +20%.
           {std::chrono::seconds(1), 1.0, 1200ms - util::Duration(1)},
       }) {
    EXPECT_EQ(jitter(k.d, k.draw), k.want) << k.d.count() << " at " << k.draw;
  }
}

TEST(TransportUserAgent, NamesVersionAndPlatform) {
  // The contract: the product and its version first, the platform in the comment.
  const std::string ua = user_agent();
  // Searching backwards from position 0 can match just at the very beginning, so this is a test
  // for a prefix.
  EXPECT_EQ(ua.rfind(std::string("velmor-cli/") + build::kVersion + " ", 0), 0u) << ua;
  EXPECT_NE(ua.find(build::kPlatform), std::string::npos) << ua;
  // A line break would end the header early and turn the rest into another one.
  EXPECT_EQ(ua.find_first_of("\r\n"), std::string::npos) << ua;
}

}  // namespace
}  // namespace velmor::transport
