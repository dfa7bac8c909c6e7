/*
 * Decides the exit code of each error code and turns exceptions of any kind into a CLIError. The
 * conversions search the whole cause chain, so a CLIError wrapped in other errors still sets the
 * code, the message and the exit code. The builders differ just in the code they fill in.
 */
#include "errors/errors.hpp"

#include <array>
#include <utility>

namespace velmor::errors {

namespace {

// The one place exit codes are decided; the README's table says the same.
constexpr std::array<std::pair<std::string_view, int>, 14> kExitCodes = {{
    {code::kInternal, 1},
    {code::kInvalidArgument, 2},
    {code::kNotFound, 2},
    {code::kForbidden, 2},
    {code::kConflict, 2},
    {code::kNotImplemented, 2},
    {code::kUnauthenticated, 3},
    {code::kPointsInsufficient, 4},
    {code::kGenerationFailed, 5},
    {code::kContentViolation, 5},
    {code::kTimeout, 6},
    {code::kDispatchUnknown, 9},
    {code::kNetwork, 10},
    {code::kServiceUnavailable, 10},
}};

}  // namespace

// CLIError's constructor calls this, so the exit code is fixed when the error is built. The
// comparison is by text, not by pointer.
int exit_code_for(std::string_view c) {
  for (const auto& [name, exit] : kExitCodes) {
    if (name == c) return exit;
  }
  return 1;
}

CLIError make_error(const std::string& c, std::string message, std::string next_step,
                    std::shared_ptr<const util::Error> cause) {
  return CLIError(c, std::move(message), std::move(next_step), std::move(cause));
}

CLIError invalid_argument(std::string message, std::string next_step, std::shared_ptr<const util::Error> cause) {
  return CLIError(code::kInvalidArgument, std::move(message), std::move(next_step), std::move(cause));
}

CLIError not_found(std::string message, std::string next_step, std::shared_ptr<const util::Error> cause) {
  return CLIError(code::kNotFound, std::move(message), std::move(next_step), std::move(cause));
}

CLIError unauthenticated(std::string message, std::string next_step, std::shared_ptr<const util::Error> cause) {
  return CLIError(code::kUnauthenticated, std::move(message), std::move(next_step), std::move(cause));
}

CLIError network_error(std::string message, std::string next_step, std::shared_ptr<const util::Error> cause) {
  return CLIError(code::kNetwork, std::move(message), std::move(next_step), std::move(cause));
}

CLIError internal_error(std::string message, std::string next_step, std::shared_ptr<const util::Error> cause) {
  return CLIError(code::kInternal, std::move(message), std::move(next_step), std::move(cause));
}

CLIError as_cli_error(const std::exception& e) {
  // Returns a copy, so the caller can add to it without touching the original. Messages of errors
  // wrapped around it are left out.
  if (auto* found = util::find_in_chain<CLIError>(e)) return *found;
  return CLIError(code::kInternal, e.what(), {}, util::capture(e));
}

// `e` must not be null: rethrowing a null pointer is undefined, and unlike exit_code_of there is
// no test for it here.
CLIError as_cli_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return as_cli_error(ex);
  } catch (...) {
    // A thrown value outside std::exception has no message to pass on.
    return CLIError(code::kInternal, "unknown error");
  }
}

int exit_code_of(const std::exception_ptr& e) {
  if (!e) return 0;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    auto* found = util::find_in_chain<CLIError>(ex);
    // Agrees with as_cli_error, whose "internal_error" also maps to 1.
    return found ? found->exit_code() : 1;
  } catch (...) {
    return 1;
  }
}

}  // namespace velmor::errors
