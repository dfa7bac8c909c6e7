// The emulator, talked to over real HTTP as the client and the tests see it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>

#include "api/records.hpp"
#include "support/emulator.hpp"
#include "util/error.hpp"
#include "util/record.hpp"

namespace {

using nlohmann::json;
using velmor::testing::Emulator;
using velmor::testing::EmulatorFault;
using velmor::testing::EmulatorOptions;

// One HTTP answer in parsed and raw form. The checks read the parsed body and print the raw text
// when they fail, so an answer that did not parse can still be read in the test output.
struct Answer {
  int status = 0;
  json body;  // discarded when the answer is not JSON
  std::string raw;
  httplib::Headers headers;
};

// A bare HTTP client of the emulator's service API.
class Service {
 public:
  // Copies the base URL and keeps no reference to the emulator. The emulator must still be running
  // when a request is made, or get and post throw.
  explicit Service(const Emulator& emu) : base_(emu.base_url()), client_(emu.base_url()) {
    client_.set_read_timeout(30);
  }

  // An empty token sends no Authorization header at all, which is how the tests make an unsigned
  // call. Throws std::runtime_error when no answer arrives; an HTTP error status is returned like
  // any other answer.
  Answer get(const std::string& path, const std::string& token = "") {
    return answer(client_.Get(path, headers(token)));
  }
  Answer post(const std::string& path, const json& body, const std::string& token = "") {
    return answer(client_.Post(path, headers(token), body.dump(), "application/json"));
  }
  httplib::Client& http() { return client_; }
  // Cuts the base URL off by length and does not compare it, so pass only URLs the emulator built
  // on its own base. With a base of 21 characters the result is everything from index 21 on,
  // leading slash included. A URL shorter than the base makes substr throw.
  std::string path_of(const std::string& url) const { return url.substr(base_.size()); }

 private:
  static httplib::Headers headers(const std::string& token) {
    httplib::Headers h = {{"Accept", "application/json"}};
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return h;
  }
  static Answer answer(const httplib::Result& res) {
    // A transport failure becomes an exception, so a test on a lost or late answer expects a
    // throw, while a test on a refusal reads the status.
    if (!res) throw std::runtime_error("request failed: " + httplib::to_string(res.error()));
    // The false turns parse exceptions off: a body that is not JSON gives a discarded value, so an
    // HTML error page still reaches the test as an Answer.
    return {res->status, json::parse(res->body, nullptr, false), res->body, res->headers};
  }

  std::string base_;
  httplib::Client client_;
};

// Paths without a query string. A test that needs one appends it, and the request log reports the
// path alone, so these constants can be compared with it.
constexpr const char* kBalance = "/api/v1/points/balance";
constexpr const char* kModels = "/api/pipeline/models/endpoint";
constexpr const char* kConfig = "/api/pipeline/models/config";
constexpr const char* kQuote = "/api/pipeline/pricing/calculate";
constexpr const char* kSubmit = "/api/pipeline/agents/flexible/batch-process";
constexpr const char* kQuery = "/api/pipeline/agents/flexible/batch-query";
constexpr const char* kTickets = "/api/pipeline/assets/upload-ticket";

// Every key of the client's field list for R is in the answer, null only
// where the record allows none, and nested records alike; the types are
// checked by decoding the answer with the client's own reader. So a key or a
// type that differs on either side of the wire shows up here.
template <class M>
void expect_nested_keys(const json& v, const std::string& what);

// Walks the fields of R and hands each value found to expect_nested_keys, which comes back here
// for a nested record; the declaration above makes that mutual recursion possible. Keys of the
// answer that R does not list are not reported.
template <class R>
void expect_keys(const json& obj, const std::string& what) {
  // A failed ASSERT leaves this function only. The caller goes on, so expect_wire still tries to
  // decode the value.
  ASSERT_TRUE(obj.is_object()) << what << ": " << obj.dump();
  velmor::util::for_each_field<R>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Member;
    std::string key(f.key);
    auto it = obj.find(key);
    if (it == obj.end()) {
      ADD_FAILURE() << what << " lacks \"" << key << "\": " << obj.dump();
      // Leaves the lambda for this field, not the walk, so one missing key does not hide the next.
      return;
    }
    // Null is accepted in three cases: an optional member, a field with its own decode function,
    // and a raw JSON member that is not restricted to objects. A plain string member without a
    // decode function is none of these, so a null there fails.
    bool nullable = velmor::util::is_optional_v<M> || f.decode != nullptr || (std::is_same_v<M, json> && !f.object_only);
    EXPECT_TRUE(nullable || !it->is_null()) << what << "." << key << " is null";
    // The label grows with the depth: a key k inside the list items of an answer labelled X is
    // reported as X.items[].k.
    expect_nested_keys<M>(*it, what + "." + key);
  });
}

template <class M>
void expect_nested_keys(const json& v, const std::string& what) {
  // The branch is chosen at compile time from the client's C++ type, not from the JSON. An
  // optional is unwrapped and examined again, so an optional list of records still has its records
  // checked. Scalars match no branch, and a list member whose value is no array passes here:
  // finding a wrong type is left to the decoding in expect_wire.
  if constexpr (velmor::util::Record<M>) {
    expect_keys<M>(v, what);
  } else if constexpr (velmor::util::is_optional_v<M>) {
    if (!v.is_null()) expect_nested_keys<typename M::value_type>(v, what);
  } else if constexpr (velmor::util::is_vector_v<M>) {
    if (v.is_array()) {
      for (const auto& e : v) expect_nested_keys<typename M::value_type>(e, what + "[]");
    }
  }
}

// Runs both halves of the wire check: first the key walk, then the client's own reader. The label
// defaults to the name in the record's field list.
template <class R>
R expect_wire(const json& obj, const std::string& what = std::string(R::fields().name)) {
  expect_keys<R>(obj, what);
  R out{};
  try {
    velmor::util::read_record(obj, out);
  } catch (const velmor::util::Error& e) {
    // A decoding error is recorded as a test failure instead of escaping, so the test continues
    // and the caller gets the record as far as it was filled.
    ADD_FAILURE() << what << ": " << e.what();
  }
  return out;
}

