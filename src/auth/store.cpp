#include "auth/store.hpp"

#include <map>
#include <stdexcept>

#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"

namespace velmor::auth {

namespace {

struct File {
  std::map<std::string, util::Json> profiles;  // endpoint -> the record as read
};

// A member of the wrong type fails the load rather than being read as
// empty: the next write would otherwise drop what the file held.
[[noreturn]] void wrong_type(const char* key, const char* want) {
  throw util::Error(util::format("key \"%s\": expected %s", key, want));
}

int64_t integer(const util::Json& j, const char* key, int64_t absent) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return absent;
  if (!it->is_number_integer()) wrong_type(key, "an integer");
  return it->get<int64_t>();
}

// Missing members keep the record's defaults (record_version 1).
Credential credential_from_json(const util::Json& j) {
  Credential c;
  if (!j.is_null() && !j.is_object()) throw util::Error("profile is not an object");
  // A null team would come back as an empty one on the next write.
  if (auto it = j.find("teams"); it != j.end() && it->is_array()) {
    for (const auto& t : *it) {
      if (t.is_null()) throw util::Error("key \"teams\": expected a list of objects, found null");
    }
  }
  util::read_file_record(util::Value(j), c);
  return c;
}

// The file's records, each as it was read; checked in full, so that a
// record of the wrong shape fails the load rather than being dropped or
// changed by the next write.
File decode(const std::optional<std::string>& data, const std::filesystem::path& path) {
  File f;
  if (!data) return f;
  const util::Json doc = util::parse_file_json(*data, path.string());
  try {
    if (doc.is_null()) return f;
    if (!doc.is_object()) throw util::Error(util::format("expected a JSON object, found %s", doc.type_name()));
    (void)integer(doc, "version", 1);  // any version reads; 1 is written
    if (auto it = doc.find("profiles"); it != doc.end() && !it->is_null()) {
      if (!it->is_object()) wrong_type("profiles", "an object");
      for (const auto& [endpoint, record] : it->items()) {
        (void)credential_from_json(record);
        f.profiles[endpoint] = record;
      }
    }
  } catch (const util::Error& e) {
    throw util::Error("parse " + path.string() + ": " + e.message());
  }
  return f;
}

std::string encode(const File& f) {
  util::Json doc = util::Json::object();
  doc["version"] = 1;
  util::Json profiles = util::Json::object();
  for (const auto& [endpoint, record] : f.profiles) profiles[endpoint] = record;  // byte order
  doc["profiles"] = std::move(profiles);
  return util::to_json(doc) + "\n";
}

}  // namespace

bool Credential::access_expired(TimePoint now) const {
  auto at = util::parse_rfc3339(expires_at);
  return at && std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(60) > *at;
}

bool Credential::refresh_expired(TimePoint now) const {
  auto at = util::parse_rfc3339(refresh_token_expires_at);
  return at && std::chrono::floor<std::chrono::seconds>(now) > *at;
}

Credential credential_from_login(const std::string& endpoint, const api::LoginData& data) {
  Credential c;
  c.record_version = 1;
  c.endpoint = endpoint;
  c.token = data.token;
  c.refresh_token = data.refresh_token;
  c.user_id = data.user_id;
  c.session_id = data.session_id;
  c.device_id = data.device_id;
  c.expires_at = data.expires_at;
  c.refresh_token_expires_at = data.refresh_token_expires_at;
  c.username = data.username;
  c.email = data.email;
  c.user_type = data.user_type;
  c.teams = data.teams.value_or(std::vector<api::Team>{});
  c.current_team_id = data.current_team_id.value_or("");
  return c;
}

namespace {

std::optional<Credential> find(const std::optional<std::string>& data, const std::filesystem::path& path,
                               const std::string& endpoint) {
  File f = decode(data, path);
  auto it = f.profiles.find(endpoint);
  if (it == f.profiles.end()) return std::nullopt;
  return credential_from_json(it->second);
}

void put_held(const util::LockedFile& file, const util::WallClock& clock, Credential& cred) {
  File f = decode(file.read(), file.path());
  cred.record_version = 1;
  cred.updated_at = util::format_rfc3339_utc(clock());
  f.profiles[cred.endpoint] = util::write_record(cred);
  file.replace(encode(f));
}

}  // namespace

std::optional<Credential> Store::get(const std::string& endpoint) const {
  return find(util::read_file(path_), path_, endpoint);
}

void Store::put(Credential& cred) const { put_held(util::LockedFile(path_, ctx_), clock_, cred); }

Store::Held Store::hold(const util::Context& lock_ctx) const { return Held(util::LockedFile(path_, lock_ctx), clock_); }

std::optional<Credential> Store::Held::get(const std::string& endpoint) const {
  return find(file_.read(), file_.path(), endpoint);
}

void Store::Held::put(Credential& cred) const { put_held(file_, clock_, cred); }

bool Store::remove(const std::string& endpoint) const {
  // Nothing to remove needs no lock, and leaves no lock file behind.
  auto current = util::read_file(path_);
  if (!current || decode(current, path_).profiles.count(endpoint) == 0) return false;
  util::LockedFile file(path_, ctx_);
  File f = decode(file.read(), path_);
  if (f.profiles.erase(endpoint) == 0) return false;
  if (f.profiles.empty()) {
    file.remove();
  } else {
    file.replace(encode(f));
  }
  return true;
}

std::vector<std::string> Store::endpoints() const {
  std::vector<std::string> out;
  for (const auto& [endpoint, record] : decode(util::read_file(path_), path_).profiles) out.push_back(endpoint);
  return out;
}

Store::Store(std::filesystem::path path, util::WallClock clock, util::Context ctx)
    : path_(std::move(path)), clock_(std::move(clock)), ctx_(std::move(ctx)) {
  if (!clock_) throw std::logic_error("a credential store needs a wall clock");
}

}  // namespace velmor::auth
