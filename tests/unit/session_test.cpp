/*
 * Checks which access token a run uses and when it is renewed. A token from the environment comes
 * before a key from the environment, and both come before the stored credential. token() renews a
 * stored token that is about to expire, and refresh() is the call made after the service has
 * rejected one; a run can renew once before it has to give up. The fixture puts a real store in a
 * temporary directory, with a fixed time and renewal functions that count their calls. Later tests
 * let several sessions compete, through a shared object or the lock on the file.
 */
#include "auth/session.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/records.hpp"
#include "auth/store.hpp"
#include "errors/errors.hpp"
#include "support/clock.hpp"
#include "support/velmor.hpp"
#include "transport/errors.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;

namespace velmor::auth {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using std::chrono::seconds;

// The endpoint that the sessions here serve; a credential stored under another one must not be
// used.
const std::string kEndpoint = "https://api.example.test";
// The session and the store both take this as the present, so expiry times relative to it give the
// same result on any day.
const Credential::TimePoint kNow = *util::parse_rfc3339("2030-01-01T00:00:00Z");

// The time d after kNow in the text form credentials use; a negative d gives a time already past.
std::string in(seconds d) { return util::format_rfc3339_utc(kNow + d); }

// Accepts the prefix followed by exactly 16 lower-case hex digits. isxdigit alone would let A to F
// through, hence the second check with isupper. The casts are needed because these functions are
// undefined for negative char values.
bool is_device_id(const std::string& id) {
  const std::string prefix = "velmor-cli-";
  if (id.size() != prefix.size() + 16 || id.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < id.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(id[i])) || std::isupper(static_cast<unsigned char>(id[i]))) {
      return false;
    }
  }
  return true;
}

// A renewal function that records its calls and answers with numbered
// tokens ("<prefix>-1", "<prefix>-2", ...), or fails like the service would.
struct FakeRenewal {
  struct Call {
    std::string secret;
    std::string device_id;
  };
  // The functions made by fn() hold a pointer to this object, so it must outlive the sessions that
  // use them. calls has no lock of its own, so sessions on several threads have to make their
  // renewal calls one at a time.
  explicit FakeRenewal(std::string token_prefix) : prefix(std::move(token_prefix)) {}

  std::string prefix;
  // Left empty, the answer names no device, and the session is expected to keep the id it had.
  std::string answer_device_id;
  // Stands for a refusal by the service: its text must not reach the user. fail_with comes first
  // when both are set.
  bool fail = false;
  std::exception_ptr fail_with;  // thrown instead of an answer when set
  std::vector<Call> calls;

  RenewFunc fn() {
    return [this](const util::Context&, const std::string& secret, const std::string& device_id) {
      // Recorded before any failure, so failed calls count as well.
      calls.push_back({secret, device_id});
      if (fail_with) std::rethrow_exception(fail_with);
      if (fail) throw util::Error("account frozen by the service");
      api::LoginData data;
      // The count includes the present call, so the first answer ends in -1. Clearing calls starts
      // the numbering again, which the loops over cases rely on.
      data.token = prefix + "-" + std::to_string(calls.size());
      data.refresh_token = "r-new";
      // Two hours ahead is well clear of the expiry margin, so a renewed token is not renewed
      // again by the next token().
      data.expires_at = in(std::chrono::hours(2));
      data.refresh_token_expires_at = in(std::chrono::hours(24 * 30));
      data.user_id = "u1";
      data.device_id = answer_device_id;
      data.current_team_id = "team-9";
      return data;
    };
  }
};

// One run against kEndpoint, with neither environment source set unless a
// test sets one.
class SessionTest : public ::testing::Test {
 protected:
  // The parts of a session of this run, with the given renewal calls.
  SessionParts parts(RenewFunc refresh_fn, RenewFunc exchange_fn = nullptr) {
    // An unset variable and an empty one both arrive as an empty string. The values are copied
    // here, so a test must set env_token, env_key and share before it makes the session.
    return {.endpoint = kEndpoint,
            .store = store,
            .env_token = env_token.value_or(""),
            .env_key = env_key.value_or(""),
            .refresh_fn = std::move(refresh_fn),
            .exchange_fn = std::move(exchange_fn),
            .notify = [this](const std::string& line) { notices.push_back(line); },
            .now = [] { return kNow; },
            .share = share};
  }
  // Each call stands for a new run, with nothing remembered from earlier sessions except what lies
  // in the store or the share.
  std::unique_ptr<Session> make_session() { return std::make_unique<Session>(parts(refresh.fn(), exchange.fn())); }

  // Writes the usual credential and returns it, so a test can change members and put it again; the
  // second put replaces the first. The refresh token is good for a day and there is no CLI key.
  Credential stored(const std::string& expires_at) {
    Credential c;
    c.endpoint = kEndpoint;
    c.token = "t-old";
    c.refresh_token = "r-old";
    c.expires_at = expires_at;
    c.refresh_token_expires_at = in(std::chrono::hours(24));
    c.user_id = "u1";
    c.device_id = "dev-old";
    store.put(c);
    return c;
  }

