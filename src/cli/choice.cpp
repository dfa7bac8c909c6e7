/*
 * Resolves the paying team and where it came from; both candidates are trimmed first, so one made
 * only of spaces falls through to the next.
 */
#include "cli/choice.hpp"

#include "cli/app.hpp"
#include "util/strings.hpp"

namespace velmor::cli {

BillingTeam resolve_billing_team(App& app, const std::string& team_flag, const std::string& endpoint) {
  if (auto team = util::trim(team_flag); !team.empty()) return {team, "--team"};
  if (auto team = util::trim(app.config().default_team_for(endpoint)); !team.empty()) {
    return {team, "default_team in ~/.velmor/config"};
  }
  return {"", "personal account"};
}

}  // namespace velmor::cli
