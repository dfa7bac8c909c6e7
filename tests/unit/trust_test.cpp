#include "support/clock.hpp"
#include "transport/trust.hpp"

#include <gtest/gtest.h>

#include "cli/app.hpp"
#include "errors/errors.hpp"
#include "support/velmor.hpp"

using namespace velmor;
using velmor::testing::TempDir;
using velmor::testing::write_file;

namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

const char* const kPem =
    "# a comment line\n"
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIU\n"
    "-----END CERTIFICATE-----\n";

struct Outcome {
  std::string ca_file;
  std::string ca_dirs;
  std::string error;  // the CLIError's message, empty when none
};

Outcome from(const Vars& vars) {
  try {
    auto t = transport::TrustStore::from_env(util::fixed_env(vars));
    return {t.ca_file, t.ca_dirs, ""};
  } catch (const errors::CLIError& e) {
    EXPECT_EQ(e.code(), errors::code::kInvalidArgument);
    EXPECT_EQ(e.exit_code(), 2);
    EXPECT_NE(e.next_step().find(vars.count("SSL_CERT_FILE") ? "SSL_CERT_FILE" : "SSL_CERT_DIR"), std::string::npos);
    return {"", "", e.message()};
  }
}

TEST(TrustStore, ReadsTheVariablesAndRefusesWhatCannotServe) {
  TempDir d;
  const std::string bundle = (d.path() / "ca.pem").string();
  const std::string trusted = (d.path() / "trusted.pem").string();
  const std::string text = (d.path() / "notes.txt").string();
  const std::string one = (d.path() / "one").string();
  const std::string two = (d.path() / "two").string();
  const std::string missing = (d.path() / "missing").string();
  write_file(bundle, kPem);
  write_file(trusted, "-----BEGIN TRUSTED CERTIFICATE-----\r\nAA==\r\n-----END TRUSTED CERTIFICATE-----\r\n");
  write_file(text, "no certificate here\n-----BEGIN PRIVATE KEY-----\n");
  write_file(d.path() / "one" / "x.pem", kPem);
  std::filesystem::create_directories(two);
  auto cannot = [](const char* var, const std::string& path, const std::string& why) {
    return std::string(var) + " names \"" + path + "\", which cannot be used: " + why;
  };

  struct Case {
    std::string name;
    Vars vars;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"unset", {}, {}},
      {"blank", {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", " \t"}}, {}},
      {"bundle", {{"SSL_CERT_FILE", bundle}}, {bundle, "", ""}},
      {"trusted form", {{"SSL_CERT_FILE", trusted}}, {trusted, "", ""}},
      {"folders, empty entries dropped", {{"SSL_CERT_DIR", ":" + one + "::" + two + ":"}}, {"", one + ":" + two, ""}},
      {"both", {{"SSL_CERT_FILE", bundle}, {"SSL_CERT_DIR", one}}, {bundle, one, ""}},
      {"missing bundle",
       {{"SSL_CERT_FILE", missing}},
       {"", "", cannot("SSL_CERT_FILE", missing, "no such file or directory")}},
      {"bundle is a folder",
       {{"SSL_CERT_FILE", one}},
       {"", "", cannot("SSL_CERT_FILE", one, "it is a folder (SSL_CERT_DIR takes folders)")}},
      {"no certificate",
       {{"SSL_CERT_FILE", text}},
       {"", "", cannot("SSL_CERT_FILE", text, "it holds no PEM certificate")}},
      {"missing folder",
       {{"SSL_CERT_DIR", one + ":" + missing}},
       {"", "", cannot("SSL_CERT_DIR", missing, "no such file or directory")}},
      {"folder is a file", {{"SSL_CERT_DIR", bundle}}, {"", "", cannot("SSL_CERT_DIR", bundle, "it is not a folder")}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Outcome got = from(k.vars);
    EXPECT_EQ(got.error, k.want.error);
    EXPECT_EQ(got.ca_file, k.want.ca_file);
    EXPECT_EQ(got.ca_dirs, k.want.ca_dirs);
  }
}

// Every HTTP client of a run, the storage transfers' included, is made with
// the run's authorities, read from the run's environment once.
TEST(TrustStore, EveryClientOfARunGetsTheRunsAuthorities) {
  TempDir d;
  const std::string bundle = (d.path() / "ca.pem").string();
  write_file(bundle, kPem);
  std::vector<transport::TrustStore> seen;
  cli::Deps deps =
      velmor::testing::counted_deps(velmor::testing::CountedClock(), {{"VELMOR_HOME", d.str()}, {"SSL_CERT_FILE", bundle}});
  deps.http = [&seen](util::Duration timeout, const transport::ProxyEnvironment&, const transport::TrustStore& trust) {
    seen.push_back(trust);
    return std::make_shared<transport::HttpClient>(timeout);
  };
  output::StringWriter out, err;
  cli::App app(util::Context(), out, err, std::move(deps));
  app.make_output();
  app.http_client();
  app.downloader();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& t : seen) {
    EXPECT_EQ(t.ca_file, bundle);
    EXPECT_EQ(t.ca_dirs, "");
  }
  // Removing the file now changes nothing for this run.
  std::filesystem::remove(bundle);
  EXPECT_NO_THROW(app.http_client());
}

}  // namespace
