/*
 * Plants a secret in a run, makes the emulated service quote it in an error message, and checks
 * that velmor prints the message without it. A Kind puts one secret in place and returns it; a
 * Source injects the fault, gives the command that meets it and picks the text where the message
 * shows. The test pairs each of the seven kinds with each of the four sources, 28 runs in all, and
 * resets the shared environment, faults and stored files before each pair.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/harness.hpp"

using velmor::testing::EmulatorFault;

namespace {

// Ways a service message may quote a secret that no credential pattern
// recognises.
std::string quoting(const std::string& s) {
  // The secret appears five times; %5F and %3D are the URL-encoded "_" and "=", and the last copy
  // stands bare, with no label to recognise it by.
  return "invalid token " + s + "; access%5Ftoken%3D" + s + "; Bearer:" + s + "; got \"" + s + "\"; " + s;
}

class Redaction : public velmor::testing::ServiceTest {
 protected:
  struct Kind {
    std::string name;
    // Sets up the run's sign-in and returns the secret it holds.
    std::function<std::string()> arrange;
  };

  struct Source {
    std::string name;
    std::vector<std::string> args;
    std::function<void(const std::string& message)> inject;
    // The text where the service's message shows.
    std::function<std::string(const velmor::testing::ProcessResult&)> shown;
  };

  void reset() {
    emu_.clear_faults();
    velmor_.env().erase("VELMOR_TOKEN");
    velmor_.env().erase("VELMOR_KEY");
    velmor_.env().erase("VELMOR_GOOGLE_CLIENT_SECRET");
    std::filesystem::remove_all(velmor_.home() / ".velmor");
  }
};

// Every secret a run holds is replaced wherever a printed text quotes it:
// an error in both forms, a retry notice and a warning.
TEST_F(Redaction, EverySecretOfTheRunIsRedactedInEveryPrintedText) {
  const std::vector<Kind> kinds = {
      {"VELMOR_TOKEN", [&] { return velmor_.env()["VELMOR_TOKEN"] = emu_.token(); }},
      {"VELMOR_KEY", [&] { return velmor_.env()["VELMOR_KEY"] = emu_.cli_key(); }},
      {"stored access token", [&] { return store_signed_in_credential()["token"].get<std::string>(); }},
      {"stored refresh token", [&] { return store_signed_in_credential()["refresh_token"].get<std::string>(); }},
      {"stored CLI key",
       [&] {
         store_signed_in_credential([&](nlohmann::json& c) { c["cli_key"] = emu_.cli_key(); });
         return emu_.cli_key();
       }},
      {"VELMOR_GOOGLE_CLIENT_SECRET",
       [&] {
         // The client secret does not sign the run in, so a token is set beside it.
         velmor_.env()["VELMOR_TOKEN"] = emu_.token();
         return velmor_.env()["VELMOR_GOOGLE_CLIENT_SECRET"] = "GOCSPX-env-secret-0042";
       }},
      {"configured Google client secret",
       [&] {
         velmor_.env()["VELMOR_TOKEN"] = emu_.token();
         const std::string secret = "GOCSPX-stored-secret-0042";
         auto r = velmor_.run_here({"config", "set-google-client", "id-1.apps.example", "--secret-stdin"}, secret);
         EXPECT_EQ(r.exit_code, 0) << r.err;
         return secret;
       }},
  };
  const auto err_text = [](const velmor::testing::ProcessResult& r) { return r.err; };
  const std::vector<Source> sources = {
      {"human error", {"whoami"},
       [&](const std::string& m) { emu_.inject_fault("Balance", EmulatorFault::envelope(40301, m)); }, err_text},
      {"JSON error", {"whoami", "--json"},
       [&](const std::string& m) { emu_.inject_fault("Balance", EmulatorFault::envelope(40301, m)); },
       [](const velmor::testing::ProcessResult& r) {
         auto doc = nlohmann::json::parse(r.out);
         return doc["error"]["message"].get<std::string>();
       }},
      {"retry notice", {"whoami"},
       [&](const std::string& m) { emu_.inject_fault("Balance", EmulatorFault::envelope(50001, m)); }, err_text},
      {"warning", {"models", "--refresh-models"},
       [&](const std::string& m) {
         auto filled = velmor_.run_here({"models"});  // a cached copy to fall back on
         EXPECT_EQ(filled.exit_code, 0) << filled.err;
         emu_.inject_fault("EndpointModels", EmulatorFault::envelope(40301, m));
       },
       err_text},
  };

  for (const auto& kind : kinds) {
    for (const auto& source : sources) {
      SCOPED_TRACE(kind.name + " in a " + source.name);
      reset();
      const std::string secret = kind.arrange();
      // A very short secret could turn up in the output by chance and upset the search below.
      ASSERT_GE(secret.size(), 8u);
      source.inject(quoting(secret));
      auto r = velmor_.run_here(source.args);
      EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << r.out << r.err;
      const std::string shown = source.shown(r);
      // This shows that the message was printed at all, since a silent run would pass the search
      // above. The comparison stops before the quoted copy; that one and the bare one are covered
      // by the search.
      EXPECT_NE(shown.find("invalid token [REDACTED]; access%5Ftoken%3D[REDACTED]; Bearer:[REDACTED]; got "),
                std::string::npos)
          << shown;
    }
  }
}

}  // namespace