// Matches text against a pattern where '9' stands for any digit.
bool matches_digits(const std::string& text, const std::string& pattern) {
  // Equal length is required first, which also keeps pattern[i] in range below. Against "99:99",
  // "12:30" matches, while "1:30" and "12:3x" do not.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast matters because std::isdigit is undefined for negative values, which a plain char
    // above 127 can have.
    bool ok = pattern[i] == '9' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

// The emulator writes whole seconds in UTC.
bool is_rfc3339(const json& v) { return v.is_string() && matches_digits(v.get<std::string>(), "9999-99-99T99:99:99Z"); }

// Reads a timestamp in the form is_rfc3339 accepts. timegm takes the fields as UTC; mktime would
// apply the local time zone and shift the result against std::time.
std::time_t parse_utc(const std::string& s) {
  std::tm tm{};
  strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return timegm(&tm);
}

// The envelope around a successful answer; returns its data.
json data_of(const Answer& a) {
  // These checks are EXPECT and not ASSERT because ASSERT needs a function returning void. A body
  // that is no object therefore returns null explicitly, before value() is called on it, as
  // value() throws on anything but an object.
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_TRUE(a.body.is_object()) << a.raw;
  if (!a.body.is_object()) return nullptr;
  EXPECT_TRUE(a.body.value("code", json()).is_number_integer()) << a.raw;
  EXPECT_TRUE(a.body.value("message", json()).is_string()) << a.raw;
  EXPECT_TRUE(a.body.contains("data")) << a.raw;
  // The default of -1 makes a missing code fail here, where a default of 0 would look like
  // success.
  EXPECT_EQ(a.body.value("code", -1), 0) << a.raw;
  return a.body.value("data", json());
}

// HTTP status and envelope code are passed separately because they vary independently: a bad token
// is 401 with 40101, while a short balance is HTTP 200 with 60001.
void expect_refused(const Answer& a, int status, int code, const std::string& what) {
  EXPECT_EQ(a.status, status) << what << ": " << a.raw;
  ASSERT_TRUE(a.body.is_object()) << what << ": " << a.raw;
  // A missing code reads as 0, the success code, so it cannot match the nonzero code of a refusal.
  EXPECT_EQ(a.body.value("code", 0), code) << what << ": " << a.raw;
  EXPECT_FALSE(a.body.value("message", "").empty()) << what;
}

// Adds the time format to the record check: both expiry times must be in the whole-second UTC form
// that parse_utc can read.
void expect_login_data(const json& d, const std::string& what) {
  expect_wire<velmor::api::LoginData>(d, what);
  EXPECT_TRUE(is_rfc3339(d["expires_at"])) << d["expires_at"];
  EXPECT_TRUE(is_rfc3339(d["refresh_token_expires_at"])) << d["refresh_token_expires_at"];
}

// The smallest valid image request; tests add quantity, images, params or team_id to it. It costs
// 4 points, and balance checks further down are built on that number. Words in the prompt steer
// the emulator ("reject", "nsfw" and "fail" in the tests below), so the default prompt contains
// none of them.
json image_request(const std::string& prompt = "a lighthouse at dusk") {
  return {{"model_id", "bytedance/seedream-v5.0-lite"}, {"request_type", "image"}, {"prompt", prompt}};
}

// Requires a successful envelope and the right shape, not that each item was accepted: a partly
// rejected batch passes here, and its test looks at the single tasks itself.
json submit_ok(Service& svc, const std::string& token, const json& request) {
  json d = data_of(svc.post(kSubmit, request, token));
  expect_wire<velmor::api::SubmitResponse>(d);
  return d;
}

// Asks for one task and returns its entry. A query is not a neutral read: the emulator moves a
// task on by queries, by default from processing at the first to finished at the second. An extra
// call in a test therefore changes what the next one sees.
json query_one(Service& svc, const std::string& token, const std::string& id) {
  json d = data_of(svc.post(kQuery, {{"task_ids", {id}}}, token));
  expect_wire<velmor::api::QueryResponse>(d);
  EXPECT_EQ(d["tasks"].size(), 1u);
  // An empty list has already failed the check above; the empty object avoids indexing into
  // nothing.
  if (d["tasks"].empty()) return json::object();
  return d["tasks"][0];
}

// The personal wallet of the token's account, which a team submit does not touch. A missing field
// gives -1.
int64_t available(Service& svc, const std::string& token) {
  return data_of(svc.get(kBalance, token)).value("available_points", int64_t{-1});
}

// Decodes the query part of a URL into a map. The text is split at '&' and '=' before it is
// decoded, so an encoded separator stays inside its value: "a=1%262&b=x+y" gives a as "1&2" and b
// as "x y". If a name occurs twice, the later value wins.
std::map<std::string, std::string> query_of(const std::string& url) {
  auto decode = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      // A percent sign without two characters after it is copied as it stands, so substr and stoi
      // get two characters to work on.
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i] == '+' ? ' ' : s[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  std::string q = url.substr(url.find('?') + 1);
  std::stringstream ss(q);
  for (std::string part; std::getline(ss, part, '&');) {
    auto eq = part.find('=');
    // A part without '=' becomes a name with an empty value; substr with npos as its length then
    // takes the whole part as the name.
    out[decode(part.substr(0, eq))] = eq == std::string::npos ? "" : decode(part.substr(eq + 1));
  }
  return out;
}

// ---------------------------------------------------------------------------

TEST(EmulatorStartup, PrintsOneUsableLineAndStopsCleanly) {
  Emulator emu;
  const json& s = emu.startup();
  const std::string loopback = "http://127.0.0.1:";
  // rfind with position 0 can match only at the start, which makes it a prefix test. It is an
  // ASSERT because the substr below relies on the prefix being there.
  ASSERT_EQ(emu.base_url().rfind(loopback, 0), 0u) << emu.base_url();
  std::string port = emu.base_url().substr(loopback.size());
  EXPECT_TRUE(!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) << emu.base_url();
  EXPECT_EQ(emu.control_url(), emu.base_url() + "/_emulator");
  EXPECT_EQ(emu.cli_key().rfind("velmor_sk_ai_", 0), 0u) << emu.cli_key();
  EXPECT_FALSE(emu.token().empty());
  // The control API repeats exactly the JSON that was parsed from the startup line.
  EXPECT_EQ(emu.control("GET", "/info"), s);

  Service svc(emu);
  EXPECT_EQ(data_of(svc.get(kBalance, emu.token())).value("user_id", ""), emu.user_id());
  EXPECT_EQ(emu.stop(), 0);
}

TEST(EmulatorStartup, StateFileCarriesTasksAndBalancesToTheNextRun) {
  // The process id in the name keeps test processes that run at the same time from sharing one
  // state file.
  auto path = std::filesystem::temp_directory_path() /
              ("velmor-emulator-state-" + std::to_string(::getpid()) + ".json");
  // Process ids are reused, so a file left by an earlier run must go first, or the first emulator
  // would start from old state.
  std::filesystem::remove(path);
  std::string task_id;
  int64_t balance = 0;
  {
    Emulator emu(EmulatorOptions{path.string()});
    Service svc(emu);
    task_id = submit_ok(svc, emu.token(), image_request())["tasks"][0]["task_id"];
    balance = available(svc, emu.token());
    // The first emulator has to end before the second one opens the same file. If the stop fails,
    // the rest would compare against incomplete state, hence ASSERT.
    ASSERT_EQ(emu.stop(), 0);
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  {
    Emulator emu(EmulatorOptions{path.string()});
    Service svc(emu);
    EXPECT_EQ(available(svc, emu.token()), balance);
    // Success shows that the second run knows the task; an id it had never seen would answer with
    // success false and an error code.
    EXPECT_TRUE(query_one(svc, emu.token(), task_id)["success"].get<bool>());
    std::string next = submit_ok(svc, emu.token(), image_request())["tasks"][0]["task_id"];
    EXPECT_NE(next, task_id) << "ids continue after a restart";
  }
  std::filesystem::remove(path);
}

// ---------------------------------------------------------------------------

TEST(EmulatorAccounts, EverySignInAnswersLoginData) {
  Emulator emu;
  Service svc(emu);
  json login = data_of(svc.post("/api/users/login",
                                {{"email", emu.email()}, {"password", emu.password()}, {"device_id", "dev-1"}}));
  expect_login_data(login, "login");
  EXPECT_EQ(login["device_id"], "dev-1");
  EXPECT_FALSE(login["is_new_user"].get<bool>());
  EXPECT_FALSE(login["teams"].empty());

  json exchanged = data_of(svc.post("/api/users/cli/exchange", {{"key", emu.cli_key()}, {"device_id", "dev-2"}}));
  expect_login_data(exchanged, "cli exchange");
  EXPECT_EQ(exchanged["user_id"], login["user_id"]);

  json renewed = data_of(svc.post("/api/users/refresh", {{"refresh_token", login["refresh_token"]}, {"device_id", ""}}));
  expect_login_data(renewed, "refresh");
  EXPECT_EQ(renewed["session_id"], login["session_id"]);
  EXPECT_EQ(renewed["device_id"], "dev-1") << "an empty device id keeps the session's";
  EXPECT_NE(renewed["token"], login["token"]);
  // The login token is tried after the refresh as well: renewing spends the refresh token but
  // leaves the earlier access token usable. All three tokens lead to the same account.
  for (const auto& d : {login, exchanged, renewed}) {
    EXPECT_EQ(data_of(svc.get(kBalance, d["token"])).value("user_id", ""), emu.user_id());
  }
  // Refresh tokens rotate: the used one is spent.
  expect_refused(svc.post("/api/users/refresh", {{"refresh_token", login["refresh_token"]}, {"device_id", ""}}), 401,
                 40101, "spent refresh token");
}

TEST(EmulatorAccounts, RefusesBadCredentials) {
  Emulator emu;
  Service svc(emu);
  // A credential that is present but wrong answers 401 with 40101, while a missing field is a
  // malformed request and answers 400 with 40001.
  struct Case {
    const char* name;
    const char* path;
    json body;
    int status, code;
  } cases[] = {
      {"wrong password", "/api/users/login", {{"email", emu.email()}, {"password", "nope"}, {"device_id", ""}}, 401, 40101},
      {"no password", "/api/users/login", {{"email", emu.email()}, {"device_id", ""}}, 400, 40001},
      {"unknown key", "/api/users/cli/exchange", {{"key", "velmor_sk_ai_0000"}, {"device_id", ""}}, 401, 40101},
      {"unknown refresh", "/api/users/refresh", {{"refresh_token", "emu_rt_x"}, {"device_id", ""}}, 401, 40101},
      {"forged id token", "/api/users/auth", {{"token", "a.b.c"}, {"identifier", "google"}}, 401, 40101},
  };
  for (const auto& c : cases) expect_refused(svc.post(c.path, c.body), c.status, c.code, c.name);
}

TEST(EmulatorAccounts, SignedOperationsRefuseMissingUnknownAndExpiredTokens) {
  Emulator emu;
  Service svc(emu);
  // A separate login supplies the token to expire, so the emulator's startup token is not the one
  // that is lost.
  json login = data_of(svc.post("/api/users/login", {{"email", emu.email()}, {"password", emu.password()}, {"device_id", ""}}));
  std::string expired = login["token"];
  emu.expire_token(expired);
  // The last entry goes through c_str() because the elements of a braced list need one common type
  // for the loop to deduce it; each is then copied into a std::string.
  for (const std::string token : {"", "emu_at_unknown", expired.c_str()}) {
    std::string label = token.empty() ? "no token" : token;
    expect_refused(svc.get(kBalance, token), 401, 40101, "balance, " + label);
    expect_refused(svc.get(kModels, token), 401, 40101, "models, " + label);
    expect_refused(svc.get(std::string(kConfig) + "?model_id=elevenlabs%2Fmusic", token), 401, 40101, "config, " + label);
    expect_refused(svc.post(kQuote, image_request(), token), 401, 40101, "quote, " + label);
    expect_refused(svc.post(kSubmit, image_request(), token), 401, 40101, "submit, " + label);
    expect_refused(svc.post(kQuery, {{"task_ids", {"x"}}}, token), 401, 40101, "query, " + label);
    // The empty file list here and the unknown task id above still answer 401, so the token is
    // checked before the contents of the request matter.
    expect_refused(svc.post(kTickets, {{"files", json::array()}}, token), 401, 40101, "tickets, " + label);
  }
  // Renewal after expiry: the refresh token still works and its token does.
  json renewed = data_of(svc.post("/api/users/refresh", {{"refresh_token", login["refresh_token"]}, {"device_id", ""}}));
  EXPECT_EQ(svc.get(kBalance, renewed["token"]).status, 200);
}

TEST(EmulatorAccounts, ConfiguredShortExpiryIsWhatTheTokenStates) {
  Emulator emu;
  Service svc(emu);
  emu.configure({{"access_token_ttl_seconds", 90}});
  // The clock is read before the exchange and again after it, since the token is issued at some
  // moment in between.
  auto before = std::time(nullptr);
  json d = data_of(svc.post("/api/users/cli/exchange", {{"key", emu.cli_key()}, {"device_id", "d"}}));
  auto expires = parse_utc(d["expires_at"]);
  // One second of slack on either side absorbs the rounding to whole seconds. If the exchange
  // starts at second 1000 and ends at 1001, any expiry from 1089 to 1092 passes for the lifetime
  // of 90.
  EXPECT_GE(expires, before + 89);
  EXPECT_LE(expires, std::time(nullptr) + 91);
}

// Runs the sign-in in its three steps: authorize returns a code through the redirect, exchange
// trades the code and the verifier for an id token, and the service's auth call turns the id token
// into a session. The challenge goes out in the first step and the verifier in the second, which
// lets the emulator check that the two belong together.
TEST(EmulatorAccounts, GoogleSignInChecksPkceAndCreatesNewAccounts) {
  Emulator emu;
  Service svc(emu);
  // The RFC 7636 example pair: S256 of the verifier is the challenge.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  const std::string redirect = "http://127.0.0.1:45999/";
  std::string auth_path = svc.path_of(emu.google_auth_url());
  std::string token_path = svc.path_of(emu.google_token_url());
  // Returns the code taken from the redirect. An empty login_hint leaves the account to the
  // emulator, which signs in the demo user; a given address selects that account.
  auto authorize = [&](const std::string& login_hint) {
    httplib::Params p = {{"client_id", "test-client"},  {"redirect_uri", redirect},
                         {"response_type", "code"},     {"scope", "openid email"},
                         {"state", "st-123"},           {"code_challenge", challenge},
                         {"code_challenge_method", "S256"}, {"prompt", "select_account"}};
    if (!login_hint.empty()) p.emplace("login_hint", login_hint);
    // httplib does not follow redirects unless told to, so the 302 itself is seen here and nothing
    // has to listen on the redirect address.
    auto res = svc.http().Get(auth_path, p, httplib::Headers{});
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    std::string location = res->get_header_value("Location");
    EXPECT_EQ(location.rfind(redirect + "?", 0), 0u) << location;
    auto q = query_of(location);
    EXPECT_EQ(q["state"], "st-123");
    return q["code"];
  };
  // Returns status and plain JSON instead of an Answer: the token endpoint speaks OAuth, with
  // fields such as error and id_token at the top level and no code, message and data envelope.
  auto exchange = [&](const std::string& code, const std::string& v) {
    httplib::Params form = {{"client_id", "test-client"},
                            {"code", code},
                            {"code_verifier", v},
                            {"grant_type", "authorization_code"},
                            {"redirect_uri", redirect}};
    auto res = svc.http().Post(token_path, form);
    EXPECT_TRUE(res);
    return std::make_pair(res->status, json::parse(res->body));
  };

  // One extra character changes the hash of the verifier, so it no longer gives the challenge.
  // Each exchange in this test fetches a fresh code, so a code used before cannot be the reason
  // for a refusal.
  auto [bad_status, bad] = exchange(authorize(""), verifier + "x");
  EXPECT_EQ(bad_status, 400);
  EXPECT_EQ(bad.value("error", ""), "invalid_grant");

  auto [status, token] = exchange(authorize(""), verifier);
  ASSERT_EQ(status, 200) << token.dump();
  json demo = data_of(svc.post("/api/users/auth", {{"token", token["id_token"]}, {"identifier", "google"}}));
  expect_login_data(demo, "google sign-in");
  EXPECT_EQ(demo["user_id"], emu.user_id());
  EXPECT_FALSE(demo["is_new_user"].get<bool>());

  // The same address signs in twice: the first round creates the account and reports it as new,
  // the second finds it again.
  for (bool first : {true, false}) {
    auto [s, t] = exchange(authorize("newcomer@example.test"), verifier);
    ASSERT_EQ(s, 200);
    json d = data_of(svc.post("/api/users/auth", {{"token", t["id_token"]}, {"identifier", "google"}, {"device_id", "g"}}));
    EXPECT_EQ(d["is_new_user"].get<bool>(), first);
    EXPECT_EQ(d["email"], "newcomer@example.test");
    EXPECT_NE(d["user_id"], emu.user_id());
  }
}

TEST(EmulatorAccounts, GoogleRefusalsFollowOAuth) {
  Emulator emu;
  Service svc(emu);
  std::string auth_path = svc.path_of(emu.google_auth_url());
  httplib::Params p = {{"client_id", "c"},
                       {"redirect_uri", "http://127.0.0.1:45999/cb"},
                       {"response_type", "code"},
                       {"scope", "openid email"},
                       {"state", "s1"},
                       {"code_challenge", "abc"},
                       {"code_challenge_method", "S256"}};
  emu.configure({{"google_error", "access_denied"}});
  auto denied = svc.http().Get(auth_path, p, httplib::Headers{});
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 302);
  auto q = query_of(denied->get_header_value("Location"));
  EXPECT_EQ(q["error"], "access_denied");
  // The state comes back with an error too, so the client can match a refusal to the sign-in it
  // started.
  EXPECT_EQ(q["state"], "s1");

  // Params is a multimap, so emplace alone would send two redirect_uri values; the old one has to
  // be erased first.
  p.erase("redirect_uri");
  p.emplace("redirect_uri", "https://attacker.example/cb");
  auto foreign = svc.http().Get(auth_path, p, httplib::Headers{});
  ASSERT_TRUE(foreign);
  // The access_denied setting is still on here. Getting 400 instead of a redirect carrying that
  // error shows that the redirect address is checked before the configured error is sent.
  EXPECT_EQ(foreign->status, 400) << "never redirects off the loopback";

  auto grant = svc.http().Post(svc.path_of(emu.google_token_url()), httplib::Params{{"grant_type", "password"}});
  ASSERT_TRUE(grant);
  EXPECT_EQ(json::parse(grant->body).value("error", ""), "unsupported_grant_type");
}

// ---------------------------------------------------------------------------

TEST(EmulatorCatalog, RegistryRowsHaveTheWireShapeAndTheCatalogCases) {
  Emulator emu;
  Service svc(emu);
  json d = data_of(svc.get(kModels, emu.token()));
  expect_wire<velmor::api::EndpointModelList>(d);
  EXPECT_EQ(d["total"].get<size_t>(), d["models"].size());
  std::map<std::string, std::map<std::string, json>> by_model;  // model id -> capability -> row
  for (const auto& row : d["models"]) {
    // The registry has one row per model and capability, so both are needed as keys; a repeated
    // pair would overwrite the earlier row.
    by_model[row["model_id"]][row["model_type"]] = row;
  }
  // Counted before the lookups below, because operator[] on a std::map inserts an empty entry for
  // a model that is missing and would raise the number.
  EXPECT_GE(by_model.size(), 10u);
  // The built-in defaults of the four types.
  EXPECT_TRUE(by_model["bytedance/seedream-v5.0-lite"].count("text-to-image"));
  EXPECT_TRUE(by_model["doubao-seedance-2-0-260128"].count("text-to-video"));
  EXPECT_TRUE(by_model["elevenlabs/music"].count("text-to-audio"));
  for (const char* cap : {"llm", "image-to-text", "video-to-text"}) {
    EXPECT_TRUE(by_model["wavespeed-ai/any-llm"].count(cap)) << cap;
  }
  // One model, two capabilities priced apart.
  EXPECT_EQ(by_model["bytedance/seedream-v5.0-lite"]["text-to-image"]["pricing"], 4);
  EXPECT_EQ(by_model["bytedance/seedream-v5.0-lite"]["image-to-image"]["pricing"], 80);
  // Entries of a std::map do not move when others are inserted, so this reference stays valid
  // through the later operator[] lookups.
  const json& sale = by_model["velmor-labs/motion-pro"]["text-to-video"];
  EXPECT_LT(sale["discount"].get<double>(), 1.0);
  EXPECT_EQ(sale["discounted_points"], 80);
  EXPECT_TRUE(by_model["velmor-labs/chat"].count("chat")) << "a capability without a CLI type";
  const json& zoo = by_model["velmor-labs/param-zoo"]["text-to-image"]["request_schema"];
  EXPECT_TRUE(zoo["required"].is_array());
  EXPECT_TRUE(zoo["properties"]["style"].contains("enum"));
  EXPECT_TRUE(zoo["properties"]["steps"].contains("minimum"));
  EXPECT_TRUE(zoo["properties"]["steps"].contains("default"));
  EXPECT_TRUE(by_model["velmor-labs/text-lite"]["llm"]["request_schema"]["properties"].contains("image_size"));
  // Looked up with count, not operator[], so the question does not itself create the entry.
  EXPECT_FALSE(by_model.count("velmor-labs/legacy-diffusion")) << "off the active list";
}

TEST(EmulatorCatalog, ModelConfigAnswersOffListModelsAndRefusesUnknownOnes) {
  Emulator emu;
  Service svc(emu);
  // This model is missing from the registry list and refused for a quote, yet its configuration
  // can still be read. The slash in the id is sent as %2F inside the query value.
  json c = data_of(svc.get(std::string(kConfig) + "?model_id=velmor-labs%2Flegacy-diffusion", emu.token()));
  expect_wire<velmor::api::ModelConfig>(c);
  EXPECT_EQ(c["model_id"], "velmor-labs/legacy-diffusion");
  EXPECT_TRUE(c["pricing"].is_object()) << c.dump();
  expect_refused(svc.get(std::string(kConfig) + "?model_id=nobody%2Fnothing", emu.token()), 404, 40401, "unknown");
  expect_refused(svc.get(kConfig, emu.token()), 400, 40001, "no model_id");
  expect_refused(svc.get("/api/pipeline/models/everything", emu.token()), 404, 40401, "unknown operation");
}

// ---------------------------------------------------------------------------

TEST(EmulatorGeneration, QuotesPerItemDeterministicallyAndRefusesUnusableModels) {
  Emulator emu;
  Service svc(emu);
  auto quote = [&](const json& req) { return svc.post(kQuote, req, emu.token()); };
  json q = data_of(quote(image_request()));
  expect_wire<velmor::api::PriceQuote>(q);
  EXPECT_EQ(q["required_points"], 4);
  // Zero means that no discount applies. The sale model further down answers 80 here, the same
  // number as its registry row.
  EXPECT_EQ(q["discounted_points"], 0);
  // Quoting the same request twice must give the same answer, so that a quote can stand for the
  // submit that follows it.
  EXPECT_EQ(data_of(quote(image_request())), q);
  json edit = image_request();
  edit["images"] = {"https://example.test/cat.png"};
  EXPECT_EQ(data_of(quote(edit))["required_points"], 80) << "a reference image selects image-to-image";

  json video = {{"model_id", "doubao-seedance-2-0-260128"}, {"request_type", "video"}, {"prompt", "waves"}};
  int64_t five = data_of(quote(video))["required_points"];
  // The request without a duration costs half as much as the one with duration 10, so the price
  // grows with the duration instead of being flat per item.
  video["params"] = {{"duration", 10}};
  EXPECT_EQ(data_of(quote(video))["required_points"].get<int64_t>(), 2 * five);
  json sale = {{"model_id", "velmor-labs/motion-pro"}, {"request_type", "video"}, {"prompt", "waves"}};
  EXPECT_EQ(data_of(quote(sale))["discounted_points"], 80);

  // Each request differs from a usable one in a single respect, so the code points at one cause.
  // The out-of-range case, for example, supplies the required style so that only steps is wrong.
  // An off-list model answers exactly like an unknown one, while a listed but refused model
  // answers 403.
  struct Case {
    const char* name;
    json request;
    int status, code;
  } cases[] = {
      {"unknown model", {{"model_id", "nobody/nothing"}, {"request_type", "image"}, {"prompt", "x"}}, 404, 40401},
      {"refused model", {{"model_id", "velmor-labs/studio-ultra"}, {"request_type", "video"}, {"prompt", "x"}}, 403, 40301},
      {"off the list", {{"model_id", "velmor-labs/legacy-diffusion"}, {"request_type", "image"}, {"prompt", "x"}}, 404, 40401},
      {"value off the enum", {{"model_id", "bytedance/seedream-v5.0-lite"}, {"request_type", "image"}, {"prompt", "x"},
                              {"params", {{"aspect_ratio", "2:1"}}}}, 400, 40001},
      {"missing required", {{"model_id", "velmor-labs/param-zoo"}, {"request_type", "image"}, {"prompt", "x"}}, 400, 40001},
      {"out of range", {{"model_id", "velmor-labs/param-zoo"}, {"request_type", "image"}, {"prompt", "x"},
                        {"params", {{"style", "anime"}, {"steps", 99}}}}, 400, 40001},
      {"no request type", {{"model_id", "bytedance/seedream-v5.0-lite"}, {"prompt", "x"}}, 400, 40001},
      {"wrong type", {{"model_id", "elevenlabs/music"}, {"request_type", "image"}, {"prompt", "x"}}, 400, 40001},
  };
  for (const auto& c : cases) expect_refused(quote(c.request), c.status, c.code, c.name);
}

TEST(EmulatorGeneration, SubmitCreatesOneTaskPerItemAndFreezesPoints) {
  Emulator emu;
  Service svc(emu);
  int64_t before = available(svc, emu.token());
  json req = image_request();
  req["quantity"] = 3;
  json d = submit_ok(svc, emu.token(), req);
  EXPECT_EQ(d["quantity"], 3);
  EXPECT_EQ(d["success_count"], 3);
  ASSERT_EQ(d["tasks"].size(), 3u);
  // A set drops duplicates, so a size of 3 further down proves that the task ids differ.
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(d["tasks"][i]["index"], i);
    EXPECT_TRUE(d["tasks"][i]["success"].get<bool>());
    ids.insert(d["tasks"][i]["task_id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 3u);
  // Three items at 4 points make 12. They leave the available balance at the submit itself, before
  // any task has been queried.
  EXPECT_EQ(available(svc, emu.token()), before - 12);

  json video = {{"model_id", "doubao-seedance-2-0-260128"}, {"request_type", "video"}, {"prompt", "waves"},
                {"params", {{"ratio", "21:9"}}}};
  json rewritten = submit_ok(svc, emu.token(), video);
  // An unsupported ratio is replaced, not refused, and the answer states both values so that the
  // client can tell the user.
  EXPECT_EQ(rewritten["ratio_override"], json({{"from", "21:9"}, {"to", "16:9"}}));

  json partly = image_request("please reject one");
  partly["quantity"] = 2;
  // The envelope still reports success when an item is rejected, since submit_ok accepts it. Of
  // the two items, the one at index 1 fails and carries its own error code.
  json p = submit_ok(svc, emu.token(), partly);
  EXPECT_EQ(p["success_count"], 1);
  EXPECT_EQ(p["failed_count"], 1);
  EXPECT_FALSE(p["tasks"][1]["success"].get<bool>());
  EXPECT_FALSE(p["tasks"][1]["error_code"].get<std::string>().empty());
}

TEST(EmulatorGeneration, SubmitBillsTeamsAndRefusesWhatItMust) {
  Emulator emu;
  Service svc(emu);
  int64_t personal = available(svc, emu.token());
  json team = image_request();
  // The account may bill team_2001 but not team_2002, which is refused below with 403.
  team["team_id"] = "team_2001";
  submit_ok(svc, emu.token(), team);
  EXPECT_EQ(available(svc, emu.token()), personal) << "a team submit leaves the personal wallet alone";

  json foreign = image_request();
  foreign["team_id"] = "team_2002";
  json many = image_request();
  many["quantity"] = 10;
  expect_refused(svc.post(kSubmit, foreign, emu.token()), 403, 40301, "foreign team");
  expect_refused(svc.post(kSubmit, many, emu.token()), 400, 40001, "ten items");
  // Moderation and a short balance are refusals inside an HTTP 200 answer, so a client that looks
  // at the status alone would take them for success.
  expect_refused(svc.post(kSubmit, image_request("nsfw please"), emu.token()), 200, 60004, "moderation");
  // One point below the price of 4, the closest balance that must still be refused. The check
  // after it shows that nothing was frozen.
  emu.set_balance(3);
  expect_refused(svc.post(kSubmit, image_request(), emu.token()), 200, 60001, "short balance");
  EXPECT_EQ(available(svc, emu.token()), 3);
  // The one task is from the team submit at the top.
  EXPECT_TRUE(emu.tasks().size() == 1) << "refused submits create no task";
}

TEST(EmulatorGeneration, TasksSucceedWithRealArtifactsOfTheirType) {
  Emulator emu;
  Service svc(emu);
  struct Case {
    json request;
    std::string magic;  // what the artifact starts with; empty for inline text
    // Offset of the magic in the artifact. It is 4 for the video because an MP4 file opens with a
    // four-byte box size, and "ftyp" comes after it.
    size_t magic_at;
  } cases[] = {
      {image_request(), "\x89PNG\r\n\x1a\n", 0},
      {{{"model_id", "elevenlabs/music"}, {"request_type", "audio"}, {"prompt", "a jingle"}}, "RIFF", 0},
      {{{"model_id", "doubao-seedance-2-0-260128"}, {"request_type", "video"}, {"prompt", "waves"}}, "ftyp", 4},
      {{{"model_id", "wavespeed-ai/any-llm"}, {"request_type", "llm"}, {"prompt", "say hi"}}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    json task = submit_ok(svc, emu.token(), c.request)["tasks"][0];
    std::string id = task["task_id"];
    // A running task answers success true with an empty data array, so success alone does not mean
    // finished; the client has to look at data as well.
    json first = query_one(svc, emu.token(), id);
    EXPECT_TRUE(first["success"].get<bool>());
    EXPECT_EQ(first["data"], json::array()) << "processing first";
    json done = query_one(svc, emu.token(), id);
    EXPECT_TRUE(done["success"].get<bool>());
    EXPECT_EQ(done["code"], 0);
    // The points frozen by the submit are charged in full once the task succeeds.
    EXPECT_EQ(done["billing"]["consumed_points"], done["billing"]["required_points"]);
    EXPECT_GT(done["billing"]["consumed_points"].get<int64_t>(), 0);
    EXPECT_EQ(query_one(svc, emu.token(), id), done) << "a finished task answers the same again";
    if (c.magic.empty()) {
      ASSERT_TRUE(done["data"].is_string()) << "text arrives inline";
      // The text answer contains the prompt, which ties the result to this request.
      EXPECT_NE(done["data"].get<std::string>().find("say hi"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(done["data"].is_array());
    ASSERT_EQ(done["data"].size(), 1u);
    auto res = svc.http().Get(svc.path_of(done["data"][0]));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.substr(c.magic_at, c.magic.size()), c.magic);
  }
}

TEST(EmulatorGeneration, FailingPromptsEndTerminallyAndRefund) {
  Emulator emu;
  Service svc(emu);
  int64_t before = available(svc, emu.token());
  std::string id = submit_ok(svc, emu.token(), image_request("this one should fail"))["tasks"][0]["task_id"];
  EXPECT_LT(available(svc, emu.token()), before);
  // The first query still reports processing; the failure shows at the second.
  EXPECT_TRUE(query_one(svc, emu.token(), id)["success"].get<bool>());
  json failed = query_one(svc, emu.token(), id);
  EXPECT_FALSE(failed["success"].get<bool>());
  EXPECT_EQ(failed["code"], 60005);
  EXPECT_FALSE(failed["error"].get<std::string>().empty());
  EXPECT_EQ(failed["billing"]["consumed_points"], 0);
  // The whole amount returns to the wallet, so a failed task costs nothing in the end.
  EXPECT_EQ(available(svc, emu.token()), before);
}

TEST(EmulatorGeneration, UnknownAndForeignTasksAreNotFound) {
  Emulator emu;
  Service svc(emu);
  std::string mine = submit_ok(svc, emu.token(), image_request())["tasks"][0]["task_id"];
  // The lookup fails for the single task inside a successful envelope: query_one would already
  // have complained about any other code or status.
  json unknown = query_one(svc, emu.token(), "tsk_99999999");
  EXPECT_FALSE(unknown["success"].get<bool>());
  EXPECT_EQ(unknown["error_code"], "task_not_found");

  // A second account that exists from the start. A task it does not own gets a different error
  // code from an id that nobody has.
  json other = data_of(svc.post("/api/users/login", {{"email", "other@velmor.test"}, {"password", "velmor-other-pass"}, {"device_id", ""}}));
  json foreign = query_one(svc, other["token"], mine);
  EXPECT_FALSE(foreign["success"].get<bool>());
  EXPECT_EQ(foreign["error_code"], "task_not_found_or_denied");
}

TEST(EmulatorGeneration, ScriptsAndSettingsDriveTheQueryAnswers) {
  Emulator emu;
  Service svc(emu);
  // The script gives one entry per query, and the last entry repeats, which the loop below checks
  // by asking twice. An entry is either a state name or an object that spells out the failure to
  // report.
  emu.script_next_tasks(1, {"privacy_retry", "moderation_retry",
                            {{"state", "failed"}, {"code", 42}, {"message", "quota"}, {"error", ""}}});
  std::string id = submit_ok(svc, emu.token(), image_request())["tasks"][0]["task_id"];
  json privacy = query_one(svc, emu.token(), id);
  EXPECT_TRUE(privacy["success"].get<bool>());
  EXPECT_TRUE(privacy["privacy_retry"].get<bool>());
  EXPECT_TRUE(query_one(svc, emu.token(), id)["moderation_retry"].get<bool>());
  for (int i = 0; i < 2; ++i) {
    json failed = query_one(svc, emu.token(), id);
    EXPECT_FALSE(failed["success"].get<bool>());
    EXPECT_EQ(failed["code"], 42);
    EXPECT_EQ(failed["message"], "quota");
    EXPECT_EQ(failed["error"], "");
  }

  // Replaces the script of a task that had already failed, so a script can override even a final
  // state.
  emu.set_task_script(id, "not_found");
  EXPECT_EQ(query_one(svc, emu.token(), id)["error_code"], "task_not_found");

  // Setting a script for an id that no submit produced brings the task into being, complete with
  // an artifact that can be downloaded.
  emu.set_task_script("tsk_made_elsewhere", {"processing", "succeeded"});
  EXPECT_EQ(query_one(svc, emu.token(), "tsk_made_elsewhere")["data"], json::array());
  json done = query_one(svc, emu.token(), "tsk_made_elsewhere");
  ASSERT_EQ(done["data"].size(), 1u);
  EXPECT_EQ(svc.http().Get(svc.path_of(done["data"][0]))->status, 200);

  // Set before the submit. The next task then answers processing three times and finishes at the
  // fourth query.
  emu.configure({{"processing_queries", 3}});
  std::string slow = submit_ok(svc, emu.token(), image_request())["tasks"][0]["task_id"];
  for (int i = 0; i < 3; ++i) EXPECT_EQ(query_one(svc, emu.token(), slow)["data"], json::array()) << i;
  EXPECT_EQ(query_one(svc, emu.token(), slow)["data"].size(), 1u);

  // An unknown state name is refused when the script is set, so a typing error shows up there and
  // not at some later query.
  EXPECT_THROW(emu.set_task_script(id, "exploded"), std::runtime_error);
}

// ---------------------------------------------------------------------------

constexpr const char* kFox = "The quick brown fox jumps over the lazy dog";
// MD5 of kFox, which is 43 bytes long. The tickets below state this hash and that size, so text,
// hash and size have to change together.
constexpr const char* kFoxMd5 = "9e107d9d372bb6826bd81d3542a419d6";

// Requests a ticket for one file and returns it as a copy, or an empty object if the answer does
// not hold exactly one. The inner braces around file make the one-element array that the service
// expects.
json ticket_for(Service& svc, const std::string& token, const json& file) {
  json d = data_of(svc.post(kTickets, {{"files", {file}}}, token));
  expect_wire<velmor::api::UploadTicketData>(d);
  if (d["tickets"].size() != 1) return json::object();
  const json& t = d["tickets"][0];
  return t;
}

TEST(EmulatorUploads, TicketPutHeadGetAndRemoval) {
  Emulator emu;
  Service svc(emu);
  json t = ticket_for(svc, emu.token(), {{"md5", kFoxMd5}, {"content_type", "image/png"}, {"size", 43}});
  EXPECT_EQ(t["method"], "PUT");
  EXPECT_EQ(t["md5"], kFoxMd5);
  EXPECT_TRUE(is_rfc3339(t["expires_at"]));
  // Asks the server anew at each call, so the same check serves before the upload and after the
  // removal.
  auto head = [&] { return svc.http().Head(svc.path_of(t["url"]))->status; };
  EXPECT_EQ(head(), 404) << "nothing stored before the PUT";

  // The ticket has two URLs: upload_url takes the PUT, and url is where the object is read and how
  // a request refers to it.
  auto put = svc.http().Put(svc.path_of(t["upload_url"]), kFox, "image/png");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200) << put->body;
  auto got = svc.http().Head(svc.path_of(t["url"]));
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Content-Length"), "43");
  EXPECT_EQ(svc.http().Get(svc.path_of(t["url"]))->body, kFox);

  json referencing = image_request();
  referencing["images"] = {t["url"]};
  submit_ok(svc, emu.token(), referencing);
  emu.remove_object(t["url"]);
  EXPECT_EQ(head(), 404);
  // The same request was accepted above, so the missing object is the only difference between the
  // two submits.
  expect_refused(svc.post(kSubmit, referencing, emu.token()), 400, 40001, "reference to a removed upload");
}

TEST(EmulatorUploads, StorageRefusesWhatTheTicketDidNotSign) {
  Emulator emu;
  Service svc(emu);
  json t = ticket_for(svc, emu.token(), {{"md5", kFoxMd5}, {"content_type", "image/png"}, {"size", 43}});
  std::string url = svc.path_of(t["upload_url"]);
  // Dropping everything from the question mark on leaves the right path without its signature.
  std::string bare = url.substr(0, url.find('?'));
  std::string tampered = url;
  // Swapping in '0', or '1' where a '0' already stood, guarantees that the last character really
  // changes.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  // What the signature covers answers 403; a body that does not match the announced size or hash
  // answers 400. "other size" sends 44 bytes instead of 43, while "other bytes" keeps the length
  // at 43 so that only the hash differs.
  struct Case {
    const char* name;
    std::string path, body, type;
    int status;
  } cases[] = {
      {"no signature", bare, kFox, "image/png", 403},
      {"bad signature", tampered, kFox, "image/png", 403},
      {"other content type", url, kFox, "image/jpeg", 403},
      {"other size", url, std::string(kFox) + "!", "image/png", 400},
      {"other bytes", url, std::string(kFox).replace(0, 3, "THE"), "image/png", 400},
  };
  for (const auto& c : cases) {
    auto res = svc.http().Put(c.path, c.body, c.type);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
  }
  // A lifetime of zero makes the next ticket expired by the time of the PUT. The ticket used above
  // was issued before this setting.
  emu.configure({{"upload_ticket_ttl_seconds", 0}});
  json expired = ticket_for(svc, emu.token(), {{"md5", kFoxMd5}, {"content_type", "image/png"}, {"size", 43}});
  EXPECT_EQ(svc.http().Put(svc.path_of(expired["upload_url"]), kFox, "image/png")->status, 403) << "expired";

  // Each file has one bad field: a malformed hash, a content type that is not accepted, and a size
  // one byte above 100 MiB (104857600).
  for (const json& file : {json{{"md5", "XYZ"}, {"content_type", "image/png"}, {"size", 43}},
                           json{{"md5", kFoxMd5}, {"content_type", "text/plain"}, {"size", 43}},
                           json{{"md5", kFoxMd5}, {"content_type", "image/png"}, {"size", 104857601}}}) {
    expect_refused(svc.post(kTickets, {{"files", {file}}}, emu.token()), 400, 40001, file.dump());
  }
}

// ---------------------------------------------------------------------------

// One raw request on a fresh socket, read to the end: what a fault leaves of
// the answer and how the connection ended.
struct RawExchange {
  std::string received;
  int end_errno = 0;  // 0: orderly close
};

// Uses a plain socket because the HTTP client reports a broken answer as an error, without the
// bytes that did arrive or the way the connection ended. The request asks for "Connection: close",
// so the server ends the connection after a complete answer and the read loop terminates.
RawExchange raw_get(const Emulator& emu, const std::string& path) {
  // The port is whatever follows the last colon; the first colon belongs to the scheme.
  int port = std::stoi(emu.base_url().substr(emu.base_url().rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  RawExchange out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + emu.token() +
                        "\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.received.append(buf, static_cast<size_t>(n));
      continue;
    }
    // An interrupted call is no end of the connection, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes mean an orderly close, a negative result an error such as a reset. errno is saved
    // before close, which may overwrite it.
    out.end_errno = n < 0 ? errno : 0;
    break;
  }
  ::close(fd);
  return out;
}

TEST(EmulatorFaults, HttpStatusAndEnvelopeFaultsAnswerTheNextCallsOfOneOperation) {
  Emulator emu;
  Service svc(emu);
  // Faults are matched by operation name and used up by calls: this one answers two balance calls
  // and the third is normal again.
  emu.inject_fault("Balance", EmulatorFault::http_status(502).times(2));
  emu.inject_fault("Quote", EmulatorFault::envelope(60002, "team wallet is empty"));
  EXPECT_EQ(svc.post(kQuery, {{"task_ids", {"x"}}}, emu.token()).status, 200) << "other operations unaffected";
  for (int i = 0; i < 2; ++i) {
    Answer a = svc.get(kBalance, emu.token());
    EXPECT_EQ(a.status, 502);
    EXPECT_TRUE(a.body.is_discarded()) << "an HTML body";
    EXPECT_NE(a.raw.find("<html>"), std::string::npos);
  }
  EXPECT_EQ(svc.get(kBalance, emu.token()).status, 200) << "spent after two calls";

  // An envelope fault keeps HTTP 200 and changes only code and message. Without times() it lasts
  // for one call, so the second quote succeeds.
  Answer q = svc.post(kQuote, image_request(), emu.token());
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.body["code"], 60002);
  EXPECT_EQ(q.body["message"], "team wallet is empty");
  EXPECT_EQ(svc.post(kQuote, image_request(), emu.token()).body["code"], 0);

  // An unknown operation name is refused at once; otherwise the fault would simply never fire and
  // the test would prove nothing.
  EXPECT_THROW(emu.inject_fault("Teleport", EmulatorFault::drop()), std::runtime_error);
}

TEST(EmulatorFaults, DelayHoldsTheAnswerBack) {
  Emulator emu;
  Service svc(emu);
  emu.inject_fault("EndpointModels", EmulatorFault::delay(20000));
  // The arguments are seconds and microseconds, so the client waits 0.3 seconds for an answer and
  // gives up long before the delay ends.
  svc.http().set_read_timeout(0, 300000);
  EXPECT_THROW(svc.get(kModels, emu.token()), std::runtime_error) << "no answer within the client's patience";
  // Back to the normal timeout. The abandoned call has used up the fault, so this one is answered
  // without the delay.
  svc.http().set_read_timeout(30);
  EXPECT_EQ(svc.get(kModels, emu.token()).status, 200);
}

TEST(EmulatorFaults, DropClosesWithoutAnAnswerAndCanLoseAProcessedSubmit) {
  Emulator emu;
  Service svc(emu);
  emu.inject_fault("Balance", EmulatorFault::drop());
  // Read through the raw socket to show that not even a status line was sent.
  RawExchange dropped = raw_get(emu, kBalance);
  EXPECT_EQ(dropped.received, "");
  EXPECT_EQ(svc.get(kBalance, emu.token()).status, 200);

  // Here the request is carried out before the connection is dropped. The client sees the same
  // error as for a submit that never took effect, so blindly sending it again could create and
  // bill a second task.
  emu.inject_fault("Submit", EmulatorFault::drop().after_processing());
  EXPECT_THROW(svc.post(kSubmit, image_request(), emu.token()), std::runtime_error);
  ASSERT_EQ(emu.tasks().size(), 1u) << "the submit took effect though its answer was lost";
}

TEST(EmulatorFaults, ResetAndTruncateCutTheBodyInHalf) {
  Emulator emu;
  for (const auto& [kind, fault] : {std::pair{"reset", EmulatorFault::reset()}, {"truncate", EmulatorFault::truncate()}}) {
    emu.inject_fault("EndpointModels", fault);
    RawExchange cut = raw_get(emu, kModels);
    auto header_end = cut.received.find("\r\n\r\n");
    ASSERT_NE(header_end, std::string::npos) << kind << ": " << cut.received;
    std::string head = cut.received.substr(0, header_end);
    auto length_at = head.find("Content-Length: ");
    ASSERT_NE(length_at, std::string::npos) << head;
    // 16 is the length of "Content-Length: ", so the number starts right after it.
    size_t announced = std::stoul(head.substr(length_at + 16));
    // The searches from the front and from the back meet at the same place only when the header is
    // not repeated.
    EXPECT_EQ(head.find("Content-Type:"), head.rfind("Content-Type:")) << "one content type: " << head;
    // The 4 is the blank line that ends the headers. With 100 bytes of headers and 254 bytes
    // received, 150 bytes of body arrived.
    size_t got = cut.received.size() - header_end - 4;
    EXPECT_LT(got, announced) << kind;
    // The two faults differ in the ending: reset breaks the connection with an error, while
    // truncate closes it in the normal way, so there only the announced length reveals that the
    // body is short.
    EXPECT_EQ(cut.end_errno, std::string(kind) == "reset" ? ECONNRESET : 0) << kind;
  }
}

// ---------------------------------------------------------------------------

TEST(EmulatorControl, RequestLogRecordsServiceCallsOnly) {
  Emulator emu;
  Service svc(emu);
  // Empties the log so that entries 0 and 1 are the two calls below.
  emu.clear_requests();
  svc.http().set_default_headers({{"User-Agent", "velmor-test/1"}});
  svc.get(std::string(kConfig) + "?model_id=velmor-labs%2Flegacy-diffusion", emu.token());
  svc.post(kQuote, image_request(), emu.token());
  json log = emu.requests();
  ASSERT_EQ(log.size(), 2u) << log.dump();
  EXPECT_EQ(log[0]["operation"], "ModelConfig");
  EXPECT_EQ(log[0]["method"], "GET");
  // The path is logged without its query string; the parameters appear separately and already
  // decoded.
  EXPECT_EQ(log[0]["path"], kConfig);
  EXPECT_EQ(log[0]["query"]["model_id"], "velmor-labs/legacy-diffusion");
  // Header names are lower case in the log, whatever form the client sent.
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer " + emu.token());
  EXPECT_EQ(log[0]["headers"]["user-agent"], "velmor-test/1");
  EXPECT_EQ(log[1]["operation"], "Quote");
  EXPECT_EQ(log[1]["body"], image_request());
  EXPECT_EQ(emu.requests_for("Quote").size(), 1u);
}

TEST(EmulatorControl, ConnectionsCountTcpConnectionsNotRequests) {
  Emulator emu;
  // Taken first and compared as a difference, so connections made during startup do not matter.
  int64_t before = emu.connections();
  {
    httplib::Client kept(emu.base_url());
    kept.set_keep_alive(true);
    // Three requests over one kept connection raise the count by 1, not by 3.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(kept.Get(kBalance, {{"Authorization", "Bearer " + emu.token()}})->status, 200);
  }
  EXPECT_EQ(emu.connections(), before + 1);
  for (int i = 0; i < 2; ++i) {
    // A new client in each round opens its own connection, which brings the total from 1 to 3.
    httplib::Client once(emu.base_url());
    EXPECT_EQ(once.Get(kBalance, {{"Authorization", "Bearer " + emu.token()}})->status, 200);
  }
  EXPECT_EQ(emu.connections(), before + 3);
}

TEST(EmulatorControl, ResetRestoresTheInitialStateAndKeepsTheStartupToken) {
  Emulator emu;
  Service svc(emu);
  int64_t initial = available(svc, emu.token());
  std::string first = submit_ok(svc, emu.token(), image_request())["tasks"][0]["task_id"];
  emu.set_balance(1);
  // Left pending on purpose: if the fault survived the reset, the balance call right after it
  // would answer 500.
  emu.inject_fault("Balance", EmulatorFault::http_status(500));
  emu.reset();
  EXPECT_EQ(available(svc, emu.token()), initial);
  EXPECT_TRUE(emu.tasks().empty());
  // The id counter restarts, so the first task after a reset has the same id as the first one
  // before it. This submit also needs the startup token to be still valid.
  EXPECT_EQ(submit_ok(svc, emu.token(), image_request())["tasks"][0]["task_id"], first) << "ids start over";
}

TEST(EmulatorControl, LargeArtifactStreamsItsPattern) {
  Emulator emu;
  Service svc(emu);
  // 300 MiB is 314572800 bytes. HEAD checks the announced length without transferring them.
  auto head = svc.http().Head(svc.path_of(emu.large_artifact_url(300ull << 20)));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(300ull << 20));

  // The 7 extra bytes make the size uneven, 3145735 in all, so the last piece is unlikely to fill
  // a buffer exactly.
  const uint64_t size = (3ull << 20) + 7;
  uint64_t offset = 0;
  bool pattern_ok = true;
  auto res = svc.http().Get(svc.path_of(emu.large_artifact_url(size)), [&](const char* data, size_t n) {
    // offset runs on across the chunks, however the data is divided. The byte at offset 4096 must
    // be 80, as 16 times 251 is 4016; since 251 divides no power of two, a lost or repeated block
    // of such a size would shift the pattern and be noticed. The result is gathered in one flag to
    // avoid millions of separate checks.
    for (size_t i = 0; i < n; ++i, ++offset) pattern_ok = pattern_ok && static_cast<unsigned char>(data[i]) == offset % 251;
    // Returning false would cancel the download.
    return true;
  });
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(offset, size);
  EXPECT_TRUE(pattern_ok);
}

}  // namespace
