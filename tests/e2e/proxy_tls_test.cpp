/*
 * Runs the velmor command line against an emulated service and checks which way its requests
 * travel and whose certificates it accepts. Each test sets proxy or certificate variables in the
 * environment of a run, then compares what the run printed with what the emulator recorded and, in
 * the proxy tests, with the request lines the proxy logged. Plain HTTP through the proxy leaves a
 * Via header at the emulator; a direct call or a TLS tunnel leaves none. For TLS, a front holding
 * a certificate of a test authority stands before the emulator, so a request that gets through
 * shows that the handshake passed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/harness.hpp"
#include "support/network.hpp"

using nlohmann::json;
using velmor::testing::ProcessResult;
using velmor::testing::TestAuthority;
using velmor::testing::Tinyproxy;
using velmor::testing::TlsFront;

namespace {

namespace fs = std::filesystem;

using velmor::testing::has;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The same URL with another host: "0.0.0.0" is no loopback name to velmor,
// so it goes through a proxy, yet the proxy's connection to it ends on this
// machine, where every server of these tests listens (127.0.0.1). No host
// file or resolver is involved.
std::string on_host(const std::string& url, const std::string& host) {
  const std::string from = "127.0.0.1";
  auto at = url.find(from);
  return at == std::string::npos ? url : url.substr(0, at) + host + url.substr(at + from.size());
}

class ProxyAndTrust : public velmor::testing::ServiceTest {
 protected:
  ProxyAndTrust() { velmor_.env()["VELMOR_TOKEN"] = emu_.token(); }

  ProcessResult whoami(const std::string& endpoint) { return run({"--json", "whoami", "--endpoint", endpoint}); }
  // The Via header tinyproxy adds to what it forwards, per balance call.
  std::vector<std::string> via_of_balance_calls() const {
    std::vector<std::string> out;
    // A call without the header still adds an entry, an empty one. So an empty list means that no
    // balance call arrived, while a list of empty strings means that calls arrived directly or
    // through a tunnel.
    for (const auto& call : requests_for("Balance")) out.push_back(call["headers"].value("via", ""));
    return out;
  }

  Tinyproxy proxy_;
};

TEST_F(ProxyAndTrust, ANonLoopbackHostGoesThroughTheProxy) {
  for (const char* variable : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(variable);
    // Both spellings are erased first, or the one set in the first round would still be there to
    // carry the second.
    velmor_.env().erase("HTTP_PROXY");
    velmor_.env().erase("http_proxy");
    velmor_.env()[variable] = proxy_.url();
    emu_.clear_requests();
    // The emulator's record is cleared for each round but the proxy's log keeps growing, so this
    // count marks where the round's own lines begin.
    const size_t logged_before = proxy_.requests().size();
    const std::string endpoint = on_host(emu_.base_url(), "0.0.0.0");

    auto r = whoami(endpoint);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["user_id"], emu_.user_id());
    auto logged = proxy_.requests();
    ASSERT_GT(logged.size(), logged_before) << joined(logged);
    // A client hands a plain HTTP proxy the whole URL in the request line; sent directly to the
    // server, the line would hold the path alone.
    const std::string balance = "GET " + endpoint + "/api/v1/points/balance HTTP/1.1";
    EXPECT_NE(std::find(logged.begin() + static_cast<long>(logged_before), logged.end(), balance), logged.end())
        << joined(logged);
    for (const auto& via : via_of_balance_calls()) EXPECT_TRUE(has(via, "tinyproxy")) << via;
  }
}

TEST_F(ProxyAndTrust, NoProxyAndLoopbackHostsBypassTheProxy) {
  struct Case {
    std::string host;
    std::map<std::string, std::string> env;
  };
  // HTTP_PROXY is set in each case, so something else has to cause the bypass: the host listed
  // alone, the host in a list with a space after the comma, the wildcard, or a loopback host that
  // needs no setting.
  const std::vector<Case> cases = {
      {"0.0.0.0", {{"NO_PROXY", "0.0.0.0"}}},
      {"0.0.0.0", {{"no_proxy", "example.com, 0.0.0.0"}}},
      {"0.0.0.0", {{"NO_PROXY", "*"}}},
      {"127.0.0.1", {}},
      {"localhost", {}},
  };
  for (const auto& k : cases) {
    // A runner of its own for each case keeps the NO_PROXY of one case from deciding the next.
    velmor::testing::VelmorRunner v;
    v.env() = velmor_.env();
    v.env()["HTTP_PROXY"] = proxy_.url();
    for (const auto& [name, value] : k.env) v.env()[name] = value;
    const std::string endpoint = on_host(emu_.base_url(), k.host);
    SCOPED_TRACE(endpoint + (k.env.empty() ? "" : " " + k.env.begin()->first + "=" + k.env.begin()->second));
    emu_.clear_requests();

    auto r = v.run({"--json", "whoami", "--endpoint", endpoint});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Without this check the loop below would also pass when no balance call had arrived.
    EXPECT_FALSE(via_of_balance_calls().empty());
    for (const auto& via : via_of_balance_calls()) EXPECT_EQ(via, "");
  }
  EXPECT_EQ(proxy_.requests(), std::vector<std::string>{});
}

TEST_F(ProxyAndTrust, HttpsGoesThroughTheProxyAsATunnel) {
  TestAuthority ca;
  TlsFront front(ca, emu_.base_url());
  velmor_.env()["HTTPS_PROXY"] = proxy_.url();
  velmor_.env()["SSL_CERT_FILE"] = ca.ca_file().string();
  const std::string endpoint = front.url("0.0.0.0");

  auto r = whoami(endpoint);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["user_id"], emu_.user_id());
  // Tunnels only: nothing of the exchange inside them is visible to the proxy.
  auto logged = proxy_.requests();
  EXPECT_FALSE(logged.empty());
  for (const auto& line : logged) EXPECT_EQ(line, "CONNECT 0.0.0.0:" + std::to_string(front.port()) + " HTTP/1.1");
  // The proxy passes encrypted bytes along and cannot add a header to them, so Via stays empty
  // although the call went through it.
  for (const auto& via : via_of_balance_calls()) EXPECT_EQ(via, "");
}

class PrivateAuthority : public velmor::testing::ServiceTest {
 protected:
  PrivateAuthority() : front_(ca_, emu_.base_url()) { velmor_.env()["VELMOR_TOKEN"] = emu_.token(); }

  // Members are built in the order of declaration: front_ is made from ca_, so ca_ has to stay
  // above it.
  TestAuthority ca_;
  TlsFront front_;
};

TEST_F(PrivateAuthority, RefusedUntilTheAuthorityIsTrusted) {
  // In this process, so the retries of the refused attempts do not wait.
  auto refused = velmor_.run_here({"whoami", "--endpoint", front_.url("localhost")});
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_TRUE(has(refused.err,
                  "error: Get \"" + front_.url("localhost") + "/api/v1/points/balance\": SSL certificate problem: "))
      << refused.err;
  // A TLS failure is retried like any network failure.
  EXPECT_TRUE(has(refused.err, "), retrying in ")) << refused.err;
  // Two waits stand for three attempts, one wait between each attempt and the next.
  EXPECT_EQ(velmor_.waits.size(), 2u);
  // The handshake fails before any HTTP is sent, so the emulator sees none of the three attempts.
  EXPECT_TRUE(requests_for("Balance").empty());

  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
  };
  const std::string file = ca_.ca_file().string();
  const std::string dir = ca_.hashed_dir().string();
  // The colons at both ends of "among folders" make empty list entries, which must not spoil the
  // folder between them. A blank variable counts as not set, so the other one alone has to supply
  // the authority.
  const std::vector<Case> cases = {
      {"bundle", {{"SSL_CERT_FILE", file}}},
      {"hashed folder", {{"SSL_CERT_DIR", dir}}},
      {"among folders", {{"SSL_CERT_DIR", ":" + fs::temp_directory_path().string() + ":" + dir + ":"}}},
      {"blank bundle, folder", {{"SSL_CERT_FILE", "  "}, {"SSL_CERT_DIR", dir}}},
      {"bundle, blank folder", {{"SSL_CERT_FILE", file}, {"SSL_CERT_DIR", ""}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    velmor::testing::VelmorRunner v;
    v.env() = velmor_.env();
    for (const auto& [name, value] : k.env) v.env()[name] = value;
    auto r = v.run({"--json", "whoami", "--endpoint", front_.url("localhost")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["user_id"], emu_.user_id());
  }
}

TEST_F(PrivateAuthority, StorageDownloadsTrustTheSameAuthority) {
  velmor_.env()["SSL_CERT_DIR"] = ca_.hashed_dir().string();
  emu_.script_next_tasks(1, "succeeded");
  const std::string out_dir = (velmor_.workdir() / "out").string();
  auto r = velmor_.run_here({"--json", "--endpoint", front_.url("localhost"), "gen", "--type", "image", "-p",
                             "a lighthouse", "--wait", "--output", out_dir});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json d = json::parse(r.out);
  ASSERT_EQ(d["outputs"].size(), 1u) << r.out;
  // rfind with position 0 can match at the start only, so this is a prefix test: the result's URL
  // leads back to the TLS front, and the download needs the authority too.
  EXPECT_EQ(d["outputs"][0]["url"].get<std::string>().rfind(front_.url("localhost") + "/storage/", 0), 0u) << r.out;
  EXPECT_GT(fs::file_size(d["outputs"][0]["local_path"].get<std::string>()), 0u);
  EXPECT_EQ(requests_for("StorageGet").size(), 1u);
}

TEST_F(PrivateAuthority, AnUnusableSettingFailsBeforeAnyRequest) {
  const std::string missing = (velmor_.workdir() / "missing.pem").string();
  auto r = [&](const std::string& variable, const std::string& value) {
    velmor::testing::VelmorRunner v;
    v.env() = velmor_.env();
    v.env()[variable] = value;
    return v.run({"--json", "whoami", "--endpoint", front_.url("localhost")});
  };
  auto file = r("SSL_CERT_FILE", missing);
  EXPECT_EQ(file.exit_code, 2) << file.err;
  auto doc = json::parse(file.out);
  EXPECT_EQ(doc["error"]["cli_code"], "invalid_argument");
  EXPECT_EQ(doc["error"]["message"],
            "SSL_CERT_FILE names \"" + missing + "\", which cannot be used: no such file or directory");
  EXPECT_TRUE(has(doc["error"]["next_step"], "SSL_CERT_FILE")) << doc.dump();

  // One unusable entry is enough to refuse the list, even beside a good folder, and the message
  // names that entry alone.
  auto dir = r("SSL_CERT_DIR", ca_.hashed_dir().string() + ":" + missing);
  EXPECT_EQ(dir.exit_code, 2) << dir.err;
  EXPECT_EQ(json::parse(dir.out)["error"]["message"],
            "SSL_CERT_DIR names \"" + missing + "\", which cannot be used: no such file or directory");
  EXPECT_TRUE(emu_.requests().empty());
}

}  // namespace
