/*
 * Serves the model rows of one endpoint from a copy on disk while that copy is fresh, and from the
 * service otherwise. catalog_rows drives the rest: it reads through load_cache, which reports a
 * missing or unusable copy as an empty result, then fetches and hands the rows to save_cache.
 * After a failed fetch it reads the copy again and accepts a stale one. Nothing is kept in memory
 * between calls; what lasts is in the file.
 */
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

// Floors to whole seconds first, because to_time_t may round or truncate: 09:44:59.9 must not show
// as 09:45.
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

}  // namespace

std::string encode_cache(const Cache& cache) { return util::to_json(util::write_record(cache)) + "\n"; }

Cache decode_cache(const std::string& text) {
  // Parsed under the depth limit of every file the program reads.
  const util::Value doc = util::parse_file_value(text, "models cache");
  Cache cache;
  try {
    if (!doc.is_object()) throw util::Error("not a JSON object");
    util::read_record(doc, cache);
  } catch (const util::Error& e) {
    throw util::Error("models cache: " + e.message());
  }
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
  // An empty row list counts as absent too, so a copy saved from an empty answer does not keep the
  // next run from fetching.
  if (cache.version != kCacheVersion || cache.endpoint != endpoint || cache.rows.empty()) return {};
  // Exactly 24 hours still counts: a copy from 09:00 is fresh at 09:00 the next day and stale just
  // after.
  const bool fresh = now - cache.fetched_at <= kCacheFreshFor;
  return {std::move(cache), fresh};
}

void save_cache(const std::filesystem::path& file, const std::string& endpoint,
                const std::vector<api::EndpointModel>& rows, util::WallTime now, const util::Context& ctx) {
  config::write_file_secret(file, encode_cache(Cache{kCacheVersion, endpoint, now, rows}), ctx);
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
    // Exceptions from reading the copy were caught inside the lambda, so current_exception is
    // still the fetch's error.
    if (!c.cache) std::rethrow_exception(transport::to_cli_error(std::current_exception()));
    source.warn("could not refresh the model catalog (" + std::string(e.what()) + "); using the cached copy from " +
                minute_stamp(c.cache->fetched_at));
    return std::move(c.cache->rows);
  }
  try {
    save_cache(source.cache_file(), source.endpoint, rows, source.clock(), source.ctx);
  } catch (const std::exception& e) {
    // The rows are already in hand, so a failed write costs only a warning; a cancelled run still
    // stops here.
    if (util::find_in_chain<util::Cancelled>(e)) throw;
    source.warn(std::string("could not write the model cache: ") + e.what());
  }
  return rows;
}

}  // namespace velmor::catalog
