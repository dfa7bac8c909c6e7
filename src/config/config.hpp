#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "util/context.hpp"
#include "util/env.hpp"
#include "util/record.hpp"

namespace velmor::config {

// The settings file "config" in the home folder. Empty strings and maps are
// left out of the file.
struct Config {
  int version = 0;                                   // always 1 once loaded or saved
  std::string endpoint;                              // default endpoint, normalised
  std::map<std::string, std::string> default_model;  // generation type -> model id
  std::string output_dir;
  std::map<std::string, std::string> auth_method;    // endpoint -> "google", "email" or "key"
  std::string google_client_id;
  std::string google_client_secret;
  std::map<std::string, std::string> default_team;   // endpoint -> team id

  static constexpr auto fields() {
    using R = Config;
    using util::field;
    return util::record("Config", field("version", &R::version),
                        field("endpoint", &R::endpoint).omit_when_empty(),
                        field("default_model", &R::default_model).omit_when_empty(),
                        field("output_dir", &R::output_dir).omit_when_empty(),
                        field("auth_method", &R::auth_method).omit_when_empty(),
                        field("google_client_id", &R::google_client_id).omit_when_empty(),
                        field("google_client_secret", &R::google_client_secret).omit_when_empty(),
                        field("default_team", &R::default_team).omit_when_empty());
  }

  // The entry for the endpoint, trimmed; empty when there is none.
  std::string auth_method_for(std::string_view endpoint_url) const;
  void set_auth_method(std::string_view endpoint_url, std::string_view method);
  std::string default_team_for(std::string_view endpoint_url) const;
  // A blank team removes the endpoint's entry (and the map once it is empty).
  void set_default_team(std::string_view endpoint_url, std::string_view team);
  // The user's model for a generation type, trimmed; empty when none.
  std::string default_model_for(std::string_view type) const;
};

// Reads the settings file of the home folder that `env` names. A missing
// file gives a record with version 1 and nothing else; a file that cannot be
// read or parsed throws util::Error naming the file and the reason, and
// nothing is rewritten.
Config load(const util::Env& env);

// Changes the settings: reads the file afresh, applies `change` and writes
// the record back (always as version 1), holding the file's lock throughout
// so that a run changing the settings at the same moment loses nothing.
// Returns the record as written. Throws util::Error, writing nothing, when
// the file cannot be read or parsed. The wait for the lock ends with `ctx`.
Config update(const util::Env& env, const util::Context& ctx, const std::function<void(Config&)>& change);

// The model used for a generation type when neither the command nor the
// settings name one; empty for an unknown type.
std::string builtin_default_model(std::string_view type);

}  // namespace velmor::config
