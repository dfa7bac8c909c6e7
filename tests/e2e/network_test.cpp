#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/velmor.hpp"

using velmor::testing::VelmorRunner;

// A proxy whose name does not resolve is named in the error; its user
// information never appears, however the password is written.
TEST(NetworkFailure, UnresolvableProxyIsNamedWithoutItsCredentials) {
  struct Case {
    std::string proxy;
    std::vector<std::string> hidden;
  };
  const std::vector<Case> cases = {
      {"http://alice:pa/ss@nosuchhost.invalid:3128", {"alice", "pa/ss", "pa%2Fss"}},
      {"http://alice:s3cret@nosuchhost.invalid:3128", {"alice", "s3cret"}},
      {"alice:p#ss@nosuchhost.invalid:3128", {"alice", "p#ss", "p%23ss"}},
      {"http://nosuchhost.invalid:3128", {}},
  };
  for (const auto& k : cases) {
    VelmorRunner v;
    v.env()["HTTPS_PROXY"] = k.proxy;
    v.env()["VELMOR_TOKEN"] = "env-token-0123456789";
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"whoami", "--endpoint", "https://api.velmor-test.example"};
      if (json) args.push_back("--json");
      auto r = v.run(args);
      EXPECT_EQ(r.exit_code, 10) << k.proxy << "\n" << r.err;
      const std::string message = "cannot resolve nosuchhost.invalid (no such host)";
      if (json) {
        auto doc = nlohmann::json::parse(r.out);
        EXPECT_EQ(doc["error"]["message"], message) << k.proxy;
        EXPECT_EQ(doc["error"]["cli_code"], "network_error");
      } else {
        EXPECT_NE(r.err.find("error: " + message + "\n"), std::string::npos) << k.proxy << "\n" << r.err;
      }
      for (const auto& secret : k.hidden) {
        EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << secret << " shown for " << k.proxy;
      }
    }
  }
}
