#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace velmor::errors {

// The codes a user-facing error can carry. Each has one exit code, fixed by
// the table in errors.cpp: scripts branch on it.
namespace code {
inline constexpr const char* kInternal = "internal_error";
inline constexpr const char* kInvalidArgument = "invalid_argument";
inline constexpr const char* kNotFound = "not_found";
inline constexpr const char* kForbidden = "forbidden";
inline constexpr const char* kConflict = "conflict";
inline constexpr const char* kNotImplemented = "not_implemented";
inline constexpr const char* kUnauthenticated = "unauthenticated";
inline constexpr const char* kPointsInsufficient = "points_insufficient";
inline constexpr const char* kGenerationFailed = "generation_failed";
inline constexpr const char* kContentViolation = "content_violation";
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kDispatchUnknown = "dispatch_unknown";
inline constexpr const char* kNetwork = "network_error";
inline constexpr const char* kServiceUnavailable = "service_unavailable";
}  // namespace code

// What an error is about beyond its code, where the next step depends on
// it. The surface that shows the error (the command line, an agent's tool
// call) words that step from its facts (see cli/advice); the layers that
// throw name the situation and give the facts, never the wording for both.
namespace situation {
inline constexpr const char* kSubmitUnknown = "submit_unknown";          // this request's outcome is unknown
inline constexpr const char* kDuplicateUnknown = "duplicate_unknown";    // an identical one's outcome is unknown
inline constexpr const char* kDuplicateInFlight = "duplicate_in_flight"; // an identical one is being submitted
inline constexpr const char* kIdInFlight = "id_in_flight";               // a submit under this id is in flight
inline constexpr const char* kIdConflict = "id_conflict";                // the id names another request
inline constexpr const char* kRecordedFailure = "recorded_failure";      // the id's tasks failed before
inline constexpr const char* kBalanceShort = "balance_short";            // the estimate exceeds the balance
inline constexpr const char* kShortAtSubmit = "short_at_submit";         // the service found the balance short
inline constexpr const char* kWaitTimeout = "wait_timeout";              // tasks still running at the deadline
inline constexpr const char* kSignIn = "sign_in";                        // a sign-in is needed
inline constexpr const char* kServiceBadRequest = "service_bad_request"; // the service refused the request's fields
inline constexpr const char* kModelRefused = "model_refused";            // the service refused the model here
inline constexpr const char* kModelMissing = "model_missing";            // the model does not exist here
inline constexpr const char* kServicePoints = "service_points";          // the service refused for points
inline constexpr const char* kContentRefused = "content_refused";        // the service refused the content
}  // namespace situation

// The exit code that belongs to a code; 1 for a code the table lacks.
int exit_code_for(std::string_view code);

// Something a layer above attaches to an error for its own reporting (the
// output layer keeps the run's result document here).
class Attachment {
 public:
  virtual ~Attachment() = default;
};

// The error that reaches the user: what went wrong, what to do about it,
// and (through its code) the exit code that tells scripts what happened.
class CLIError : public util::ErrorBase<CLIError> {
 public:
  CLIError(std::string code, std::string message, std::string next_step = {},
           std::shared_ptr<const util::Error> cause = nullptr)
      : ErrorBase(std::move(message), std::move(cause)),
        code_(std::move(code)),
        exit_code_(exit_code_for(code_)),
        next_step_(std::move(next_step)) {}

  const std::string& code() const { return code_; }
  int exit_code() const { return exit_code_; }
  int http_status() const { return http_status_; }
  int64_t server_code() const { return server_code_; }
  const std::string& next_step() const { return next_step_; }
  const std::string& task_id() const { return task_id_; }
  const std::string& situation() const { return situation_; }

  CLIError& with_situation(std::string situation) {
    situation_ = std::move(situation);
    return *this;
  }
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
  CLIError& with_attachment(std::shared_ptr<const Attachment> a) {
    attachment_ = std::move(a);
    return *this;
  }
  const Attachment* attachment() const { return attachment_.get(); }

  // Facts for programs, as keys of the error document: `members` beside the
  // error at its top level, `error_members` inside the error. A key added
  // again replaces its value.
  using Members = std::vector<std::pair<std::string, util::Value>>;
  CLIError& with_member(std::string key, util::Value value) {
    set_member(members_, std::move(key), std::move(value));
    return *this;
  }
  CLIError& with_error_member(std::string key, util::Value value) {
    set_member(error_members_, std::move(key), std::move(value));
    return *this;
  }
  const Members& members() const { return members_; }
  const Members& error_members() const { return error_members_; }

 private:
  static void set_member(Members& to, std::string key, util::Value value) {
    for (auto& [k, v] : to) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    to.emplace_back(std::move(key), std::move(value));
  }

  std::string code_;
  int exit_code_ = 1;
  int http_status_ = 0;
  int64_t server_code_ = 0;
  std::string next_step_;
  std::string task_id_;
  std::string situation_;
  std::shared_ptr<const Attachment> attachment_;
  Members members_;
  Members error_members_;
};

// The common shapes.
CLIError make_error(const std::string& code, std::string message, std::string next_step = {},
                    std::shared_ptr<const util::Error> cause = nullptr);
CLIError invalid_argument(std::string message, std::string next_step = {},
                          std::shared_ptr<const util::Error> cause = nullptr);
CLIError not_found(std::string message, std::string next_step = {}, std::shared_ptr<const util::Error> cause = nullptr);
CLIError unauthenticated(std::string message, std::string next_step = {},
                         std::shared_ptr<const util::Error> cause = nullptr);
CLIError network_error(std::string message, std::string next_step = {},
                       std::shared_ptr<const util::Error> cause = nullptr);
CLIError internal_error(std::string message, std::string next_step = {},
                        std::shared_ptr<const util::Error> cause = nullptr);

template <class... Args>
CLIError errorf(const std::string& code, std::string next_step, const char* fmt, const Args&... args) {
  return CLIError(code, util::format(fmt, args...), std::move(next_step));
}

// The user-facing form of any failure: the first CLIError in the chain, or
// an "internal_error" carrying the failure's message.
CLIError as_cli_error(const std::exception& e);
CLIError as_cli_error(const std::exception_ptr& e);

// 0 for no error; the first CLIError's exit code; else 1.
int exit_code_of(const std::exception_ptr& e);

}  // namespace velmor::errors
