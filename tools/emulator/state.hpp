#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "encoding.hpp"
#include "registry.hpp"

namespace velmor::emulator {

// The account the startup line signs in, and the default of several control calls.
inline constexpr const char* kDemoUserId = "u_10001";

struct Wallet {
  int64_t total = 0;
  int64_t used = 0;
  int64_t frozen = 0;
  int64_t available() const { return total - used - frozen; }
};

struct Account {
  std::string user_id;
  std::string email;
  std::string password;
  std::string username;
  std::string user_type = "personal";
  std::string plan = "free";
  bool is_yearly = false;
  std::vector<std::string> roles{"user"};
  std::vector<std::string> team_ids;
  std::string current_team_id;  // empty: none selected
  std::string google_sub;
  Wallet wallet;
};

struct Team {
  std::string team_id;
  std::string team_name;
  Wallet wallet;
};

// An access token or a refresh token and the session it belongs to.
struct Grant {
  std::string user_id;
  std::string session_id;
  std::string device_id;
  Clock::time_point expires_at;
};

struct Task {
  std::string task_id;
  std::string user_id;
  std::string team_id;
  std::string model_id;
  std::string capability;
  std::string cli_type;
  std::string prompt;
  int index = 0;
  int64_t points = 0;
  std::string status = "processing";      // processing, succeeded, failed
  std::string billing_status = "frozen";  // frozen, settled, refunded
  int queries = 0;
  Clock::time_point created_at;
  Clock::time_point updated_at;
  nlohmann::json script = nlohmann::json::array();  // scripted query answers, the last one repeats
};

struct UploadTicket {
  std::string user_id;
  std::string md5;
  std::string content_type;
  int64_t size = 0;
  Clock::time_point expires_at;
};

struct StoredObject {
  std::string content_type;
  std::string data;
  std::string md5;
};

struct GoogleCode {
  std::string client_id;
  std::string redirect_uri;
  std::string code_challenge;
  std::string email;
  Clock::time_point expires_at;
};

struct Fault {
  int id = 0;
  std::string operation;  // an operation name, or "*" for every service call
  std::string kind;       // http_status, envelope, delay, drop, reset, truncate
  int remaining = 1;
  int status = 0;
  int code = 0;
  std::string message;
  std::string body;
  std::string content_type;
  int delay_ms = 0;
  bool process = false;  // perform the operation before the fault answers
};

struct Config {
  int64_t access_token_ttl_seconds = 86400;
  int64_t refresh_token_ttl_seconds = 30 * 86400;
  int processing_queries = 1;      // queries answered "processing" before a task ends
  int64_t processing_seconds = 0;  // and at least this long since the submit
  int64_t upload_ticket_ttl_seconds = 900;
  std::string google_email;  // who signs in at the fake Google; empty: the demo account
  std::string google_error;  // error the fake Google answers instead (e.g. access_denied)
};

// What the startup line hands out.
struct StartupCredentials {
  std::string token;
  std::string cli_key;
  std::string email;
  std::string password;
  std::string user_id;
};

// Everything the emulator remembers. Every public method takes the lock, so
// the HTTP threads can call them freely.
class State {
 public:
  using Json = nlohmann::json;

  explicit State(const Registry& registry);

  // Lifecycle.
  StartupCredentials start();  // issues the ready token of the startup line
  void reset();                // back to the initial state; the startup token stays valid
  Json save() const;
  void load(const Json& saved);

  // Accounts and sessions (the four sign-in operations answer LoginData).
  Json login(const std::string& email, const std::string& password, const std::string& device_id);
  Json exchange_cli_key(const std::string& key, const std::string& device_id);
  Json refresh(const std::string& refresh_token, const std::string& device_id);
  Json sign_in_google(const std::string& id_token, const std::string& device_id);
  // The user id behind an Authorization header; ApiError 40101 otherwise.
  std::string authenticate(const std::string& authorization);
  Json balance(const std::string& user_id);

  // Generation.
  Json quote(const Json& request);
  Json submit(const std::string& user_id, const Json& request, const std::string& base_url);
  Json query(const std::string& user_id, const Json& request, const std::string& base_url);

  // Uploads and storage.
  Json upload_tickets(const std::string& user_id, const Json& request, const std::string& base_url);
  struct StorageAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string etag;
    uint64_t pattern_size = 0;  // non-zero: the body is the generated bulk pattern
  };
  StorageAnswer storage_put(const std::string& key, const httplib::Params& query, const std::string& content_type,
                            const std::string& body);
  StorageAnswer storage_get(const std::string& key);
  bool remove_object(const std::string& key);

  // Fake Google.
  // Returns the URL to redirect to, or an error text for a request that cannot redirect.
  struct Redirect {
    std::string location;
    std::string error;
  };
  Redirect google_authorize(const httplib::Params& params);
  std::pair<int, Json> google_token(const httplib::Params& form, const std::string& issuer);

  // Control.
  int add_fault(const Fault& fault);
  std::optional<Fault> take_fault(const std::string& operation);
  Json faults() const;
  void clear_faults();
  void set_task_script(const std::string& task_id, const Json& script);
  void script_next_tasks(int count, const Json& script);
  void set_balance(const std::string& user_id, const std::string& team_id, int64_t available);
  // Expires an access or refresh token, or revokes a CLI key; false when unknown.
  bool expire(const std::string& token);
  void expire_all_access_tokens();
  void configure(const Json& settings);
  Json config() const;
  Json tasks() const;
  void log_request(const std::string& operation, const httplib::Request& req);
  Json requests() const;
  void clear_requests();
  void count_connection();
  int64_t connections() const;

 private:
  void build_initial_locked();
  std::string next_id_locked(const char* kind);
  std::string secret_token_locked(const char* kind, size_t length);
  Json login_data_locked(const Account& a, std::string session_id, std::string device_id, bool is_new_user);
  bool object_exists_locked(const std::string& key) const;
  Account* account_locked(const std::string& user_id);
  Wallet* wallet_locked(const Task& t);
  Json answer_locked(Task& t, const std::string& base_url);
  void finish_locked(Task& t, const std::string& status);
  std::vector<std::string> artifact_urls_locked(const Task& t, const std::string& base_url) const;
  std::string id_token_locked(const std::string& email, const std::string& client_id, const std::string& issuer);

  const Registry& registry_;
  mutable std::mutex mu_;
  std::map<std::string, int64_t> counters_;
  Config config_;
  std::map<std::string, Account> accounts_;  // by user id
  std::map<std::string, Team> teams_;
  std::map<std::string, std::string> cli_keys_;  // key -> user id
  std::map<std::string, Grant> access_tokens_;
  std::map<std::string, Grant> refresh_tokens_;
  std::map<std::string, Task> tasks_;
  std::map<std::string, Json> orphan_scripts_;  // scripts for ids no submit created
  std::deque<std::pair<int, Json>> next_scripts_;
  std::map<std::string, UploadTicket> tickets_;  // by storage key
  std::map<std::string, StoredObject> objects_;
  std::set<std::string> removed_;  // storage keys removed through the control interface
  std::map<std::string, GoogleCode> google_codes_;
  std::vector<Fault> faults_;
  std::deque<Json> requests_;
  int64_t request_seq_ = 0;
  int64_t connections_ = 0;
  std::string startup_token_;
  std::string startup_user_;
};

}  // namespace velmor::emulator
