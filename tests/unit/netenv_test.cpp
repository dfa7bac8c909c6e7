#include <gtest/gtest.h>

#include "support/clock.hpp"
#include "netenv/proxy.hpp"

using namespace velmor::netenv;

TEST(ProxySelection, ModesOnEveryPlatform) {
  struct Case {
    bool macos;
    std::map<std::string, std::string> env;
    std::optional<SystemProxy> system;
    std::string mode;
    std::string display;
  };
  SystemProxy https_proxy;
  https_proxy.https = "corp:8443";
  SystemProxy pac_only;
  pac_only.auto_config_only = true;
  const std::vector<Case> cases = {
      {false, {}, std::nullopt, "unsupported", ""},
      {false, {{"HTTPS_PROXY", "http://user:pw@proxy:3128"}}, std::nullopt, "env", "http://redacted@proxy:3128"},
      {false, {{"http_proxy", " http://p:8080 "}}, std::nullopt, "env", "http://p:8080"},
      {false, {{"VELMOR_NO_SYSTEM_PROXY", "1"}, {"HTTPS_PROXY", "http://p:1"}}, std::nullopt, "opt-out", ""},
      {false, {{"VELMOR_NO_SYSTEM_PROXY", "off"}}, std::nullopt, "unsupported", ""},
      {true, {}, std::nullopt, "none", ""},
      {true, {}, https_proxy, "system", "http://corp:8443"},
      {true, {}, pac_only, "pac", ""},
      {true, {}, SystemProxy{}, "none", ""},
  };
  for (const auto& c : cases) {
    Selection s = select(c.macos, c.env, c.system);
    EXPECT_EQ(s.mode, c.mode);
    EXPECT_EQ(s.display, c.display);
  }
}

TEST(ProxySelection, DisplayFormNeverShowsAPassword) {
  EXPECT_EQ(display_form("http://user:secret@proxy:3128"), "http://redacted@proxy:3128");
  EXPECT_EQ(display_form("http://user@proxy:3128/path"), "http://redacted@proxy:3128/path");
  EXPECT_EQ(display_form("socks5://127.0.0.1"), "socks5://127.0.0.1");
  EXPECT_EQ(display_form("http://bad%zz@proxy"), "the configured proxy");
  // A password holding "/" does not end the user information early.
  EXPECT_EQ(display_form("http://alice:pa/ss@host:3128"), "the configured proxy");
  EXPECT_EQ(display_form("http://alice:pa#ss@host:3128"), "the configured proxy");
  EXPECT_EQ(display_form("//h://alice:s3cret@host:3128"), "the configured proxy");
  // Without a scheme ("alice" is not one), the user information is hidden too.
  EXPECT_EQ(display_form("alice:s3cret@host:3128"), "redacted@host:3128");
  EXPECT_EQ(display_form("alice:pa/ss@host:3128"), "redacted@host:3128");
  EXPECT_EQ(display_form("proxy.corp:3128"), "proxy.corp:3128");
}

TEST(SystemProxyReader, ParsesTheConfigurationToolOutput) {
  const char* out = R"(<dictionary> {
  ExceptionsList : <array> {
    0 : *.local
    1 : 169.254/16
    2 : *
  }
  FTPPassive : 1
  HTTPEnable : 1
  HTTPPort : 8080
  HTTPProxy : proxy
  HTTPSEnable : 0
  HTTPSProxy : ignored
  ProxyAutoConfigEnable : 0
}
)";
  SystemProxy sp = parse_scutil(out);
  EXPECT_EQ(sp.http, "proxy:8080");
  EXPECT_EQ(sp.https, "");
  EXPECT_FALSE(sp.auto_config_only);
  EXPECT_EQ(sp.exceptions, (std::vector<std::string>{"*.local", "169.254/16", "*"}));
  auto vars = derive_variables(sp);
  EXPECT_EQ(vars, (std::map<std::string, std::string>{{"HTTP_PROXY", "http://proxy:8080"},
                                                      {"NO_PROXY", ".local,169.254/16"}}));
  Selection s = select(true, {}, sp);
  EXPECT_EQ(s.mode, "system");
  EXPECT_EQ(s.display, "http://proxy:8080");
}

