#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "output/result.hpp"
#include "util/error.hpp"
#include "util/strings.hpp"

namespace velmor::output {

// Error codes and their fixed exit codes.
namespace code {
inline constexpr const char* kInternal = "internal_error";            // 1
inline constexpr const char* kInvalidArgument = "invalid_argument";   // 2
inline constexpr const char* kNotFound = "not_found";                 // 2
inline constexpr const char* kForbidden = "forbidden";               // 2
inline constexpr const char* kConflict = "conflict";                 // 2
inline constexpr const char* kNotImplemented = "not_implemented";     // 2
inline constexpr const char* kUnauthenticated = "unauthenticated";    // 3
inline constexpr const char* kPointsInsufficient = "points_insufficient";  // 4
inline constexpr const char* kGenerationFailed = "generation_failed";      // 5
inline constexpr const char* kContentViolation = "content_violation";      // 5
inline constexpr const char* kTimeout = "timeout";                         // 6
inline constexpr const char* kDispatchUnknown = "dispatch_unknown";        // 9
inline constexpr const char* kNetwork = "network_error";                   // 10
inline constexpr const char* kServiceUnavailable = "service_unavailable";  // 10
}  // namespace code

// The exit code that belongs to a code; 1 for an unknown one.
int exit_code_for(const std::string& code);

// The error that reaches the user: what went wrong, what to do about it,
// and the exit code that tells scripts what happened.
class CLIError : public util::ErrorBase<CLIError> {
 public:
  CLIError(std::string code, int exit_code, std::string message, std::string next_step = {},
           std::shared_ptr<const util::Error> cause = nullptr)
      : ErrorBase(std::move(message), std::move(cause)),
        code_(std::move(code)),
        exit_code_(exit_code),
        next_step_(std::move(next_step)) {}

  const std::string& code() const { return code_; }
  int exit_code() const { return exit_code_; }
  int http_status() const { return http_status_; }
  int64_t server_code() const { return server_code_; }
  const std::string& next_step() const { return next_step_; }
  const std::string& task_id() const { return task_id_; }

  CLIError& with_http(int status, int64_t server_code) {
    http_status_ = status;
    server_code_ = server_code;
    return *this;
  }
  CLIError& with_task_id(std::string id) {
    task_id_ = std::move(id);
    return *this;
  }
  CLIError& with_next_step(std::string next) {
    next_step_ = std::move(next);
    return *this;
  }
  CLIError& with_cause(std::shared_ptr<const util::Error> cause) {
    cause_ = std::move(cause);
    return *this;
  }
  // The run's result document, reported together with this error as one
  // document: what a run achieved before it failed (outputs already saved,
  // tasks already charged) stays on record for whoever reads stdout.
  CLIError& with_result(Result r) {
    result_ = std::make_shared<const Result>(std::move(r));
    return *this;
  }
  const Result* result() const { return result_.get(); }

 private:
  std::string code_;
  int exit_code_ = 1;
  int http_status_ = 0;
  int64_t server_code_ = 0;
  std::string next_step_;
  std::string task_id_;
  std::shared_ptr<const Result> result_;
};

// A CLIError whose exit code is the one fixed for its code.
CLIError make_error(const std::string& code, std::string message, std::string next_step = {});

// The mistake most checks report: "invalid_argument", exit 2.
CLIError invalid_argument(std::string message, std::string next_step = {});

template <class... Args>
CLIError errorf(const std::string& code, int exit_code, std::string next_step, const char* fmt,
                const Args&... args) {
  return CLIError(code, exit_code, util::format(fmt, args...), std::move(next_step));
}

// The user-facing form of any failure: the first CLIError in the chain, or
// an "internal_error" carrying the failure's message.
CLIError as_cli_error(const std::exception& e);
CLIError as_cli_error(const std::exception_ptr& e);

// 0 for no error; the first CLIError's exit code (0 read as 1); else 1.
int exit_code_of(const std::exception_ptr& e);

}  // namespace velmor::output
