#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app.hpp"
#include "output/read.hpp"
#include "output/writer.hpp"
#include "support/harness.hpp"
#include "unit/transport_local_server.hpp"

using nlohmann::json;
using velmor::testing::EmulatorFault;
using velmor::testing::ProcessResult;
using velmor::testing::read_file;

// Renewals that never got the service's verdict, run in-process so the
// transport's backoff waits are only counted.
class Renewal : public velmor::testing::ServiceTest {
 protected:
  // A stored sign-in whose access token has expired; renewal is due.
  void store_expired(const std::string& cli_key = "") {
    store_signed_in_credential([&](nlohmann::json& c) {
      c["expires_at"] = "2001-01-01T00:00:00Z";
      if (!cli_key.empty()) c["cli_key"] = cli_key;
    });
  }
  // A stored sign-in (whose refresh token the service replaces on each
  // use) that the service has since stopped taking, though the file says
  // it is still good: the first signed call is turned away.
  void store_signed_in_then_expire() {
    store_signed_in_credential();
    emu_.expire_all_access_tokens();
  }
  size_t renewals() const { return requests_for("RefreshSession").size(); }
  std::string stored_token() const {
    return json::parse(read_file(home_file("credentials")))["profiles"][endpoint()]["token"];
  }
};

TEST_F(Renewal, ServerFaultIsReportedAsItselfAndLeavesTheCredentialAlone) {
  struct Case {
    const char* name;
    std::string operation;
    std::string cli_key;
  };
  const std::vector<Case> cases = {{"refresh token", "RefreshSession", ""}, {"stored key", "ExchangeCLIKey", "velmor_sk_ai_k"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu_.clear_faults();
    store_expired(c.cli_key);
    const std::string before = read_file(home_file("credentials"));
    emu_.inject_fault(c.operation, EmulatorFault::http_status(503).times(10));
    velmor_.waits.clear();

    auto r = velmor_.run_here({"whoami", "--json"});
    EXPECT_EQ(r.exit_code, 10) << r.out << r.err;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["error"]["cli_code"], "service_unavailable");
    EXPECT_EQ(read_file(home_file("credentials")), before);
    // Every attempt of the balance call tried the renewal again.
    EXPECT_EQ(requests_for(c.operation).size(), 3u);
    EXPECT_EQ(velmor_.waits.size(), 2u);
    EXPECT_TRUE(requests_for("Balance").empty());
  }
}

TEST_F(Renewal, RenewalThatSucceedsOnARetryIsUsed) {
  store_expired();
  emu_.inject_fault("RefreshSession", EmulatorFault::drop());
  auto r = velmor_.run_here({"whoami"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(requests_for("RefreshSession").size(), 2u);
  // whoami shows the session as the renewal left it, not as it was read.
  auto stored = nlohmann::json::parse(read_file(home_file("credentials")));
  const std::string renewed_until = stored["profiles"][endpoint()]["expires_at"];
  EXPECT_NE(renewed_until, "2001-01-01T00:00:00Z");
  EXPECT_NE(r.err.find("session renewed (valid until " + renewed_until + ")"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("session valid until: " + renewed_until + "\n"), std::string::npos) << r.out;
}

TEST_F(Renewal, UnreachableServiceIsNotAKeyRejection) {
  velmor_.env()["VELMOR_KEY"] = "velmor_sk_ai_x";
  velmor_.env()["VELMOR_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(velmor::testing::refused_port());
  auto r = velmor_.run_here({"whoami", "--json"});
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_NE(doc["error"]["cli_code"], "unauthenticated") << r.out;
  EXPECT_EQ(doc["error"]["message"].get<std::string>().find("rejected"), std::string::npos) << r.out;
  EXPECT_NE(doc["error"]["message"].get<std::string>().find("connection refused"), std::string::npos) << r.out;
  EXPECT_EQ(velmor_.waits.size(), 2u);
}

// Many callers at once with a token the service turns away: one renewal
// between them, and every caller goes on with the token it got.
TEST_F(Renewal, ABatchsLinesRenewOnce) {
  store_signed_in_then_expire();
  std::string lines;
  for (int i = 0; i < 6; ++i) lines += R"({"type": "image", "prompt": "a lantern )" + std::to_string(i) + "\"}\n";
  velmor::testing::write_file(velmor_.workdir() / "jobs.jsonl", lines);
  auto r = velmor_.run_here(
      {"--json", "batch", (velmor_.workdir() / "jobs.jsonl").string(), "--dry-run", "--concurrency", "6"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json d = json::parse(r.out);
  ASSERT_EQ(d["items"].size(), 6u) << r.out;
  for (const auto& item : d["items"]) EXPECT_GT(item["points_estimated"].get<int64_t>(), 0) << item;
  EXPECT_EQ(renewals(), 1u);
}

TEST_F(Renewal, TheAgentServersCallsRenewOnce) {
  store_signed_in_then_expire();
  constexpr size_t kCalls = 8;
  std::vector<std::string> requests = {
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"};
  for (size_t i = 1; i <= kCalls; ++i) {
    requests.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                       R"(,"method":"tools/call","params":{"name":"quote","arguments":{"type":"image","prompt":"a lantern )" +
                       std::to_string(i) + R"("}}})");
  }
  // The server itself, its input open until every call is answered (the
  // end of input would cancel calls still running).
  auto server = velmor_.start({"mcp"});
  std::string all;
  for (const auto& line : requests) all += line + "\n";
  ASSERT_TRUE(server->write_stdin(all));
  size_t answered = 0;
  std::string out;
  while (answered < kCalls) {
    const auto line = server->read_line(std::chrono::minutes(2));
    if (!line) break;
    out += *line + "\n";
    const json answer = json::parse(*line);
    if (answer["id"] == 0) continue;
    ++answered;
    EXPECT_EQ(answer["result"]["isError"], false) << *line;
  }
  server->close_stdin();
  EXPECT_EQ(server->wait(), 0);
  EXPECT_EQ(answered, kCalls) << out;
  EXPECT_EQ(renewals(), 1u);
}

TEST_F(Renewal, SeparateProcessesRenewOnce) {
  store_signed_in_then_expire();
  const std::string expired = stored_token();
  std::vector<std::future<ProcessResult>> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back(std::async(std::launch::async, [this] { return run({"whoami", "--json"}); }));
  }
  for (auto& f : runs) {
    const ProcessResult p = f.get();
    EXPECT_EQ(p.exit_code, 0) << p.out << p.err;
  }
  EXPECT_EQ(renewals(), 1u);
  EXPECT_NE(stored_token(), expired);
}
