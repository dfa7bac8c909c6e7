/*
 * Reads and changes the settings record, stored as JSON in the home folder. Both load and update
 * go through decode, so a missing file and a missing version are treated alike. An update decodes,
 * changes and encodes inside one locked_update call. The lookups by endpoint or type match the key
 * exactly and trim on reading.
 */
#include "config/config.hpp"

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

// The record in a file's content; a missing file is a new record.
Config decode(const std::optional<std::string>& data, const std::filesystem::path& file) {
  Config cfg;
  if (data) {
    // Stands outside the try because it is given the file name itself; the errors below gain it in
    // the catch.
    const util::Value doc = util::parse_file_value(*data, file.string());
    try {
      // Only the listed members are kept: the next write drops any other.
      if (!doc.is_null() && !doc.is_object()) {
        throw util::Error(util::format("expected a JSON object, found %s", doc.type_name()));
      }
      util::read_file_record(doc, cfg);
    } catch (const util::Error& e) {
      throw util::Error("parse " + file.string() + ": " + e.message());
    }
  }
  // Zero means a new record or a file that names no version.
  if (cfg.version == 0) cfg.version = 1;
  return cfg;
}

// Whatever version the file held, this program writes the one it knows:
// callers set it to 1 first.
std::string encode(const Config& cfg) { return util::to_json(util::write_record(cfg)) + "\n"; }

}  // namespace

std::string Config::auth_method_for(std::string_view endpoint_url) const {
  return trimmed_entry(auth_method, endpoint_url);
}

void Config::set_auth_method(std::string_view endpoint_url, std::string_view method) {
  // Stored as given; a blank method stays as an entry but reads back as none.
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

Config update(const util::Env& env, const util::Context& ctx, const std::function<void(Config&)>& change) {
  const std::filesystem::path file = path(env, kFileName);
  Config cfg;
  // `change` sees what the file holds now, not a copy loaded earlier. If it throws, the callback
  // ends before any new text is returned.
  util::locked_update(file, [&](const std::optional<std::string>& current) {
    cfg = decode(current, file);
    change(cfg);
    cfg.version = 1;
    return std::optional<std::string>(encode(cfg));
  }, ctx);
  return cfg;
}

// The match is exact: "Image" gives an empty string.
std::string builtin_default_model(std::string_view type) {
  if (type == "image") return "bytedance/seedream-v5.0-lite";
  if (type == "video") return "doubao-seedance-2-0-260128";
  if (type == "audio") return "elevenlabs/music";
  if (type == "text") return "wavespeed-ai/any-llm";
  return {};
}

}  // namespace velmor::config
