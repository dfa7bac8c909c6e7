#pragma once

#include <string>

#include "util/env.hpp"

namespace velmor::oauth {

// The Google OAuth client of this installation and where it came from:
// "the environment", "~/.velmor/config", "this build" or empty when none.
struct ClientChoice {
  std::string id;
  std::string secret;
  std::string source;
};

// First match wins: VELMOR_GOOGLE_CLIENT_ID (with its secret), then the
// configured client, then the one built in. A secret only ever comes from
// the same place as its id.
ClientChoice client_credentials(const util::Env& env, const std::string& configured_id,
                                const std::string& configured_secret);

}  // namespace velmor::oauth
