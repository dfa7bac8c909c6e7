#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::util {

// One query or form component: letters, digits and "-_.~" stay, a space
// becomes "+", every other byte is written as %XX (upper-case hex).
std::string query_escape(std::string_view s);

// application/x-www-form-urlencoded text with the names in ascending byte
// order ("a=1&b=x+y"); a name with several values is repeated in value order.
std::string form_encode(const std::map<std::string, std::vector<std::string>>& values);
std::string form_encode(const std::map<std::string, std::string>& values);

}  // namespace velmor::util
