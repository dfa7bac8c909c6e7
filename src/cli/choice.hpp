#pragma once

#include <string>

namespace velmor::cli {

class App;

struct BillingTeam {
  std::string team_id;  // empty: the personal account
  std::string source;
};

// The team a generation bills: --team, else the endpoint's default team from
// the settings, else the personal account.
BillingTeam resolve_billing_team(App& app, const std::string& team_flag, const std::string& endpoint);

}  // namespace velmor::cli
