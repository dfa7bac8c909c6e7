/*
 * Tries three sources for the Google OAuth client in turn; ids are trimmed first, so a blank one
 * counts as absent.
 */
#include "oauth/client.hpp"

#include "util/build_info.hpp"
#include "util/strings.hpp"

namespace velmor::oauth {

ClientChoice client_credentials(const util::Env& env, const std::string& configured_id,
                                const std::string& configured_secret) {
  if (auto id = util::trim(env("VELMOR_GOOGLE_CLIENT_ID")); !id.empty()) {
    // A blank secret stays empty here; it doesn't send the search on to the next source.
    return {id, util::trim(env("VELMOR_GOOGLE_CLIENT_SECRET")), "the environment"};
  }
  if (auto id = util::trim(configured_id); !id.empty()) {
    return {id, util::trim(configured_secret), "~/.velmor/config"};
  }
  if (auto id = util::trim(build::kGoogleClientID); !id.empty()) {
    return {id, util::trim(build::kGoogleClientSecret), "this build"};
  }
  return {};
}

}  // namespace velmor::oauth
