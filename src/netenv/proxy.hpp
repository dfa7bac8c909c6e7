#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/env.hpp"
#include "util/process.hpp"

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

// The proxy choice of one run, made once from the run's environment (and,
// on macOS, the machine's configured proxy).
class Network {
 public:
  Network() = default;  // nothing chosen yet: mode ""
  static Network detect(const util::Env& env, util::Spawner& spawn);
  static Network detect(const util::Env& env, util::Spawner& spawn, bool is_macos);

  const Selection& selection() const { return selection_; }
  const std::string& mode() const { return selection_.mode; }
  // The proxy variables requests go by: the environment's, with those
  // derived from the machine's settings over them.
  const std::map<std::string, std::string>& variables() const { return variables_; }
  // The line announcing a proxy taken from the machine's settings; empty
  // otherwise.
  std::string notice() const;
  // The hint for a network failure that fits the chosen mode.
  std::string hint() const;

 private:
  Selection selection_;
  std::map<std::string, std::string> variables_;
};

// Pure pieces, exposed for tests and for every platform.
Selection select(bool is_macos, const std::map<std::string, std::string>& env,
                 const std::optional<SystemProxy>& system);
std::string display_form(std::string_view proxy_url);
SystemProxy parse_scutil(std::string_view output);
std::map<std::string, std::string> derive_variables(const SystemProxy& sp);
std::string no_proxy_from_exceptions(const std::vector<std::string>& exceptions);
std::string hint_for(const std::string& mode, const std::string& display);

}  // namespace velmor::netenv