  // Covers both ways to renew, so a zero shows that the service was not called at all.
  size_t renewal_calls() const { return refresh.calls.size() + exchange.calls.size(); }

  // VELMOR_TOKEN and VELMOR_KEY as the run sees them.
  std::optional<std::string> env_token;
  std::optional<std::string> env_key;
  TempDir tmp;
  // Members are initialised in the order they are declared: tmp has to come before file, and file
  // before store.
  fs::path file = tmp.path() / "credentials";
  Store store{file, [] { return kNow; }, util::Context()};
  FakeRenewal refresh{"t-refreshed"};
  FakeRenewal exchange{"t-exchanged"};
  // The lines the sessions would show the user, in order, from all sessions of the test.
  std::vector<std::string> notices;
  // Given to every session made when set, as a process serving many runs does.
  std::shared_ptr<SessionShare> share;
  testing::CountedClock clock;
  // Made from the clock above, so it must stay declared after it.
  util::Context ctx = clock.context();
};

// Unlike a bare catch, this also records a failure when f throws another kind of error or none.
// The blank error returned then lets the test go on.
template <class F>
errors::CLIError cli_error_of(F&& f) {
  try {
    f();
  } catch (const errors::CLIError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a CLIError: " << e.what();
    return errors::CLIError("", "");
  }
  ADD_FAILURE() << "no error";
  return errors::CLIError("", "");
}

// What differs between the authentication errors; expect_error checks the code and exit code they
// share.
struct Expected {
  std::string message;
  std::string next_step;
  // Whether err_not_logged_in() is in the chain of causes, by which callers can recognise that a
  // login is needed. The rejected environment token is the exception, since a login would not
  // replace it while the variable is set.
  bool not_logged_in_cause = true;
};

// Nothing is stored for the endpoint and neither variable is set.
Expected not_logged_in() {
  return {"not logged in to " + kEndpoint,
          "run `velmor login --endpoint " + kEndpoint + "`, or set VELMOR_TOKEN for non-interactive use"};
}
// There was a credential, but its refresh token could not bring a new session or the run's renewal
// was used up.
Expected session_expired() {
  return {"session for " + kEndpoint + " has expired and could not be renewed",
          "run `velmor login --endpoint " + kEndpoint + "`"};
}
// Used for a stored key and for VELMOR_KEY alike, so the advice covers both.
Expected key_rejected() {
  return {"the CLI key for " + kEndpoint + " was rejected: it may have been revoked, or the account is frozen",
          "issue a new key in the web app and run `velmor login --method key --endpoint " + kEndpoint +
              "` (or update VELMOR_KEY)"};
}

void expect_error(const errors::CLIError& e, const Expected& x) {
  EXPECT_EQ(e.code(), "unauthenticated");
  EXPECT_EQ(e.exit_code(), 3);
  EXPECT_EQ(e.message(), x.message);
  EXPECT_EQ(e.next_step(), x.next_step);
  EXPECT_EQ(util::chain_contains(e, err_not_logged_in().get()), x.not_logged_in_cause);
}

TEST_F(SessionTest, EnvironmentChoosesTheTokenSource) {
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> key;
    bool env_token;
    bool env_key;
    std::string first_token;
  };
  // Values are trimmed, and one that is blank counts as unset: three spaces as token let the key
  // through, and with both blank the stored token is used.
  const std::vector<Case> cases = {
      {" \t tok \n", std::nullopt, true, false, "tok"},
      {"tok", "key", true, false, "tok"},  // the token wins; the key is not exchanged
      {"   ", " key ", false, true, "t-exchanged-1"},
      {std::nullopt, "key", false, true, "t-exchanged-1"},
      {"", "  ", false, false, "t-old"},
  };
  // Good for another hour, so the last row can use it without a renewal.
  stored(in(std::chrono::hours(1)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.value_or("<unset>") + " / " + c.key.value_or("<unset>"));
    // Also restarts the numbering, so each key case gets t-exchanged-1.
    exchange.calls.clear();
    env_token = c.token;
    env_key = c.key;
    auto s_run = make_session();
    Session& s = *s_run;
    EXPECT_EQ(s.using_env_token(), c.env_token);
    EXPECT_EQ(s.using_env_key(), c.env_key);
    EXPECT_EQ(s.token(ctx), c.first_token);
    EXPECT_EQ(exchange.calls.size(), c.env_key ? 1u : 0u);
    if (c.env_key) {
      // The key reaches the service without the spaces around it.
      EXPECT_EQ(exchange.calls[0].secret, "key");
    }
  }
  EXPECT_TRUE(refresh.calls.empty());
  EXPECT_TRUE(notices.empty());
}

