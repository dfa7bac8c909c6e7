#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "unit/transport_local_server.hpp"

using velmor::testing::EmulatorFault;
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
