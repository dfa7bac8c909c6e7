#pragma once

#include <string>

namespace velmor::transport {

// A message of the system or the HTTP library as it reads after a colon in
// one of ours: its first letter in lower case.
inline std::string lower_first(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace velmor::transport
