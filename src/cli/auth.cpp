#include "cli/auth.hpp"

#include "cli/app.hpp"
#include "cli/choice.hpp"
#include "output/error.hpp"

namespace velmor::cli {

void add_whoami(CLI::App& parent, App& app) {
  Command& cmd = app.commands().add(parent, "whoami", "Show the signed-in account, endpoint and available credits", "",
                                    ArgsRule::none());
  cmd.run = [&app](const std::vector<std::string>&) { run_whoami(app); };
}

void run_whoami(App& app) {
  const std::string endpoint = app.endpoint();
  api::Client& client = app.client();
  auth::Session& session = app.session();
  if (!session.credential() && !session.using_env_token() && !session.using_env_key()) {
    throw output::CLIError(output::code::kUnauthenticated, 3, "not logged in to " + endpoint,
                           "run `velmor login --endpoint " + endpoint + "`");
  }
  const api::PointsBalance balance = client.balance(app.ctx());
  // The call may have renewed the session: show the credential as it is now.
  const std::optional<auth::Credential> cred = session.credential();
  const BillingTeam billing = resolve_billing_team(app, "", endpoint);
  const std::string auth_source =
      session.using_env_token() ? "VELMOR_TOKEN" : session.using_env_key() ? "VELMOR_KEY" : "credentials";
  const std::string billing_line =
      billing.team_id.empty() ? "next gen bills: the personal account (" + balance.user_id + ")"
                              : "next gen bills: team " + billing.team_id + " (from " + billing.source + ")";

  output::Document doc;
  util::Json& m = doc.members;
  m["endpoint"] = endpoint;
  m["available_points"] = balance.available_points;
  m["total_points"] = balance.total_points;
  m["frozen_points"] = balance.frozen_points;
  m["plan"] = balance.plan;
  m["billing_account_type"] = billing.team_id.empty() ? "user" : "team";
  if (!billing.team_id.empty()) m["billing_team_id"] = billing.team_id;
  m["billing_source"] = billing.source;
  m["auth_source"] = auth_source;
  m["user_id"] = cred ? cred->user_id : balance.user_id;
  if (cred) {
    m["email"] = cred->email;
    m["username"] = cred->username;
    m["user_type"] = cred->user_type;
    m["expires_at"] = cred->expires_at;
    m["current_team_id"] = cred->current_team_id;
    m["teams"] = nullptr;
    for (const auto& t : cred->teams) m["teams"].push_back({{"team_id", t.team_id}, {"team_name", t.team_name}});
  }

  auto& lines = doc.lines;
  if (cred) {
    lines.push_back("account: " + cred->email + " (" + cred->user_id + ")");
  } else {
    lines.push_back("account: " + balance.user_id + " (via " + auth_source + ")");
  }
  lines.push_back("endpoint: " + endpoint);
  lines.push_back(util::format("available points: %lld (plan %s)", static_cast<long long>(balance.available_points),
                               balance.plan));
  if (cred) {
    if (cred->teams.empty()) lines.push_back("teams: none");
    for (const auto& t : cred->teams) {
      lines.push_back("team: " + t.team_id + " " + t.team_name +
                      (t.team_id == cred->current_team_id ? " (current)" : ""));
    }
    lines.push_back("session valid until: " + cred->expires_at);
  }
  lines.push_back(billing_line);
  if (!billing.team_id.empty()) {
    lines.push_back("note: the points above are the personal wallet; the team's balance is only checked server-side");
  }
  app.out().emit_document(std::move(doc));
}

}  // namespace velmor::cli
