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

// The first value of each name in a query string ("a=1&b=x+y"), decoded:
// "+" is a space and %XX a byte. A name without "=" has an empty value.
std::map<std::string, std::string> query_first_values(std::string_view query);

}  // namespace velmor::util
