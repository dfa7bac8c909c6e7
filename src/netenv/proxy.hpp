#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/notify.hpp"

namespace velmor::netenv {

// How the proxy of this run was chosen: "opt-out", "env", "system", "pac",
// "none" or "unsupported" (empty before apply()).
struct Selection {
  std::string mode;
  std::string display;                         // the proxy, credentials hidden
  std::map<std::string, std::string> variables;  // to export (mode "system")
};

// The proxy settings of a macOS machine, as its configuration tool prints them.
struct SystemProxy {
  std::string http;   // "host" or "host:port"; empty when disabled
  std::string https;
  std::string socks;
  bool auto_config_only = false;
  std::vector<std::string> exceptions;
};

// Selects the proxy mode once per process and exports the variables it
// derives; later calls do nothing.
void apply(const util::Notify& notify);

// The hint for a network failure that fits the recorded mode.
std::string hint();

// The recorded mode (empty before apply()).
std::string mode();

// Pure pieces, exposed for tests and for every platform.
Selection select(bool is_macos, const std::map<std::string, std::string>& env,
                 const std::optional<SystemProxy>& system);
std::string display_form(std::string_view proxy_url);
SystemProxy parse_scutil(std::string_view output);
std::map<std::string, std::string> derive_variables(const SystemProxy& sp);
std::string no_proxy_from_exceptions(const std::vector<std::string>& exceptions);
std::string hint_for(const std::string& mode, const std::string& display);
// The standard output of a program (absolute path first) that exits 0
// within the limit; nothing otherwise (the program is killed at the limit).
std::optional<std::string> command_output(const std::vector<std::string>& command, std::chrono::milliseconds limit);

}  // namespace velmor::netenv
