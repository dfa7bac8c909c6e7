#include "config/config.hpp"

#include <limits>
#include <optional>

#include "config/paths.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace velmor::config {

namespace {

constexpr const char* kFileName = "config";

std::string trimmed_entry(const std::map<std::string, std::string>& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? std::string() : util::trim(it->second);
}

// A member of the wrong type. The message names the key and the types, never
// the value, which may be a secret.
util::Error wrong_type(const char* key, const char* expected, const util::Json& v) {
  return util::Error(util::format("key \"%s\": expected %s, found %s", key, expected, v.type_name()));
}

void read_string(const util::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) throw wrong_type(key, "a string", *it);
  out = it->get<std::string>();
}

void read_map(const util::Json& obj, const char* key, std::map<std::string, std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_object()) throw wrong_type(key, "an object", *it);
  for (const auto& [k, v] : it->items()) {
    if (v.is_null()) {
      out[k] = "";
    } else if (v.is_string()) {
      out[k] = v.get<std::string>();
    } else {
      throw wrong_type(key, "string values", v);
    }
  }
}

Config decode_members(const util::Json& doc) {
  Config cfg;
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) throw util::Error(util::format("expected a JSON object, found %s", doc.type_name()));
  if (auto it = doc.find("version"); it != doc.end() && !it->is_null()) {
    bool fits = (it->is_number_integer() && it->get<long long>() >= std::numeric_limits<int>::min() &&
                 it->get<long long>() <= std::numeric_limits<int>::max()) ||
                (it->is_number_unsigned() && it->get<unsigned long long>() <= std::numeric_limits<int>::max());
    if (!fits) throw wrong_type("version", "an integer", *it);
    cfg.version = it->get<int>();
  }
  read_string(doc, "endpoint", cfg.endpoint);
  read_map(doc, "default_model", cfg.default_model);
  read_string(doc, "output_dir", cfg.output_dir);
  read_map(doc, "auth_method", cfg.auth_method);
  read_string(doc, "google_client_id", cfg.google_client_id);
  read_string(doc, "google_client_secret", cfg.google_client_secret);
  read_map(doc, "default_team", cfg.default_team);
  return cfg;
}

// The record in a file's content; a missing file is a new record.
Config decode(const std::optional<std::string>& data, const std::filesystem::path& file) {
  Config cfg;
  if (data) {
    const util::Json doc = util::parse_file_json(*data, file.string());
    try {
      cfg = decode_members(doc);
    } catch (const util::Error& e) {
      throw util::Error("parse " + file.string() + ": " + e.message());
    }
  }
  if (cfg.version == 0) cfg.version = 1;
  return cfg;
}

std::string encode(const Config& cfg) {
  util::Json j = util::Json::object();
  // Whatever version the file held, this program writes the one it knows.
  j["version"] = 1;
  auto put = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto put_map = [&j](const char* key, const std::map<std::string, std::string>& m) {
    if (m.empty()) return;
    util::Json obj = util::Json::object();
    for (const auto& [k, v] : m) obj[k] = v;  // std::map iterates in sorted order
    j[key] = std::move(obj);
  };
  put("endpoint", cfg.endpoint);
  put_map("default_model", cfg.default_model);
  put("output_dir", cfg.output_dir);
  put_map("auth_method", cfg.auth_method);
  put("google_client_id", cfg.google_client_id);
  put("google_client_secret", cfg.google_client_secret);
  put_map("default_team", cfg.default_team);
  return util::to_json(j) + "\n";
}

}  // namespace

std::string Config::auth_method_for(std::string_view endpoint_url) const {
  return trimmed_entry(auth_method, endpoint_url);
}

void Config::set_auth_method(std::string_view endpoint_url, std::string_view method) {
  auth_method[std::string(endpoint_url)] = std::string(method);
}

std::string Config::default_team_for(std::string_view endpoint_url) const {
  return trimmed_entry(default_team, endpoint_url);
}

void Config::set_default_team(std::string_view endpoint_url, std::string_view team) {
  std::string t = util::trim(team);
  if (t.empty()) {
    default_team.erase(std::string(endpoint_url));
  } else {
    default_team[std::string(endpoint_url)] = std::move(t);
  }
}

std::string Config::default_model_for(std::string_view type) const { return trimmed_entry(default_model, type); }

Config load(const util::Env& env) {
  const std::filesystem::path file = path(env, kFileName);
  return decode(util::read_file(file), file);
}

Config update(const util::Env& env, const std::function<void(Config&)>& change) {
  const std::filesystem::path file = path(env, kFileName);
  Config cfg;
  util::locked_update(file, [&](const std::optional<std::string>& current) {
    cfg = decode(current, file);
    change(cfg);
    cfg.version = 1;
    return std::optional<std::string>(encode(cfg));
  });
  return cfg;
}

std::string builtin_default_model(std::string_view type) {
  if (type == "image") return "bytedance/seedream-v5.0-lite";
  if (type == "video") return "doubao-seedance-2-0-260128";
  if (type == "audio") return "elevenlabs/music";
  if (type == "text") return "wavespeed-ai/any-llm";
  return {};
}

}  // namespace velmor::config