TEST(SystemProxyReader, SocksAndAutoConfiguration) {
  SystemProxy socks = parse_scutil("SOCKSEnable : 1\nSOCKSProxy : 127.0.0.1\nSOCKSPort : 0\n");
  EXPECT_EQ(derive_variables(socks), (std::map<std::string, std::string>{{"HTTPS_PROXY", "socks5://127.0.0.1"},
                                                                          {"HTTP_PROXY", "socks5://127.0.0.1"}}));
  EXPECT_TRUE(parse_scutil("ProxyAutoConfigEnable : 1\n").auto_config_only);
  SystemProxy both = parse_scutil("ProxyAutoConfigEnable : 1\nHTTPSEnable : 1\nHTTPSProxy : h\nHTTPSPort : 443\n");
  EXPECT_FALSE(both.auto_config_only);
  EXPECT_EQ(select(true, {}, both).mode, "system");
  EXPECT_TRUE(derive_variables(SystemProxy{}).empty());
}

TEST(ProxyHint, FitsTheMode) {
  EXPECT_NE(hint_for("env", "http://p:1").find("the request went through http://p:1 from this shell's environment"),
            std::string::npos);
  EXPECT_NE(hint_for("opt-out", "").find("VELMOR_NO_SYSTEM_PROXY is set"), std::string::npos);
  EXPECT_NE(hint_for("pac", "").find("proxy auto-config script"), std::string::npos);
  EXPECT_EQ(hint_for("unsupported", ""), hint_for("", ""));
  EXPECT_NE(hint_for("none", "").find("no proxy is in use"), std::string::npos);
}

TEST(SystemProxyReader, ToolOutputOnlyFromAQuickCleanExit) {
  using std::chrono::milliseconds;
  auto spawner = velmor::util::system_spawner(velmor::util::real_monotonic_clock());
  EXPECT_EQ(spawner->output({"/bin/echo", "HTTPEnable : 1"}, milliseconds(5000)), "HTTPEnable : 1\n");
  EXPECT_EQ(spawner->output({"/bin/false"}, milliseconds(5000)), std::nullopt);
  EXPECT_EQ(spawner->output({"/nonexistent/tool"}, milliseconds(5000)), std::nullopt);
  // The limit runs on the spawner's clock: one that moves a second per read
  // ends a 50 ms limit at its first look, and the tool is killed.
  auto hurried = velmor::util::system_spawner(velmor::testing::ticking_clock(std::chrono::seconds(1)));
  EXPECT_EQ(hurried->output({"/bin/sleep", "30"}, milliseconds(50)), std::nullopt);
}

// Answers the configuration tool with fixed text and records what ran.
class FakeSpawner : public velmor::util::Spawner {
 public:
  explicit FakeSpawner(std::optional<std::string> answer) : answer_(std::move(answer)) {}
  std::optional<std::string> output(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
    ran.push_back(argv);
    return answer_;
  }
  void start(const std::vector<std::string>& argv) override { ran.push_back(argv); }
  std::vector<std::vector<std::string>> ran;

 private:
  std::optional<std::string> answer_;
};

TEST(Network, MachineProxyIsReadOnlyWhenTheEnvironmentNamesNoneAndIsAnnounced) {
  const std::string scutil = "<dictionary> {\n  HTTPSEnable : 1\n  HTTPSProxy : corp\n  HTTPSPort : 8443\n}\n";
  FakeSpawner machine(scutil);
  auto net = Network::detect(velmor::util::fixed_env({{"NO_PROXY", "internal"}}), machine, true);
  EXPECT_EQ(net.mode(), "system");
  EXPECT_EQ(machine.ran.size(), 1u);
  EXPECT_EQ(net.variables().at("HTTPS_PROXY"), "http://corp:8443");
  EXPECT_EQ(net.variables().at("NO_PROXY"), "internal");
  EXPECT_NE(net.notice().find("(http://corp:8443)"), std::string::npos);

  FakeSpawner unused(scutil);
  auto from_env = Network::detect(velmor::util::fixed_env({{"HTTPS_PROXY", "http://u:pw@p:1"}}), unused, true);
  EXPECT_EQ(from_env.mode(), "env");
  EXPECT_TRUE(unused.ran.empty());
  EXPECT_EQ(from_env.variables().at("HTTPS_PROXY"), "http://u:pw@p:1");
  EXPECT_EQ(from_env.notice(), "");
  EXPECT_EQ(from_env.hint(), hint_for("env", "http://redacted@p:1"));
}
