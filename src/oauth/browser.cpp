#include "oauth/browser.hpp"

namespace velmor::oauth {

std::vector<std::string> browser_command(const std::string& url) {
#ifdef __APPLE__
  return {"open", url};
#else
  return {"xdg-open", url};
#endif
}

bool open_browser(util::Spawner& spawner, const std::string& url) { return spawner.start(browser_command(url)); }

}  // namespace velmor::oauth
