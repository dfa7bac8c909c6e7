#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "api/records.hpp"
#include "config/config.hpp"

namespace velmor::oauth {
class IdTokenSource;
}

namespace velmor::cli {

class App;

// The three ways to sign in, and how one was chosen.
struct LoginMethod {
  std::string method;  // "google", "email" or "key"
  std::string source;  // "--method", "remembered for <endpoint>" or "inferred from <endpoint>"
};

// --method when given (any letter case), else the method remembered for the
// endpoint, else the one its site offers.
LoginMethod resolve_login_method(const std::string& flag, const config::Config& cfg, const std::string& endpoint);

api::LoginData login_with_google(App& app);
// The service's refusal of a Google identity, with advice on the likely
// cause; any other failure mapped as every service call's is.
std::exception_ptr google_auth_error(std::exception_ptr e);
// The answer and the key that was read.
std::pair<api::LoginData, std::string> login_with_key(App& app, const std::string& endpoint);
api::LoginData login_with_email(App& app, const std::string& endpoint, const std::string& email_flag);

// The Google flow as this installation configures it: its OAuth client,
// the system browser and the run's proxy and progress output.
std::unique_ptr<oauth::IdTokenSource> new_google_flow(App& app);
// Someone can answer: standard input or standard error is a console.
bool is_interactive(App& app);

}  // namespace velmor::cli
