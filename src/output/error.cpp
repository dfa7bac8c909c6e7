#include "output/error.hpp"

#include <map>

namespace velmor::output {

int exit_code_for(const std::string& c) {
  static const std::map<std::string, int> table = {
      {code::kInternal, 1},          {code::kInvalidArgument, 2},    {code::kNotFound, 2},
      {code::kForbidden, 2},         {code::kConflict, 2},           {code::kNotImplemented, 2},
      {code::kUnauthenticated, 3},   {code::kPointsInsufficient, 4}, {code::kGenerationFailed, 5},
      {code::kContentViolation, 5},  {code::kTimeout, 6},            {code::kDispatchUnknown, 9},
      {code::kNetwork, 10},          {code::kServiceUnavailable, 10},
  };
  auto it = table.find(c);
  return it == table.end() ? 1 : it->second;
}

CLIError make_error(const std::string& c, std::string message, std::string next_step) {
  return CLIError(c, exit_code_for(c), std::move(message), std::move(next_step));
}

CLIError invalid_argument(std::string message, std::string next_step) {
  return CLIError(code::kInvalidArgument, exit_code_for(code::kInvalidArgument), std::move(message),
                  std::move(next_step));
}

CLIError as_cli_error(const std::exception& e) {
  if (auto* found = util::find_in_chain<CLIError>(e)) return *found;
  return CLIError(code::kInternal, 1, e.what(), {}, util::capture(e));
}

CLIError as_cli_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return as_cli_error(ex);
  } catch (...) {
    return CLIError(code::kInternal, 1, "unknown error");
  }
}

int exit_code_of(const std::exception_ptr& e) {
  if (!e) return 0;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    auto* found = util::find_in_chain<CLIError>(ex);
    if (!found) return 1;
    return found->exit_code() == 0 ? 1 : found->exit_code();
  } catch (...) {
    return 1;
  }
}

}  // namespace velmor::output
