#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/records.hpp"

namespace velmor::auth {

// One endpoint's sign-in, as kept in the credentials file.
struct Credential {
  int record_version = 1;
  std::string endpoint;
  std::string token;
  std::string refresh_token;
  std::string expires_at;
  std::string refresh_token_expires_at;
  std::string user_id;
  std::string username;
  std::string email;
  std::string device_id;
  std::string session_id;
  std::string user_type;
  std::vector<api::Team> teams;
  std::string current_team_id;
  std::string cli_key;
  std::string updated_at;

  using TimePoint = std::chrono::system_clock::time_point;
  // Expired from one minute before the stated expiry; an unreadable time
  // never counts as expired.
  bool access_expired(TimePoint now) const;
  bool refresh_expired(TimePoint now) const;
};

// The record built from a sign-in answer for an endpoint.
Credential credential_from_login(const std::string& endpoint, const api::LoginData& data);

// The credentials file: one record per endpoint. Stateless: every call
// reads the file again and every change rewrites it whole.
class Store {
 public:
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  std::optional<Credential> get(const std::string& endpoint) const;
  // Stamps record_version and updated_at on the caller's record.
  void put(Credential& cred) const;
  bool remove(const std::string& endpoint) const;
  std::vector<std::string> endpoints() const;

 private:
  std::filesystem::path path_;
};

// RFC 3339 parsing (fractional seconds and offsets accepted) and UTC
// formatting with whole seconds.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(const std::string& text);
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace velmor::auth
