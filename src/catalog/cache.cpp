#include "catalog/cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "util/time.hpp"
#include "config/endpoint.hpp"
#include "config/paths.hpp"
#include "transport/errors.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/strings.hpp"

namespace velmor::catalog {

namespace {

using std::chrono::seconds;

std::tm utc_tm(util::WallTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return tm;
}

// "2026-08-25 09:44", the form the fallback warning names a copy by.
std::string minute_stamp(util::WallTime t) {
  const std::tm tm = utc_tm(t);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// The cache's members, listed once for both directions.
template <class C, class F>
void cache_fields(C& c, F&& field) {
  field("version", c.version);
  field("endpoint", c.endpoint);
  field("fetched_at", c.fetched_at);
  field("rows", c.rows);
}

util::Json json_of(int64_t v) { return v; }
util::Json json_of(const std::string& v) { return v; }
util::Json json_of(util::WallTime v) { return util::format_rfc3339_exact(v); }
util::Json json_of(const std::vector<api::EndpointModel>& rows) {
  util::Json a = util::Json::array();
  for (const auto& r : rows) a.push_back(util::Json(r));
  return a;
}

[[noreturn]] void malformed(const char* key) { throw util::Error(std::string("models cache: bad \"") + key + "\""); }

void read_value(const util::Value& v, const char* key, int64_t& out) {
  if (!v.is_number_integer()) malformed(key);
  out = v.get<int64_t>();
}
void read_value(const util::Value& v, const char* key, std::string& out) {
  if (!v.is_string()) malformed(key);
  out = v.get<std::string>();
}
void read_value(const util::Value& v, const char* key, util::WallTime& out) {
  if (!v.is_string()) malformed(key);
  auto t = util::parse_rfc3339_exact(v.get<std::string>());
  if (!t) malformed(key);
  out = *t;
}
void read_value(const util::Value& v, const char* key, std::vector<api::EndpointModel>& out) {
  if (v.is_null()) return;
  if (!v.is_array()) malformed(key);
  for (const auto& e : v) {
    api::EndpointModel row;
    api::from_json(e, row);
    out.push_back(std::move(row));
  }
}

}  // namespace

std::string encode_cache(const Cache& cache) {
  util::Json doc = util::Json::object();
  cache_fields(cache, [&](const char* key, const auto& value) { doc[key] = json_of(value); });
  return util::to_json(doc) + "\n";
}

Cache decode_cache(const std::string& text) {
  util::Value doc;
  try {
    doc = util::Value::parse(text);
  } catch (const std::exception& e) {
    throw util::Error(std::string("models cache: ") + e.what());
  }
  if (!doc.is_object()) throw util::Error("models cache: not a JSON object");
  Cache cache;
  cache_fields(cache, [&](const char* key, auto& value) {
    auto it = doc.find(key);
    if (it != doc.end() && !it->is_null()) read_value(*it, key, value);
  });
  return cache;
}

std::string cache_file_name(const std::string& endpoint) {
  return "models-" + config::endpoint_slug(endpoint) + ".json";
}

LoadedCache load_cache(const std::filesystem::path& file, const std::string& endpoint, util::WallTime now) {
  // A catalog is far larger than a settings file, but still bounded.
  auto text = util::read_file(file, 64u << 20);
  if (!text) return {};
  Cache cache;
  try {
    cache = decode_cache(*text);
  } catch (const std::exception&) {
    return {};
  }
  if (cache.version != kCacheVersion || cache.endpoint != endpoint || cache.rows.empty()) return {};
  const bool fresh = now - cache.fetched_at <= kCacheFreshFor;
  return {std::move(cache), fresh};
}

void save_cache(const std::filesystem::path& file, const std::string& endpoint,
                const std::vector<api::EndpointModel>& rows, util::WallTime now) {
  config::write_file_secret(file, encode_cache(Cache{kCacheVersion, endpoint, now, rows}));
}

std::vector<api::EndpointModel> catalog_rows(const RowSource& source, bool refresh) {
  // Any trouble with the cache counts as no cache.
  auto cached = [&]() -> LoadedCache {
    try {
      return load_cache(source.cache_file(), source.endpoint, source.clock());
    } catch (const std::exception&) {
      return {};
    }
  };
  if (!refresh) {
    LoadedCache c = cached();
    if (c.cache && c.fresh) return std::move(c.cache->rows);
  }
  if (source.connect) source.connect();
  std::vector<api::EndpointModel> rows;
  try {
    rows = source.fetch();
  } catch (const std::exception& e) {
    // An interrupted run stops rather than carrying on with an old copy.
    if (util::find_in_chain<util::Cancelled>(e)) throw;
    LoadedCache c = cached();
    if (!c.cache) std::rethrow_exception(transport::to_cli_error(std::current_exception()));
    source.warn("could not refresh the model catalog (" + std::string(e.what()) + "); using the cached copy from " +
                minute_stamp(c.cache->fetched_at));
    return std::move(c.cache->rows);
  }
  try {
    save_cache(source.cache_file(), source.endpoint, rows, source.clock());
  } catch (const std::exception& e) {
    source.warn(std::string("could not write the model cache: ") + e.what());
  }
  return rows;
}

}  // namespace velmor::catalog
