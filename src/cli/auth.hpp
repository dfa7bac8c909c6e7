/*
 * Declares the options and the register and run functions of login, logout and whoami; App is only
 * used by reference, so a forward declaration is enough.
 */
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace velmor::cli {

class App;

struct LoginOptions {
  std::string email;
  std::string method;
};

struct LogoutOptions {
  bool all = false;
};

void add_login(CLI::App& parent, App& app);
void run_login(App& app, const LoginOptions& opts);
void add_logout(CLI::App& parent, App& app);
void run_logout(App& app, const LogoutOptions& opts);
void add_whoami(CLI::App& parent, App& app);
void run_whoami(App& app);

}  // namespace velmor::cli
