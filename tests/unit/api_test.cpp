/*
 * Checks how service answers are decoded into records, how requests are encoded, and how the
 * client's operations behave on the wire. The record tests work on JSON text alone, through decode
 * and encode. The client tests share the ApiClient fixture: handlers on a local server record or
 * answer the requests, and the client's sleep only counts the waits between attempts. Most
 * expected texts are compared in full, so key order, omitted members and error wording are all
 * part of what is held fixed.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/clock.hpp"
#include "api/client.hpp"
#include "api/records.hpp"
#include "transport/errors.hpp"
#include "transport_local_server.hpp"
#include "util/json.hpp"

namespace velmor::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeTokens;
using testing::LocalServer;
using testing::reply_json;
using util::Value;

// The record starts value-initialised, so decoding "{}" shows what a record holds when the service
// sends no members.
template <class T>
T decode(const std::string& text) {
  T out{};
  util::read_record(Value::parse(text), out);
  return out;
}

template <class T>
std::string encode(const T& rec) {
  return util::to_json(util::write_record(rec), false);
}

// ---- records ----

TEST(ApiRecords, QuotePoints) {
  // A discounted price above 0 is the one that counts. With 0 there, points() falls back to the
  // full 80 and does not work out 80 * 0.5 itself.
  EXPECT_EQ(decode<PriceQuote>(R"({"required_points":80,"discount":0.5,"discounted_points":40})").points(), 40);
  EXPECT_EQ(decode<PriceQuote>(R"({"required_points":80,"discount":0.5,"discounted_points":0})").points(), 80);
}

// An entry counts as submitted only if it reports success and carries a task id: index 0 fails the
// first test and index 2, with its empty id, the second, which leaves "t1". A null override is
// left out of the map, and an answer with no override at all gives no map.
TEST(ApiRecords, SubmitAnswer) {
  auto r = decode<SubmitResponse>(R"({
    "tasks":[{"index":0,"success":false},{"index":1,"success":true,"task_id":"t1"},
             {"index":2,"success":true,"task_id":""}],
    "ratio_override":{"from":"16:9","to":"1:1"},"resolution_override":null})");
  EXPECT_EQ(r.succeeded_task_ids(), std::vector<std::string>{"t1"});
  auto o = r.overrides();
  ASSERT_TRUE(o);
  ASSERT_EQ(o->size(), 1u);
  EXPECT_EQ(o->at("ratio").from, "16:9");
  EXPECT_EQ(o->at("ratio").to, "1:1");
  EXPECT_FALSE(decode<SubmitResponse>("{}").overrides());
}

// A task is in exactly one of three states. A failed call or a code such as 60005 is a terminal
// failure even when data is present; data with a retry flag set is still processing, as is a
// successful answer without data. The failure text is taken from error, then message, then
// error_code, and is "task failed" when none of them is given.
TEST(ApiRecords, TaskStatesAreExclusive) {
  struct Case {
    std::string json;
    bool terminal, succeeded, processing, not_found;
    std::string failure;
  };
  std::vector<Case> cases = {
      {R"({"success":true,"code":0,"data":["u"]})", false, true, false, false, "task failed"},
      {R"({"success":true,"code":0,"data":["u"],"moderation_retry":true})", false, false, true, false, "task failed"},
      {R"({"success":true,"code":0,"data":["u"],"privacy_retry":true})", false, false, true, false, "task failed"},
      {R"({"success":true,"code":0,"data":null})", false, false, true, false, "task failed"},
      {R"({"success":true,"code":60005,"data":["u"],"message":"upstream"})", true, false, false, false, "upstream"},
      {R"({"success":false,"error_code":"task_not_found_or_denied"})", true, false, false, true,
       "task_not_found_or_denied"},
      {R"({"success":false,"error_code":"task_not_found","message":"m"})", true, false, false, true, "m"},
      {R"({"success":false,"error":"e","message":"m","error_code":"boom"})", true, false, false, false, "e"},
  };
  for (const auto& k : cases) {
    auto t = decode<QueryTask>(k.json);
    EXPECT_EQ(t.terminal_failure(), k.terminal) << k.json;
    EXPECT_EQ(t.succeeded(), k.succeeded) << k.json;
    EXPECT_EQ(t.processing(), k.processing) << k.json;
    // The three flags must add up to 1, which catches a task that is in two states at once or in
    // none.
    EXPECT_EQ(int(t.terminal_failure()) + int(t.succeeded()) + int(t.processing()), 1) << k.json;
    EXPECT_EQ(t.not_found(), k.not_found) << k.json;
    EXPECT_EQ(t.failure_message(), k.failure) << k.json;
  }
}

// Two tasks share the id "a" here, and the one sent first is returned. Ids are compared with case,
// so "A" finds nothing and gives a null pointer.
TEST(ApiRecords, FindTakesTheFirstExactMatch) {
  auto r = decode<QueryResponse>(R"({"tasks":[{"task_id":"a","message":"1"},{"task_id":"a","message":"2"}]})");
  ASSERT_NE(r.find("a"), nullptr);
  EXPECT_EQ(r.find("a")->message, "1");
  EXPECT_EQ(r.find("A"), nullptr);
}

TEST(ApiRecords, OutputSliceShapes) {
  struct Case {
    std::string raw;
    OutputSlice out;
  };
  // A list of strings gives one output per element, with null read as an empty string. A bare
  // string gives one output; null or blank text gives none. Other JSON becomes a single output
  // holding its text without the spaces between tokens, as does a whole list when one element is a
  // number: ["a", 3] is one output, not two. Text that does not parse is kept as it came.
  std::vector<Case> cases = {
      {R"(["u1","u2"])", {"u1", "u2"}},
      {R"("u1")", {"u1"}},
      {"null", {}},
      {"  ", {}},
      {"", {}},
      {R"({ "text" : "hi", "a": 1.50 })", {R"({"text":"hi","a":1.50})"}},
      {"[1, 2]", {"[1,2]"}},
      {R"(["a", null])", {"a", ""}},
      {R"(["a", 3])", {R"(["a",3])"}},
      {"{broken", {"{broken"}},
  };
  for (const auto& k : cases) EXPECT_EQ(decode_output_slice(k.raw), k.out) << k.raw;
}

TEST(ApiRecords, QueryAnswerKeepsTheOutputTextAsSent) {
  // The object keeps "z" before "a" and "<b>" unescaped, and loses only its spacing. Going through
  // a parsed value would sort the keys, as the default_params checks in this file show.
  auto r = decode_query_response(
      R"({"tasks":[{"task_id":"a","data":{"z": 1, "a": "<b>"}},{"task_id":"b","data":["u"]},{"task_id":"c"}],
          "success_count":2})");
  ASSERT_EQ(r.tasks.size(), 3u);
  EXPECT_EQ(r.tasks[0].data, OutputSlice{R"({"z":1,"a":"<b>"})"});
  EXPECT_EQ(r.tasks[1].data, OutputSlice{"u"});
  EXPECT_TRUE(r.tasks[2].data.empty());
  EXPECT_EQ(r.success_count, 2);
}

TEST(ApiRecords, AnswersReadLenientlyButTypesAreChecked) {
  // Unknown members are skipped and a null for a plain string reads as empty, but a list where an
  // object is wanted throws.
  auto b = decode<PointsBalance>(R"({"available_points":12,"unknown":{"x":1},"plan":null})");
  EXPECT_EQ(b.available_points, 12);
  EXPECT_EQ(b.plan, "");
  EXPECT_THROW(decode<EndpointModel>(R"({"default_params":[1]})"), util::Error);

  auto login = decode<LoginData>(R"({"token":"t","teams":[{"team_id":"x","team_name":"X"}],"current_team_id":null})");
  // A null leaves the optional member without a value, the same as leaving it out.
  EXPECT_FALSE(login.current_team_id);
  ASSERT_TRUE(login.teams && login.teams->size() == 1u);
  EXPECT_EQ(login.teams->at(0).team_name, "X");
  EXPECT_EQ(decode<LoginData>(R"({"current_team_id":"t9"})").current_team_id, "t9");

  auto task = decode<QueryTask>(R"({"continue_polling":false,"billing":{"consumed_points":30}})");
  // An explicit false must stay distinct from a missing member, which the "{}" case below reads as
  // no value.
  EXPECT_EQ(task.continue_polling, false);
  ASSERT_TRUE(task.billing);
  EXPECT_EQ(task.billing->consumed_points, 30);
  EXPECT_FALSE(decode<QueryTask>("{}").continue_polling);

  auto cfg = decode<ModelConfig>(R"({"pricing":{"base_price":1.5,"formula":"x"},"default_params":{"n":5,"f":5.0,"g":0.5}})");
  ASSERT_TRUE(cfg.pricing);
  EXPECT_EQ(cfg.pricing->base_price, 1.5);
  // Integers and floats passed through keep their kind.
  EXPECT_TRUE(cfg.default_params["n"].is_number_integer());
  EXPECT_TRUE(cfg.default_params["f"].is_number_float());
  // 5.0 is written as 5 although the value is still a float, so the text alone cannot show which
  // kind it was; hence the two kind checks before it.
  EXPECT_EQ(util::to_json(cfg.default_params, false), R"({"f":5,"g":0.5,"n":5})");
}

TEST(ApiRecords, DecodingErrorsNameTheMemberAndTheWantedType) {
  struct Case {
    std::string json, message;
  };
  // Numbers are quoted in the message, while strings and lists are named by type only. A fraction
  // and a whole number too large for the member get the same wording: 12.5 and
  // 18446744073709551615 are both refused as an integer.
  std::vector<Case> cases = {
      {R"({"available_points":"12"})", "json: cannot unmarshal string into PointsBalance.available_points of type integer"},
      {R"({"available_points":12.5})", "json: cannot unmarshal number 12.5 into PointsBalance.available_points of type integer"},
      {R"({"available_points":18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into PointsBalance.available_points of type integer"},
      {R"({"is_yearly":1})", "json: cannot unmarshal number 1 into PointsBalance.is_yearly of type bool"},
      {"[1]", "json: cannot unmarshal array into PointsBalance of type object"},
  };
  for (const auto& k : cases) {
    try {
      decode<PointsBalance>(k.json);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << k.json << ": no error";
    } catch (const util::Error& e) {
      EXPECT_EQ(e.message(), k.message);
    }
  }
  // The path starts at the innermost record, so a bad name inside a team is reported as
  // Team.team_name and not by way of LoginData.teams. An element of the wrong type is shown with
  // [] and no index.
  std::vector<std::pair<std::string, std::string>> nested = {
      {R"({"teams":{"team_id":"x"}})", "json: cannot unmarshal object into LoginData.teams of type list"},
      {R"({"teams":["x"]})", "json: cannot unmarshal string into LoginData.teams[] of type object"},
      {R"({"teams":[{"team_name":7}]})", "json: cannot unmarshal number 7 into Team.team_name of type string"},
      {R"({"roles":[true]})", "json: cannot unmarshal bool into LoginData.roles[] of type string"},
      {R"({"current_team_id":false})", "json: cannot unmarshal bool into LoginData.current_team_id of type string"},
  };
  for (const auto& [json, message] : nested) {
    try {
      decode<LoginData>(json);
      ADD_FAILURE() << json << ": no error";
    } catch (const util::Error& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

// The catalog cache writes registry rows back with every key in the
// service's order, and reads them again unchanged.
TEST(ApiRecords, RegistryRowsWriteEveryKeyAndReadBack) {
  std::string row =
      R"({"model_id":"m","name":"M","description":"d","model_type":"text-to-image","category":"c",)"
      R"("request_schema":{"type":"object","properties":{"seed":{"type":"integer"}}},"default_params":{"z":5.0,"a":1},)"
      R"("pricing":12,"discount":0.5,"discounted_points":6,"is_active":true})";
  EndpointModel m = decode<EndpointModel>(row);
  // The row's own members keep their fixed order, but the free-form objects inside come out with
  // sorted keys: {"z":5.0,"a":1} becomes {"a":1,"z":5}.
  EXPECT_EQ(encode(m),
            R"({"model_id":"m","name":"M","description":"d","model_type":"text-to-image","category":"c",)"
            R"("request_schema":{"properties":{"seed":{"type":"integer"}},"type":"object"},"default_params":{"a":1,"z":5},)"
            R"("pricing":12,"discount":0.5,"discounted_points":6,"is_active":true})");
  // Writing, reading and writing again must give the same text, or a row would change each time it
  // passes through the cache.
  EXPECT_EQ(encode(decode<EndpointModel>(encode(m))), encode(m));
  // An empty row still writes its members, with null for the free-form ones and 0 or false for the
  // rest.
  EXPECT_EQ(encode(EndpointModel{}),
            R"({"model_id":"","name":"","description":"","model_type":"","category":"","request_schema":null,)"
            R"("default_params":null,"pricing":0,"discount":0,"discounted_points":0,"is_active":false})");
}

TEST(ApiRecords, RequestKeysAndOmissions) {
  // An empty device_id is left out of this request, yet the login and key exchange requests below
  // write it as "". The difference is part of what is sent, so the records cannot share one rule
  // for empty members.
  EXPECT_EQ(encode(AuthRequest{"id-tok", "google", ""}), R"({"token":"id-tok","identifier":"google"})");
  EXPECT_EQ(encode(AuthRequest{"id-tok", "google", "d1"}),
            R"({"token":"id-tok","identifier":"google","device_id":"d1"})");
  EXPECT_EQ(encode(LoginRequest{"a@b.c", "pw", ""}), R"({"email":"a@b.c","password":"pw","device_id":""})");
  EXPECT_EQ(encode(CLIExchangeRequest{"k", ""}), R"({"key":"k","device_id":""})");
  EXPECT_EQ(encode(RefreshRequest{"r", "d"}), R"({"refresh_token":"r","device_id":"d"})");
  EXPECT_EQ(encode(QueryRequest{{"a", "b"}}), R"({"task_ids":["a","b"]})");
  EXPECT_EQ(encode(UploadTicketRequest{{{"0cc1", "image/png", 12}}}),
            R"({"files":[{"md5":"0cc1","content_type":"image/png","size":12}]})");

  // model_id and request_type are written even when empty; the other members appear only once they
  // are set.
  GenerationRequest empty;
  EXPECT_EQ(encode(empty), R"({"model_id":"","request_type":""})");

  GenerationRequest full;
  full.model_id = "m";
  full.request_type = "image";
  full.prompt = "a cat";
  full.params = Value::parse(R"({"seed":7,"cfg":7.5})");
  full.images = {"https://i/1"};
  full.end_image = "https://i/e";
  full.videos = {"https://v/1"};
  full.audio = "https://a/1";
  full.quantity = 2;
  full.team_id = "team";
  EXPECT_EQ(encode(full),
            R"({"model_id":"m","request_type":"image","prompt":"a cat","params":{"cfg":7.5,"seed":7},)"
            R"("images":["https://i/1"],"end_image":"https://i/e","videos":["https://v/1"],"audio":"https://a/1",)"
            R"("quantity":2,"team_id":"team"})");
}

TEST(ApiRecords, GenerationTypes) {
  // The list is compared in order, and the names are matched with case, so "Image" is not a type.
  EXPECT_EQ(request_types(), (std::vector<std::string>{"image", "video", "audio", "text"}));
  EXPECT_TRUE(is_request_type("audio"));
  EXPECT_FALSE(is_request_type("Image"));
  EXPECT_FALSE(is_request_type(""));
  struct Case {
    std::string type;
    std::vector<std::string> images, videos;
    std::string wire;
  };
  // Only "text" changes with its inputs: none gives "llm", an image "image-to-text", and a video
  // "video-to-text" even when an image is present too. The "video" request with an image keeps its
  // own name.
  for (const auto& k : std::vector<Case>{{"text", {}, {}, "llm"},
                                         {"text", {"i"}, {}, "image-to-text"},
                                         {"text", {"i"}, {"v"}, "video-to-text"},
                                         {"video", {"i"}, {}, "video"},
                                         {"image", {}, {}, "image"}}) {
    EXPECT_EQ(wire_request_type_for(k.type, k.images, k.videos), k.wire) << k.type;
  }
}

// ---- operations against a local server ----

class ApiClient : public ::testing::Test {
 protected:
  // Keeps proxy settings in the caller's environment from affecting requests meant for the local
  // server.
  void SetUp() override { testing::clear_proxy_environment(); }

  // The sleep callback captures this and tokens is passed as a raw pointer, so the client must not
  // outlive the fixture or the token provider. The tests declare their tokens before the client
  // for that reason.
  Client make_client(transport::TokenProvider* tokens) {
    return Client(transport::Client({
        .base_url = server.url(),
        .http = std::make_shared<transport::HttpClient>(60s, pool),
        .tokens = tokens,
        .sleep = [this](const util::Context&, util::Duration) { ++waits; },
    }));
  }

  // Declared before pool, so it is destroyed after it.
  LocalServer server;
  std::shared_ptr<transport::ConnectionPool> pool = std::make_shared<transport::ConnectionPool>();
  // Counts waits between attempts, one fewer than the attempts made.
  int waits = 0;
};

// Every request is answered with 503, so the number of requests seen is the operation's attempt
// limit. balance, for example, must show three requests and two waits, and submit a single request
// and no wait.
TEST_F(ApiClient, OperationsUseTheirPathsSigningAndRetryPolicy) {
  struct Seen {
    std::string method, path, auth;
  };
  std::vector<Seen> seen;
  auto fail = [&](const httplib::Request& req, httplib::Response& res) {
    seen.push_back({req.method, req.path, req.get_header_value("Authorization")});
    res.status = 503;
  };
  // The pattern matches any path, so a request sent to the wrong one is still recorded and shows
  // up in the path check.
  server.srv.Get(".*", fail);
  server.srv.Post(".*", fail);
  FakeTokens tokens;
  Client c = make_client(&tokens);
  util::Context ctx = testing::real_clock_context();
  // An empty request is enough, because no call gets as far as a successful answer.
  GenerationRequest gen;

  struct Op {
    const char* name;
    std::function<void()> run;
    const char* method;
    const char* path;
    bool signed_call;
    int attempts;
  };
  // The four session calls go out unsigned and once. Of the signed calls, the reads and the task
  // query get three attempts, quote and upload tickets two, and submit one. A new client operation
  // needs a row here to have its path and policy checked.
  std::vector<Op> ops = {
      {"login", [&] { c.login(ctx, "e", "p", "d"); }, "POST", "/api/users/login", false, 1},
      {"auth", [&] { c.auth_with_google(ctx, "t", "d"); }, "POST", "/api/users/auth", false, 1},
      {"exchange", [&] { c.exchange_cli_key(ctx, "k", "d"); }, "POST", "/api/users/cli/exchange", false, 1},
      {"refresh", [&] { c.refresh_session(ctx, "r", "d"); }, "POST", "/api/users/refresh", false, 1},
      {"balance", [&] { c.balance(ctx); }, "GET", "/api/v1/points/balance", true, 3},
      {"models", [&] { c.endpoint_models(ctx); }, "GET", "/api/pipeline/models/endpoint", true, 3},
      {"config", [&] { c.model_config(ctx, "m"); }, "GET", "/api/pipeline/models/config", true, 3},
      {"quote", [&] { c.quote(ctx, gen); }, "POST", "/api/pipeline/pricing/calculate", true, 2},
      {"submit", [&] { c.submit(ctx, gen); }, "POST", "/api/pipeline/agents/flexible/batch-process", true, 1},
      {"tickets", [&] { c.upload_tickets(ctx, {}); }, "POST", "/api/pipeline/assets/upload-ticket", true, 2},
      {"query", [&] { c.query(ctx, {"t"}); }, "POST", "/api/pipeline/agents/flexible/batch-query", true, 3},
  };
  for (const auto& op : ops) {
    // Both counters are reset for each operation, since the server and the client are shared by
    // the whole loop.
    seen.clear();
    waits = 0;
    try {
      op.run();
      ADD_FAILURE() << op.name << ": no error";
    } catch (const transport::APIError& e) {
      EXPECT_EQ(e.http_status(), 503) << op.name;
    }
    // A wrong count ends the test here, before the checks on single requests.
    ASSERT_EQ(static_cast<int>(seen.size()), op.attempts) << op.name;
    EXPECT_EQ(waits, op.attempts - 1) << op.name;
    for (const auto& s : seen) {
      EXPECT_EQ(s.method, op.method) << op.name;
      EXPECT_EQ(s.path, op.path) << op.name;
      // get_header_value gives an empty string for a header that was not sent, so the unsigned
      // calls must carry no Authorization value.
      EXPECT_EQ(s.auth, op.signed_call ? "Bearer tok-1" : "") << op.name;
    }
  }
}

TEST_F(ApiClient, QuoteSendsNoQuantityAndLeavesTheRequestAlone) {
  std::string body;
  server.srv.Post("/api/pipeline/pricing/calculate", [&](const httplib::Request& req, httplib::Response& res) {
    body = req.body;
    reply_json(res, 200, R"({"code":0,"data":{"model_id":"m","required_points":80,"discount":0.5,"discounted_points":40}})");
  });
  FakeTokens tokens;
  Client c = make_client(&tokens);
  GenerationRequest req;
  req.model_id = "m";
  req.request_type = "image";
  // Set to a value that would be written if passed on: the body must lack it, and the caller's
  // request must still hold 4 afterwards.
  req.quantity = 4;
  PriceQuote q = c.quote(testing::real_clock_context(), req);
  EXPECT_EQ(q.points(), 40);
  EXPECT_EQ(body, R"({"model_id":"m","request_type":"image"})");
  EXPECT_EQ(req.quantity, 4);
}

TEST_F(ApiClient, ModelConfigEncodesTheIdInTheQuery) {
  std::string target;
  server.srv.Get("/api/pipeline/models/config", [&](const httplib::Request& req, httplib::Response& res) {
    // target is the raw path and query before decoding, so it shows the encoding itself: "/"
    // becomes %2F and the space becomes "+".
    target = req.target;
    reply_json(res, 200, R"({"code":0,"data":{"model_id":"org/model v2","pricing":null}})");
  });
  FakeTokens tokens;
  Client c = make_client(&tokens);
  ModelConfig cfg = c.model_config(testing::real_clock_context(), "org/model v2");
  EXPECT_EQ(target, "/api/pipeline/models/config?model_id=org%2Fmodel+v2");
  EXPECT_EQ(cfg.model_id, "org/model v2");
  EXPECT_FALSE(cfg.pricing);
}

TEST_F(ApiClient, QueryDecodesTasksAndOutputs) {
  server.srv.Post("/api/pipeline/agents/flexible/batch-query", [&](const httplib::Request& req, httplib::Response& res) {
    // Runs on the server's side, so a mismatch is recorded as a failure while the call still gets
    // its answer.
    EXPECT_EQ(req.body, R"({"task_ids":["t1","t2"]})");
    // The two tasks send data in different shapes, a bare string and an object; each must end up
    // as a list of one output.
    reply_json(res, 200,
               R"({"code":0,"data":{"tasks":[{"task_id":"t1","success":true,"code":0,"data":"https://o/1.png"},)"
               R"({"task_id":"t2","success":true,"code":0,"data":{"text": "hi"}}],"success_count":2}})");
  });
  FakeTokens tokens;
  Client c = make_client(&tokens);
  QueryResponse r = c.query(testing::real_clock_context(), {"t1", "t2"});
  ASSERT_EQ(r.tasks.size(), 2u);
  EXPECT_EQ(r.find("t1")->data, OutputSlice{"https://o/1.png"});
  EXPECT_EQ(r.find("t2")->data, OutputSlice{R"({"text":"hi"})"});
  EXPECT_TRUE(r.find("t2")->succeeded());
}

TEST_F(ApiClient, AWrongTypeInTheDataFailsTheCall) {
  server.srv.Get("/api/v1/points/balance", [](const httplib::Request&, httplib::Response& res) {
    // Status and code both report success, so only the decoding of "lots" as an integer can fail
    // the call.
    reply_json(res, 200, R"({"code":0,"data":{"available_points":"lots"}})");
  });
  FakeTokens tokens;
  Client c = make_client(&tokens);
  try {
    c.balance(testing::real_clock_context());
    FAIL() << "no error";
  } catch (const util::Error& e) {
    // Only the prefix with the path is checked here; the wording after it is covered by the
    // decoding tests above.
    EXPECT_TRUE(util::starts_with(e.what(), "decode response for /api/v1/points/balance: ")) << e.what();
  }
  // balance is tried three times on a 503, but an answer that cannot be decoded is not asked for
  // again.
  EXPECT_EQ(server.requests(), 1);
}

}  // namespace
}  // namespace velmor::api
