/*
 * Names the platform's command for opening a URL, starts it through a Spawner, and escapes text
 * for cmd.
 */
#include "oauth/browser.hpp"

#include "util/error.hpp"

namespace velmor::oauth {

std::vector<std::string> browser_command(const std::string& url) {
#ifdef __APPLE__
  return {"open", url};
#else
  return {"xdg-open", url};
#endif
}

void open_browser(util::Spawner& spawner, const std::string& url) {
  try {
    spawner.start(browser_command(url));
  } catch (const util::Error& e) {
    throw util::Error("launch browser: " + e.message(), e.clone());
  }
}

std::string escape_for_cmd(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '^':
      case '&':
      case '|':
      case '<':
      case '>':
      case '(':
      case ')':
        // The caret goes in ahead of the character added below, so "a&b" becomes "a^&b"; other
        // characters pass unchanged.
        out += '^';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

}  // namespace velmor::oauth
