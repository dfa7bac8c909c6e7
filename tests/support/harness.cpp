/*
 * Gives end-to-end tests their polling, the link between the emulator and the velmor binary, and
 * access to files in the home folder. A test may first store a credential obtained over HTTP, then
 * run the binary, then read the ledger or the request log.
 */
#include "support/harness.hpp"

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace velmor::testing {

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look after the last sleep; 6000 sleeps of 5 ms come to 30 s, plus the time the calls
  // to `done` take.
  return done();
}

ServiceTest::ServiceTest() { velmor_.env()["VELMOR_ENDPOINT"] = emu_.base_url(); }

std::vector<nlohmann::json> ServiceTest::ledger_lines() const {
  std::vector<nlohmann::json> lines;
  std::ifstream in(home_file("tasks.jsonl"));
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

nlohmann::json ServiceTest::store_signed_in_credential(const std::function<void(nlohmann::json&)>& edit) {
  httplib::Client http(emu_.base_url());
  nlohmann::json body = {{"email", emu_.email()}, {"password", emu_.password()}, {"device_id", "velmor-cli-test"}};
  auto res = http.Post("/api/users/login", body.dump(), "application/json");
  if (!res || res->status != 200) throw std::runtime_error("emulator sign-in failed");
  auto data = nlohmann::json::parse(res->body).at("data");
  nlohmann::json cred = {
      {"record_version", 1},
      {"endpoint", emu_.base_url()},
      {"token", data.value("token", "")},
      {"refresh_token", data.value("refresh_token", "")},
      {"expires_at", data.value("expires_at", "")},
      {"refresh_token_expires_at", data.value("refresh_token_expires_at", "")},
      {"user_id", data.value("user_id", "")},
      {"username", data.value("username", "")},
      {"email", data.value("email", "")},
      {"device_id", data.value("device_id", "")},
      {"session_id", data.value("session_id", "")},
      {"user_type", data.value("user_type", "")},
      {"teams", data.value("teams", nlohmann::json::array())},
      {"updated_at", "2026-01-01T00:00:00Z"},
  };
  // A missing or null team is left out of the record instead of being stored as null.
  if (data.contains("current_team_id") && data["current_team_id"].is_string()) {
    cred["current_team_id"] = data["current_team_id"];
  }
  // Runs before the write, so its changes reach both the file and the returned record; the profile
  // key stays the emulator's URL.
  if (edit) edit(cred);
  nlohmann::json file = {{"version", 1}, {"profiles", {{emu_.base_url(), cred}}}};
  write_file(home_file("credentials"), file.dump(2) + "\n");
  // Keeps this sign-in out of the request log a test goes on to check.
  emu_.clear_requests();
  return cred;
}

}  // namespace velmor::testing