TEST_F(SessionTest, EnvironmentTokenIsNeverRenewed) {
  env_token = "tok";
  env_key = "key";
  // The key and a stored refresh token are both at hand, so the checks show that neither is used
  // as a way out once the token is rejected.
  stored("");
  auto s_run = make_session();
    Session& s = *s_run;
  auto e = cli_error_of([&] { s.refresh(ctx); });
  expect_error(e, {"the VELMOR_TOKEN token was rejected by " + kEndpoint,
                   "issue a fresh token, or unset VELMOR_TOKEN and run `velmor login`", false});
  // There is no cause, as nothing was tried that could have failed.
  EXPECT_EQ(e.cause(), nullptr);
  EXPECT_EQ(renewal_calls(), 0u);
  // The rejection does not make the session drop the token or change to another source.
  EXPECT_EQ(s.token(ctx), "tok");
  // The stored record is still there for whoami and the ledger.
  auto cred = s.credential();
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->token, "t-old");
}

// The first exchange gets the run its token and does not count as a renewal, so one more may
// follow a rejection. After that refresh() fails without a call.
TEST_F(SessionTest, EnvironmentKeyIsExchangedOnceMoreAfterARejection) {
  env_key = " key-1 ";
  stored("2000-01-01T00:00:00Z");  // ignored while the key is set
  auto s_run = make_session();
    Session& s = *s_run;

  EXPECT_EQ(s.token(ctx), "t-exchanged-1");
  // The second answer comes from the session's memory; the call count below stays at 1.
  EXPECT_EQ(s.token(ctx), "t-exchanged-1");
  EXPECT_EQ(exchange.calls.size(), 1u);
  EXPECT_EQ(s.refresh(ctx), "t-exchanged-2");
  EXPECT_EQ(s.token(ctx), "t-exchanged-2");
  expect_error(cli_error_of([&] { s.refresh(ctx); }), key_rejected());
  // Asked twice to show that the failure stays the same and costs no further call.
  expect_error(cli_error_of([&] { s.refresh(ctx); }), key_rejected());

  ASSERT_EQ(exchange.calls.size(), 2u);
  // Both exchanges carry the trimmed key and the same device id, so to the service they come from
  // one device.
  for (const auto& call : exchange.calls) {
    EXPECT_EQ(call.secret, "key-1");
    EXPECT_EQ(call.device_id, exchange.calls[0].device_id);
  }
  EXPECT_TRUE(is_device_id(exchange.calls[0].device_id)) << exchange.calls[0].device_id;
  EXPECT_TRUE(refresh.calls.empty());
  EXPECT_TRUE(notices.empty());
  // Tokens got with the environment's key are not written to the store, so the stored login
  // survives.
  EXPECT_EQ(store.get(kEndpoint)->token, "t-old");

  // Another run makes its own device id.
  auto other_run = make_session();
    Session& other = *other_run;
  other.token(ctx);
  ASSERT_EQ(exchange.calls.size(), 3u);
  // This session has no share in common with the first one, so it draws a new id.
  EXPECT_TRUE(is_device_id(exchange.calls[2].device_id));
  EXPECT_NE(exchange.calls[2].device_id, exchange.calls[0].device_id);
}

// A credential for another endpoint is stored, so the lookup has to compare endpoints and not just
// find a file.
TEST_F(SessionTest, NotLoggedInFailsBeforeAnyCall) {
  Credential elsewhere;
  elsewhere.endpoint = "https://other.example.test";
  elsewhere.token = "t";
  store.put(elsewhere);
  auto s_run = make_session();
    Session& s = *s_run;
  expect_error(cli_error_of([&] { s.token(ctx); }), not_logged_in());
  expect_error(cli_error_of([&] { s.refresh(ctx); }), not_logged_in());
  EXPECT_EQ(s.credential(), std::nullopt);
  EXPECT_EQ(renewal_calls(), 0u);
  EXPECT_EQ(err_not_logged_in()->message(), "not logged in");
}

