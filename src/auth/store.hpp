#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "util/context.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/record.hpp"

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

  // Every string is written, empty or not, but for the team choice and the key.
  static constexpr auto fields() {
    using R = Credential;
    using util::field;
    return util::record("Credential", field("record_version", &R::record_version), field("endpoint", &R::endpoint),
                        field("token", &R::token), field("refresh_token", &R::refresh_token),
                        field("expires_at", &R::expires_at),
                        field("refresh_token_expires_at", &R::refresh_token_expires_at),
                        field("user_id", &R::user_id), field("username", &R::username), field("email", &R::email),
                        field("device_id", &R::device_id), field("session_id", &R::session_id),
                        field("user_type", &R::user_type), field("teams", &R::teams).omit_when_empty(),
                        field("current_team_id", &R::current_team_id).omit_when_empty(),
                        field("cli_key", &R::cli_key).omit_when_empty(), field("updated_at", &R::updated_at));
  }

  using TimePoint = std::chrono::system_clock::time_point;
  // Expired from one minute before the stated expiry; an unreadable time
  // never counts as expired. Compared in whole seconds, so an expiry in any
  // four-digit year holds.
  bool access_expired(TimePoint now) const;
  bool refresh_expired(TimePoint now) const;
};

// The record built from a sign-in answer for an endpoint.
Credential credential_from_login(const std::string& endpoint, const api::LoginData& data);

// The credentials file: one record per endpoint. Stateless: every call
// reads the file again and every change rewrites it whole, under the file's
// lock, so runs changing different endpoints at once keep every change. The
// records a change does not touch are written back exactly as they were read.
class Store {
 public:
  // `clock` stamps updated_at (std::logic_error without one); the waits for
  // the file's lock end with `ctx`, the run's context.
  Store(std::filesystem::path path, util::WallClock clock, util::Context ctx);
  const std::filesystem::path& path() const { return path_; }

  std::optional<Credential> get(const std::string& endpoint) const;
  // Stamps record_version and updated_at on the caller's record.
  void put(Credential& cred) const;
  // Deletes the file when the last record goes.
  bool remove(const std::string& endpoint) const;
  std::vector<std::string> endpoints() const;

  // The file held under its lock for a read-change-write that spans more
  // than one call, such as a renewal that reads the record, asks the service
  // and writes the answer: nobody else changes the file meanwhile, and the
  // write goes through the lock already held (Store::put would wait on it).
  class Held {
   public:
    std::optional<Credential> get(const std::string& endpoint) const;
    // As Store::put.
    void put(Credential& cred) const;

   private:
    friend class Store;
    Held(util::LockedFile file, util::WallClock clock) : file_(std::move(file)), clock_(std::move(clock)) {}
    util::LockedFile file_;
    util::WallClock clock_;
  };
  // Takes the lock; the wait ends with `lock_ctx`.
  Held hold(const util::Context& lock_ctx) const;

 private:
  std::filesystem::path path_;
  util::WallClock clock_;
  util::Context ctx_;
};

}  // namespace velmor::auth
