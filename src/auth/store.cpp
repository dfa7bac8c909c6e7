#include "auth/store.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "config/paths.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace velmor::auth {

namespace {

struct File {
  int64_t version = 1;
  std::map<std::string, Credential> profiles;
};

// A member of the wrong type fails the load rather than being read as
// empty: the next write would otherwise drop what the file held.
[[noreturn]] void wrong_type(const char* key, const char* want) {
  throw util::Error(util::format("key \"%s\": expected %s", key, want));
}

std::string str(const util::Value& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) wrong_type(key, "a string");
  return it->get<std::string>();
}

int64_t integer(const util::Value& j, const char* key, int64_t absent) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return absent;
  if (!it->is_number_integer()) wrong_type(key, "an integer");
  return it->get<int64_t>();
}

Credential credential_from_json(const util::Value& j) {
  Credential c;
  if (j.is_null()) return c;
  if (!j.is_object()) throw util::Error("profile is not an object");
  c.record_version = static_cast<int>(integer(j, "record_version", 1));
  c.endpoint = str(j, "endpoint");
  c.token = str(j, "token");
  c.refresh_token = str(j, "refresh_token");
  c.expires_at = str(j, "expires_at");
  c.refresh_token_expires_at = str(j, "refresh_token_expires_at");
  c.user_id = str(j, "user_id");
  c.username = str(j, "username");
  c.email = str(j, "email");
  c.device_id = str(j, "device_id");
  c.session_id = str(j, "session_id");
  c.user_type = str(j, "user_type");
  if (auto it = j.find("teams"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) wrong_type("teams", "a list");
    for (const auto& t : *it) {
      if (!t.is_object()) wrong_type("teams", "a list of objects");
      c.teams.push_back({str(t, "team_id"), str(t, "team_name")});
    }
  }
  c.current_team_id = str(j, "current_team_id");
  c.cli_key = str(j, "cli_key");
  c.updated_at = str(j, "updated_at");
  return c;
}

util::Json credential_to_json(const Credential& c) {
  util::Json j = util::Json::object();
  j["record_version"] = c.record_version;
  j["endpoint"] = c.endpoint;
  j["token"] = c.token;
  j["refresh_token"] = c.refresh_token;
  j["expires_at"] = c.expires_at;
  j["refresh_token_expires_at"] = c.refresh_token_expires_at;
  j["user_id"] = c.user_id;
  j["username"] = c.username;
  j["email"] = c.email;
  j["device_id"] = c.device_id;
  j["session_id"] = c.session_id;
  j["user_type"] = c.user_type;
  if (!c.teams.empty()) {
    util::Json teams = util::Json::array();
    for (const auto& t : c.teams) teams.push_back(util::Json{{"team_id", t.team_id}, {"team_name", t.team_name}});
    j["teams"] = std::move(teams);
  }
  if (!c.current_team_id.empty()) j["current_team_id"] = c.current_team_id;
  if (!c.cli_key.empty()) j["cli_key"] = c.cli_key;
  j["updated_at"] = c.updated_at;
  return j;
}

File load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return File{};
    throw util::Error("open " + path.string() + ": " + std::strerror(errno));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw util::Error("read " + path.string() + ": " + std::strerror(errno));
  util::Value doc;
  try {
    doc = util::Value::parse(ss.str());
  } catch (const std::exception& e) {
    throw util::Error("parse " + path.string() + ": " + e.what());
  }
  if (!doc.is_object()) throw util::Error("parse " + path.string() + ": not a JSON object");
  File f;
  try {
    f.version = integer(doc, "version", 1);
    if (f.version == 0) f.version = 1;
    if (auto it = doc.find("profiles"); it != doc.end() && !it->is_null()) {
      if (!it->is_object()) throw util::Error("\"profiles\" is not an object");
      for (auto p = it->begin(); p != it->end(); ++p) f.profiles[p.key()] = credential_from_json(p.value());
    }
  } catch (const util::Error& e) {
    throw util::Error("parse " + path.string() + ": " + e.message());
  }
  return f;
}

void save(const std::filesystem::path& path, const File& f) {
  util::Json doc = util::Json::object();
  doc["version"] = 1;
  util::Json profiles = util::Json::object();
  for (const auto& [endpoint, cred] : f.profiles) profiles[endpoint] = credential_to_json(cred);
  doc["profiles"] = std::move(profiles);
  config::write_file_secret(path, util::to_json(doc) + "\n");
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(const std::string& text) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  int y, mo, d, h, mi, s;
  char t;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &t, &h, &mi, &s, &consumed) != 7 ||
      (t != 'T' && t != 't') || consumed != 19) {
    return std::nullopt;
  }
  size_t i = 19;
  std::chrono::nanoseconds frac{0};
  if (i < text.size() && text[i] == '.') {
    ++i;
    int64_t scale = 100000000, ns = 0;
    size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      ns += (text[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
    frac = std::chrono::nanoseconds(ns);
  }
  int offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int oh, om;
    if (i + 6 > text.size() || std::sscanf(text.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2 || text[i + 3] != ':') {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60 * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != text.size() || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // timegm would roll an impossible day (February 30) into the next month.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  time_t secs = ::timegm(&tm);
  return std::chrono::system_clock::from_time_t(secs - offset) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(frac);
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool Credential::access_expired(TimePoint now) const {
  auto at = parse_rfc3339(expires_at);
  return at && now + std::chrono::seconds(60) > *at;
}

bool Credential::refresh_expired(TimePoint now) const {
  auto at = parse_rfc3339(refresh_token_expires_at);
  return at && now > *at;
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
  c.teams = data.teams;
  c.current_team_id = data.current_team_id.value_or("");
  return c;
}

std::optional<Credential> Store::get(const std::string& endpoint) const {
  File f = load(path_);
  auto it = f.profiles.find(endpoint);
  if (it == f.profiles.end()) return std::nullopt;
  return it->second;
}

void Store::put(Credential& cred) const {
  File f = load(path_);
  cred.record_version = 1;
  cred.updated_at = format_rfc3339_utc(std::chrono::system_clock::now());
  f.profiles[cred.endpoint] = cred;
  save(path_, f);
}

bool Store::remove(const std::string& endpoint) const {
  File f = load(path_);
  if (f.profiles.erase(endpoint) == 0) return false;
  if (!f.profiles.empty()) {
    save(path_, f);
    return true;
  }
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw util::Error("remove " + path_.string() + ": " + ec.message());
  return true;
}

std::vector<std::string> Store::endpoints() const {
  std::vector<std::string> out;
  for (const auto& [endpoint, cred] : load(path_).profiles) out.push_back(endpoint);
  return out;
}

}  // namespace velmor::auth
