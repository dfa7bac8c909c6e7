#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmor::testing {

class BackgroundProcess;

// A fault the emulator injects into the next calls of one operation.
struct EmulatorFault {
  std::string kind;      // http_status, envelope, delay, drop, reset, truncate
  int count = 1;         // how many calls it hits
  int status = 0;        // HTTP status; 0: 502 for http_status, the code's own for envelope
  int code = 0;          // envelope code
  std::string message;   // envelope message
  std::string body;      // http_status body; empty: an HTML error page
  int delay_ms = 0;      // wait this long first (the whole fault for "delay")
  bool process = false;  // perform the operation before the fault answers

  static EmulatorFault http_status(int status, std::string body = {});
  static EmulatorFault envelope(int code, std::string message, int status = 0);
  static EmulatorFault delay(int milliseconds);
  static EmulatorFault drop();      // close the connection without an answer
  static EmulatorFault reset();     // send half the answer, then reset the connection
  static EmulatorFault truncate();  // send half the answer, then close
  EmulatorFault times(int n) const;
  EmulatorFault after_processing() const;
  nlohmann::json to_json(const std::string& operation) const;
};

struct EmulatorOptions {
  std::string state_file;  // --state; empty: none
};

// The velmor-emulator binary running on a free loopback port for one test.
// Operation names for faults and the request log: Login, AuthWithGoogle,
// ExchangeCLIKey, RefreshSession, Balance, EndpointModels, ModelConfig,
// Quote, Submit, UploadTickets, Query, StoragePut, StorageGet, StorageHead,
// GoogleAuthorize, GoogleToken, or "*" for all of them.
class Emulator {
 public:
  Emulator();
  explicit Emulator(const EmulatorOptions& options);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  const std::string& base_url() const { return base_url_; }
  const std::string& token() const { return token_; }
  const std::string& cli_key() const { return cli_key_; }
  const std::string& email() const { return email_; }
  const std::string& password() const { return password_; }
  const std::string& user_id() const { return user_id_; }
  const std::string& control_url() const { return control_url_; }
  const std::string& google_auth_url() const { return google_auth_url_; }
  const std::string& google_token_url() const { return google_token_url_; }
  const nlohmann::json& startup() const { return startup_; }  // the whole startup line

  void inject_fault(const std::string& operation, const EmulatorFault& fault);
  void clear_faults();
  // Ends a fault's delay now: the call waiting in it, else the next one.
  void release();
  // A script is a list of steps, each a state name (processing, privacy_retry,
  // moderation_retry, succeeded, failed, not_found) or an object with "state"
  // and answer members to override. Each query takes one step; the last repeats.
  void set_task_script(const std::string& task_id, const nlohmann::json& script);
  void script_next_tasks(int count, const nlohmann::json& script);
  void set_balance(int64_t available_points, const std::string& team_id = {});
  void expire_token(const std::string& token);  // an access or refresh token, or a CLI key
  void expire_all_access_tokens();
  void configure(const nlohmann::json& settings);
  void remove_object(const std::string& url);
  nlohmann::json requests() const;  // the request log, oldest first
  nlohmann::json requests_for(const std::string& operation) const;
  void clear_requests();
  int64_t connections() const;  // TCP connections that carried a service call
  // The most calls of `operation` a delay fault held at once.
  int64_t most_held(const std::string& operation) const;
  nlohmann::json tasks() const;
  void reset();
  std::string large_artifact_url(uint64_t bytes) const;
  int stop();  // SIGTERM and wait; the exit code

  // A raw control call; throws when the emulator refuses it.
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) const;

 private:
  std::unique_ptr<BackgroundProcess> process_;
  nlohmann::json startup_;
  std::string base_url_, token_, cli_key_, email_, password_, user_id_, control_url_, google_auth_url_,
      google_token_url_;
};

}  // namespace velmor::testing