TEST_F(SessionTest, StoredTokenIsUsedUntilItIsAboutToExpire) {
  struct Case {
    std::string expires_at;
    std::string token;
  };
  // With no expiry, or one that cannot be parsed, the session trusts the token until it is
  // rejected. 61 seconds ahead is still good, while 30 seconds ahead counts as about to expire and
  // is renewed before use.
  const std::vector<Case> cases = {
      {"", "t-old"},
      {"not a time", "t-old"},
      {in(seconds(61)), "t-old"},
      {in(seconds(30)), "t-refreshed-1"},
      {in(seconds(-3600)), "t-refreshed-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_at);
    refresh.calls.clear();
    stored(c.expires_at);
    auto s_run = make_session();
    Session& s = *s_run;
    EXPECT_EQ(s.token(ctx), c.token);
    EXPECT_EQ(refresh.calls.size(), c.token == "t-old" ? 0u : 1u);
    if (c.token == "t-old") {
      // Used until the service rejects it; then renewed once.
      EXPECT_EQ(s.refresh(ctx), "t-refreshed-1");
      EXPECT_EQ(s.token(ctx), "t-refreshed-1");
    }
  }
}

TEST_F(SessionTest, RenewalIsStoredAnnouncedAndUsedOnce) {
  struct Case {
    const char* name;
    std::string cli_key;
    std::string answer_device_id;
    bool by_token;  // renewal asked for by token() on an expiring credential, else by refresh()
    std::string device_id;
    std::string token;
    std::string notice;
  };
  // The expiry FakeRenewal answers with, which the notice and the stored record must both show.
  const std::string until = in(std::chrono::hours(2));
  // Covers both triggers and both sources. A stored key is used in preference to a refresh token
  // that is still valid, and the notice then says so. An empty device id in the answer leaves
  // dev-old in place, while dev-new replaces it.
  const std::vector<Case> cases = {
      {"refresh token, expiring", "", "", true, "dev-old", "t-refreshed-1", "session renewed (valid until " + until + ")"},
      {"refresh token, rejected", "", "dev-new", false, "dev-new", "t-refreshed-1",
       "session renewed (valid until " + until + ")"},
      {"stored key wins over a valid refresh token", "ck", "", false, "dev-old", "t-exchanged-1",
       "session renewed with the stored CLI key (valid until " + until + ")"},
      {"stored key, expiring", "ck", "dev-new", true, "dev-new", "t-exchanged-1",
       "session renewed with the stored CLI key (valid until " + until + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refresh.calls.clear();
    exchange.calls.clear();
    notices.clear();
    refresh.answer_device_id = exchange.answer_device_id = c.answer_device_id;
    // 30 seconds left makes token() renew by itself; with an hour left it would not, so those
    // cases go through refresh().
    Credential old = stored(in(c.by_token ? seconds(30) : std::chrono::hours(1)));
    old.cli_key = c.cli_key;
    store.put(old);

    auto s_run = make_session();
    Session& s = *s_run;
    EXPECT_EQ(c.by_token ? s.token(ctx) : s.refresh(ctx), c.token);
    const auto& used = c.cli_key.empty() ? refresh : exchange;
    // Together with the next check this shows that the other source was not tried.
    EXPECT_EQ(renewal_calls(), 1u);
    ASSERT_EQ(used.calls.size(), 1u);
    EXPECT_EQ(used.calls[0].secret, c.cli_key.empty() ? "r-old" : "ck");
    // The call carries the old device id even when the answer brings a new one.
    EXPECT_EQ(used.calls[0].device_id, "dev-old");
    EXPECT_EQ(notices, std::vector<std::string>{c.notice});

    auto saved = store.get(kEndpoint);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->token, c.token);
    // The old refresh token must not stay behind, while the CLI key is kept because the login
    // answer set up above does not bring one.
    EXPECT_EQ(saved->refresh_token, "r-new");
    EXPECT_EQ(saved->expires_at, until);
    EXPECT_EQ(saved->device_id, c.device_id);
    EXPECT_EQ(saved->cli_key, c.cli_key);
    EXPECT_EQ(saved->current_team_id, "team-9");
    EXPECT_EQ(saved->record_version, 1);
    EXPECT_FALSE(saved->updated_at.empty());
    // The session's own copy is replaced along with the file.
    EXPECT_EQ(s.credential()->token, c.token);

    // The run's one renewal is spent: the new token serves, a rejection ends the run.
    EXPECT_EQ(s.token(ctx), c.token);
    expect_error(cli_error_of([&] { s.refresh(ctx); }), session_expired());
    EXPECT_EQ(renewal_calls(), 1u);
    EXPECT_EQ(store.get(kEndpoint)->token, c.token);
  }
}

TEST_F(SessionTest, RenewalThatCannotBeTriedChangesNothing) {
  struct Case {
    const char* name;
    std::string refresh_token;
    std::string refresh_expires_at;
    std::string cli_key;
    bool with_functions;
  };
  // In each row the token has 10 seconds left, so token() has to renew but has nothing to do it
  // with: the refresh token is expired or missing, or the session was given no functions.
  const std::vector<Case> cases = {
      {"refresh token past its expiry", "r-old", in(seconds(-1)), "", true},
      {"no refresh token", "", in(std::chrono::hours(1)), "", true},
      {"no refresh function", "r-old", in(std::chrono::hours(1)), "", false},
      {"stored key but no exchange function", "r-old", in(std::chrono::hours(1)), "ck", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Credential old = stored(in(seconds(10)));
    old.refresh_token = c.refresh_token;
    old.refresh_token_expires_at = c.refresh_expires_at;
    old.cli_key = c.cli_key;
    store.put(old);
    // The bytes of the file, compared afterwards: even a rewrite with the same content but a new
    // update time would show.
    const std::string before = read_file(file);

    Session s(c.with_functions ? parts(refresh.fn(), exchange.fn()) : parts(nullptr));
    expect_error(cli_error_of([&] { s.token(ctx); }), session_expired());
    // The second way in must fail the same way, since the attempt in token() changed nothing.
    expect_error(cli_error_of([&] { s.refresh(ctx); }), session_expired());
    EXPECT_EQ(renewal_calls(), 0u);
    EXPECT_EQ(read_file(file), before);
  }
}

TEST_F(SessionTest, FailedRenewalCallHidesTheServiceAnswer) {
  struct Case {
    const char* name;
    std::string cli_key;
    bool env_key;
    Expected error;
  };
  // The error follows the source that was used: an expired session for the refresh token, a
  // rejected key for either kind of key.
  const std::vector<Case> cases = {
      {"refresh token", "", false, session_expired()},
      {"stored key", "ck", false, key_rejected()},
      {"environment key", "", true, key_rejected()},
  };
  // Both functions fail like a service that has reached a verdict, with a text that may not be
  // passed on.
  refresh.fail = exchange.fail = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refresh.calls.clear();
    exchange.calls.clear();
    Credential old = stored(in(seconds(10)));
    old.cli_key = c.cli_key;
    store.put(old);
    const std::string before = read_file(file);
    // Set again in each pass, so the key of one case does not reach the next.
    env_key = c.env_key ? std::optional<std::string>("key") : std::nullopt;

    auto s_run = make_session();
    Session& s = *s_run;
    auto e = cli_error_of([&] { s.token(ctx); });
    expect_error(e, c.error);
    EXPECT_EQ(renewal_calls(), 1u);
    EXPECT_EQ(read_file(file), before);
    EXPECT_TRUE(notices.empty());
    // Walks the whole chain of causes, because an outer message without the text would still leave
    // it to be printed from a cause.
    for (const util::Error* err = &e; err; err = err->cause().get()) {
      EXPECT_EQ(err->message().find("frozen by the service"), std::string::npos) << err->message();
    }
  }
}

TEST_F(SessionTest, RenewalThatNeverReachedAVerdictIsThatFailureAndMayBeTriedAgain) {
  struct Source {
    const char* name;
    std::string cli_key;
    bool env_key;
  };
  const std::vector<Source> sources = {{"refresh token", "", false}, {"stored key", "ck", false}, {"environment key", "", true}};
  // A refused connection, a 503 and a timeout say nothing about the credential, so they must not
  // be reported as a rejected login. The same exception objects are thrown again for each source.
  const std::vector<std::pair<const char*, std::exception_ptr>> failures = {
      {"refused", std::make_exception_ptr(transport::NetworkError(transport::NetFailure::kConnect, "refused", true))},
      {"server fault", std::make_exception_ptr(transport::APIError(503, 0, "HTTP 503", "/api/users/refresh"))},
      {"timeout", std::make_exception_ptr(util::DeadlineExceeded())},
  };
  for (const auto& src : sources) {
    for (const auto& [what, failure] : failures) {
      SCOPED_TRACE(std::string(src.name) + " / " + what);
      refresh.calls.clear();
      exchange.calls.clear();
      refresh.fail_with = exchange.fail_with = failure;
      Credential old = stored(in(seconds(10)));
      old.cli_key = src.cli_key;
      store.put(old);
      const std::string before = read_file(file);
      env_key = src.env_key ? std::optional<std::string>("key") : std::nullopt;

      auto s_run = make_session();
      Session& s = *s_run;
      try {
        s.token(ctx);
        ADD_FAILURE() << "no error";
      } catch (const errors::CLIError& e) {
        // Listed before the general handler, which would otherwise accept a CLIError as well.
        ADD_FAILURE() << "reported as a verdict on the credential: " << e.message();
      } catch (const std::exception&) {
      }
      // Not used up: the retried call renews again, and succeeds this time.
      refresh.fail_with = exchange.fail_with = nullptr;
      // The failed attempt gave the renewal back, so the same session can renew now: one failed
      // and one successful call make two.
      EXPECT_NE(s.token(ctx), "t-old");
      EXPECT_EQ(renewal_calls(), 2u);
      // The environment key's token stays in memory. For the other sources the successful second
      // attempt does write the file.
      if (src.env_key) {
        EXPECT_EQ(read_file(file), before);
      }
    }
  }
}

TEST_F(SessionTest, RenewalThatCannotBeSavedFailsWithTheWriteError) {
  stored(in(seconds(10)));
  // The damage is done inside the call, after the session has read the credential and before it
  // saves the answer. The service still hands out a token, so the write is the one step that
  // fails.
  Session s(parts([this](const util::Context& c, const std::string& secret, const std::string& device_id) {
    // Another process damages the file while the call is out.
    write_file(file, "{");
    return refresh.fn()(c, secret, device_id);
  }));
  try {
    s.token(ctx);
    ADD_FAILURE() << "no error";
  } catch (const errors::CLIError& e) {
    ADD_FAILURE() << "the write error should come through as is, got " << e.message();
  } catch (const util::Error&) {
  }
  // The damaged file is left as it is and not overwritten with the new credential.
  EXPECT_EQ(read_file(file), "{");
  EXPECT_EQ(refresh.calls.size(), 1u);
  // The token that could not be saved is not taken over into the session either.
  EXPECT_EQ(s.credential()->token, "t-old");
  // The renewal was spent all the same.
  fs::remove(file);
  // The file is whole again and its refresh token valid, so the refusal can come just from the
  // renewal already spent in this run.
  stored(in(seconds(10)));
  expect_error(cli_error_of([&] { s.refresh(ctx); }), session_expired());
  EXPECT_EQ(refresh.calls.size(), 1u);
}

// A session keeps the credential from its first successful read, so changes to the file during the
// run do not disturb it.
TEST_F(SessionTest, StoredCredentialIsReadOncePerRun) {
  stored(in(std::chrono::hours(1)));
  auto s_run = make_session();
    Session& s = *s_run;
  ASSERT_TRUE(s.credential());
  EXPECT_EQ(s.credential()->token, "t-old");

  write_file(file, "{");
  // The file no longer parses at this point, so these answers come from memory.
  EXPECT_EQ(s.credential()->token, "t-old");
  EXPECT_EQ(s.token(ctx), "t-old");

  // A failed read is not remembered: the next call reads again.
  auto next_run = make_session();
    Session& next = *next_run;
  // This run meets the damaged file on its first read. Each of the three calls has to fail with
  // the read error and not as a missing login.
  EXPECT_THROW(next.credential(), util::Error);
  EXPECT_THROW(next.token(ctx), util::Error);
  EXPECT_THROW(next.refresh(ctx), util::Error);
  std::filesystem::remove(file);
  Credential fresh;
  fresh.endpoint = kEndpoint;
  // Without an expiry the token is used as it is, so no renewal is needed.
  fresh.token = "t-fresh";
  store.put(fresh);
  EXPECT_EQ(next.token(ctx), "t-fresh");
  EXPECT_EQ(renewal_calls(), 0u);
}

}  // namespace
}  // namespace velmor::auth

