#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/emulator.hpp"
#include "support/velmor.hpp"

namespace velmor::testing {

// Whether `part` occurs in `text`.
inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether `done` comes true within half a minute of looking every 5 ms: for
// what another thread or process does at its own pace.
bool eventually(const std::function<bool()>& done);

// End-to-end fixture: a fresh emulator on a free loopback port and the real
// velmor binary pointed at it (VELMOR_ENDPOINT) with a temporary home and
// working folder and a clean environment.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest();

  ProcessResult run(const std::vector<std::string>& args, std::optional<std::string> stdin_data = std::nullopt) {
    return velmor_.run(args, std::move(stdin_data));
  }
  // The request log of one operation (see Emulator for the names).
  nlohmann::json requests_for(const std::string& operation) const { return emu_.requests_for(operation); }
  std::filesystem::path home_file(const std::string& name) const { return velmor_.home() / ".velmor" / name; }
  const std::string& endpoint() const { return emu_.base_url(); }
  // The task ledger's lines, parsed, in file order (none without a file).
  std::vector<nlohmann::json> ledger_lines() const;

  // Signs in to the emulator directly and stores the answer as this
  // endpoint's credential; `edit` may change the record before it is written.
  nlohmann::json store_signed_in_credential(const std::function<void(nlohmann::json&)>& edit = {});

  Emulator emu_;
  VelmorRunner velmor_;
};

}  // namespace velmor::testing