namespace velmor::auth {
namespace {

// The session tells the run's secret set every token and key it holds:
// the environment's, the stored ones and those a renewal hands out.
TEST_F(SessionTest, EveryTokenAndKeyItHoldsJoinsTheRunsSecrets) {
  // arrange sets up the store or environment of one case; secrets lists what must be redacted
  // after a single token() call.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> secrets;
  };
  // The first two rows store an expired token, so that a renewal happens and its new token has to
  // join the set as well. The environment key is listed without its spaces, in the form in which
  // it is sent.
  const std::vector<Case> cases = {
      {"stored, renewed", [this] {
         Credential c = stored(in(seconds(-60)));
         c.token = "stored-access-token";
         c.refresh_token = "stored-refresh-token";
         store.put(c);
       },
       {"stored-access-token", "stored-refresh-token", "t-refreshed-1"}},
      {"stored key", [this] {
         Credential c = stored(in(seconds(-60)));
         c.cli_key = "velmor_sk_stored_key";
         store.put(c);
       },
       {"velmor_sk_stored_key", "t-exchanged-1"}},
      {"VELMOR_KEY", [this] { env_key = " velmor_sk_env_key "; }, {"velmor_sk_env_key", "t-exchanged-1"}},
      {"VELMOR_TOKEN", [this] { env_token = "env-access-token"; }, {"env-access-token"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    env_token.reset();
    env_key.reset();
    refresh.calls.clear();
    exchange.calls.clear();
    // Removes what the previous case stored; the environment cases run with no credential in the
    // file.
    store.remove(kEndpoint);
    k.arrange();
    // The session gets a pointer to this set, so it is declared first and destroyed last.
    util::Secrets secrets;
    SessionParts p = parts(refresh.fn(), exchange.fn());
    p.secrets = &secrets;
    Session session(std::move(p));
    session.token(ctx);
    // The angle brackets show that the secret alone is replaced and the text around it kept.
    for (const auto& s : k.secrets) EXPECT_EQ(secrets.redact("<" + s + ">"), "<[REDACTED]>") << s;
  }
}

}  // namespace
}  // namespace velmor::auth

namespace velmor::auth {
namespace {

// Callers that find the access token expired at the same moment: threads of
// one run, runs of one process (sharing the process's share), or runs of
// separate processes (each with its own share, meeting at the file's lock).
// One of them renews; every other one takes up the token it got.
TEST_F(SessionTest, ConcurrentExpiredTokensCauseOneRenewal) {
  enum class Callers { kOneRun, kRunsOfOneProcess, kSeparateProcesses };
  struct Case {
    const char* name;
    Callers callers;
  };
  const std::vector<Case> cases = {{"threads of one run", Callers::kOneRun},
                                   {"runs sharing the process's share", Callers::kRunsOfOneProcess},
                                   {"runs of separate processes", Callers::kSeparateProcesses}};
  constexpr int kCallers = 6;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refresh.calls.clear();
    notices.clear();
    stored(in(seconds(10)));
    // With a null share the sessions have nothing in common but the file, like processes running
    // side by side.
    share = c.callers == Callers::kRunsOfOneProcess ? std::make_shared<SessionShare>() : nullptr;

    // The renewal answers once every caller has set out, so that the others
    // are waiting for it rather than coming after it.
    std::mutex mu;
    std::condition_variable cv;
    int set_out = 0;
    // Takes its own copy of the renewal function and refers to the lock, the condition and the
    // counter by reference. The sessions are declared after those, so they are destroyed first.
    RenewFunc held = [&, renew = refresh.fn()](const util::Context& cx, const std::string& secret,
                                              const std::string& device_id) {
      std::unique_lock<std::mutex> lock(mu);
      // The renewal blocks until all six callers have counted themselves, so each caller must do
      // so before it asks for a token.
      cv.wait(lock, [&] { return set_out == kCallers; });
      return renew(cx, secret, device_id);
    };
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < (c.callers == Callers::kOneRun ? 1 : kCallers); ++i) {
      sessions.push_back(std::make_unique<Session>(parts(held)));
    }
    std::vector<std::future<std::string>> tokens;
    for (int i = 0; i < kCallers; ++i) {
      // The single session serves all callers in the first case; otherwise each caller has its
      // own. The reference names the session itself, which sessions keeps alive, so a task may run
      // on after its loop pass has ended.
      Session& s = *sessions[sessions.size() == 1 ? 0 : i];
      tokens.push_back(std::async(std::launch::async, [&] {
        {
          std::lock_guard<std::mutex> lock(mu);
          ++set_out;
        }
        cv.notify_all();
        return s.token(ctx);
      }));
    }
    // get() also rethrows what a caller threw, so an error in any thread fails the test.
    for (auto& t : tokens) EXPECT_EQ(t.get(), "t-refreshed-1");
    EXPECT_EQ(refresh.calls.size(), 1u);
    // The callers that took up the token stay silent; the one that renewed gives the notice.
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_EQ(store.get(kEndpoint)->token, "t-refreshed-1");
  }
}

// A rejected token, when the stored one is another that is still fresh:
// someone else renewed, and their token is taken up without a call. Taking
// it up costs the run nothing: its own renewal is still there once.
TEST_F(SessionTest, ARejectedTokenGivesWayToAFresherStoredOne) {
  struct Case {
    const char* name;
    std::string stored_token;
    std::string stored_expires_at;
    std::string token;
  };
  // A stored token is taken up if it differs from the rejected one and is still fresh. If it is
  // expired too, or is the rejected one itself, the session has to renew.
  const std::vector<Case> cases = {
      {"another, fresh", "t-other", in(std::chrono::hours(1)), "t-other"},
      {"another, expired as well", "t-other", in(seconds(-1)), "t-refreshed-1"},
      {"the rejected one", "t-old", in(std::chrono::hours(1)), "t-refreshed-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refresh.calls.clear();
    notices.clear();
    Credential mine = stored(in(std::chrono::hours(1)));
    auto s = make_session();
    // Makes the session read and keep t-old before the store changes, so refresh() has to look at
    // the file again to find the other token.
    EXPECT_EQ(s->token(ctx), "t-old");

    Credential theirs = mine;
    theirs.token = c.stored_token;
    theirs.refresh_token = "r-theirs";
    theirs.expires_at = c.stored_expires_at;
    store.put(theirs);
    EXPECT_EQ(s->refresh(ctx), c.token);
    EXPECT_EQ(s->token(ctx), c.token);
    const bool adopted = c.token == c.stored_token;
    // Taking up a token needs neither a call nor a notice.
    EXPECT_EQ(refresh.calls.size(), adopted ? 0u : 1u);
    EXPECT_EQ(notices.size(), adopted ? 0u : 1u);
    if (!adopted) {
      EXPECT_EQ(refresh.calls[0].secret, "r-theirs");  // the refresh token as stored now
    } else {
      // Now t-other is the rejected token and the store holds nothing newer, so the run's own
      // renewal is used.
      EXPECT_EQ(s->refresh(ctx), "t-refreshed-1");
      ASSERT_EQ(refresh.calls.size(), 1u);
      EXPECT_EQ(refresh.calls[0].secret, "r-theirs");
    }
    // By now each case has used its one renewal, whichever way it came here.
    expect_error(cli_error_of([&] { s->refresh(ctx); }), session_expired());
  }
}

// A caller waiting for another's renewal stops waiting when its run ends,
// and gives up after a minute: the session could not be renewed.
TEST_F(SessionTest, AWaitForAnotherRenewalEndsWithTheRunOrAfterAMinute) {
  auto cancelled = std::make_shared<util::CancelSource>();
  cancelled->cancel();
  // Half a minute passes at each look at this clock.
  const util::Context ticking =
      util::Context().with_clock(testing::ticking_clock(seconds(30)), testing::no_jitter());
  // Cancellation and the run's own deadline come out as their own exceptions; the minute's limit
  // ends in the error for an expired session.
  enum class Ends { kCancelled, kRunDeadline, kMinute };
  struct Case {
    const char* name;
    bool file_held;  // else the process's turn
    util::Context ctx;
    Ends ends;
  };
  // Both places a caller can wait at are held in turn: the share's turn between runs of a process,
  // and the file's lock between processes. On the ticking clock a timeout of 10 seconds is over
  // well before the minute is, so the two limits can be told apart.
  const std::vector<Case> cases = {
      {"turn, cancelled", false, clock.context(cancelled), Ends::kCancelled},
      {"turn, the run's deadline", false, ticking.with_timeout(seconds(10)), Ends::kRunDeadline},
      {"turn, a minute", false, ticking, Ends::kMinute},
      {"file, cancelled", true, clock.context(cancelled), Ends::kCancelled},
      {"file, the run's deadline", true, ticking.with_timeout(seconds(10)), Ends::kRunDeadline},
      {"file, a minute", true, ticking, Ends::kMinute},
  };
  // Already expired, so token() cannot answer without a renewal and has to wait.
  stored(in(seconds(-10)));
  const std::string before = read_file(file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new share for each case, so the turn is free unless the case itself takes it.
    share = std::make_shared<SessionShare>();
    // At most one of these two is filled. Both let go at the end of the pass, which frees the
    // file's lock for the next case.
    std::optional<SessionShare::Turn> turn;
    std::optional<util::LockedFile> held;
    if (c.file_held) {
      held.emplace(file, util::Context());
    } else {
      turn.emplace(share->take_turn(util::Context()));
    }
    auto s = make_session();
    try {
      s->token(c.ctx);
      ADD_FAILURE() << "no error";
    } catch (const errors::CLIError& e) {
      // Arriving here is right for the minute cases alone; a cancelled run must not be told to log
      // in again.
      EXPECT_EQ(c.ends, Ends::kMinute) << e.message();
      expect_error(e, session_expired());
    } catch (const util::Cancelled&) {
      EXPECT_EQ(c.ends, Ends::kCancelled);
    } catch (const util::DeadlineExceeded&) {
      EXPECT_EQ(c.ends, Ends::kRunDeadline);
    }
    // The wait ended without the turn or the lock, so neither the service nor the file may have
    // been touched.
    EXPECT_EQ(renewal_calls(), 0u);
    EXPECT_EQ(read_file(file), before);
  }
}

// VELMOR_KEY's token serves every run of the process: the key is exchanged
// once, and once more after a rejection, by whichever run comes first.
TEST_F(SessionTest, EnvironmentKeyIsExchangedOnceForTheProcess) {
  env_key = "key";
  share = std::make_shared<SessionShare>();
  constexpr int kRuns = 4;
  std::vector<std::unique_ptr<Session>> runs;
  // The environment key must be set before this line, since each session copies it when it is
  // made.
  for (int i = 0; i < kRuns; ++i) runs.push_back(make_session());
  std::vector<std::future<std::string>> first;
  // r refers to an element of runs, which stays in place while the tasks run.
  for (auto& r : runs) first.push_back(std::async(std::launch::async, [&] { return r->token(ctx); }));
  for (auto& t : first) EXPECT_EQ(t.get(), "t-exchanged-1");
  // The four runs start together, so those that came later waited for the first exchange and used
  // its token.
  EXPECT_EQ(exchange.calls.size(), 1u);

  // Every run sent it and had it rejected: one exchange between them.
  for (auto& r : runs) EXPECT_EQ(r->token(ctx), "t-exchanged-1");
  // runs[0] makes the exchange. The others were holding t-exchanged-1, find the newer token in the
  // share and take it, so their own exchanges remain.
  for (auto& r : runs) EXPECT_EQ(r->refresh(ctx), "t-exchanged-2");
  EXPECT_EQ(exchange.calls.size(), 2u);
  // A run that took up another's token may still exchange once itself...
  EXPECT_EQ(runs[1]->refresh(ctx), "t-exchanged-3");
  // ...while the one that exchanged takes up the newer token, but cannot exchange again.
  EXPECT_EQ(runs[0]->refresh(ctx), "t-exchanged-3");
  // runs[0] used its exchange for t-exchanged-2. With t-exchanged-3 rejected and nothing newer in
  // the share, it has to fail.
  expect_error(cli_error_of([&] { runs[0]->refresh(ctx); }), key_rejected());
  ASSERT_EQ(exchange.calls.size(), 3u);
  // The device id belongs to the share here, so exchanges by different runs carry the same one.
  for (const auto& call : exchange.calls) EXPECT_EQ(call.device_id, exchange.calls[0].device_id);
  // The tokens pass between runs through the share, not through the credentials file.
  EXPECT_EQ(store.get(kEndpoint), std::nullopt);
}

}  // namespace
}  // namespace velmor::auth
