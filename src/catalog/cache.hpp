#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "util/context.hpp"
#include "util/env.hpp"
#include "util/record.hpp"

// The per-endpoint copy of the model registry in the home folder
// ("models-<slug>.json"), so that most runs do not fetch the registry.
namespace velmor::catalog {

inline constexpr int64_t kCacheVersion = 2;
// A copy at most this old is used without asking the service.
inline constexpr std::chrono::hours kCacheFreshFor{24};

// The cache file: the registry rows of one endpoint and when they were fetched.
struct Cache {
  int64_t version = 0;
  std::string endpoint;    // the normalised endpoint the rows came from
  util::WallTime fetched_at{};
  std::vector<api::EndpointModel> rows;

  static constexpr auto fields() {
    using R = Cache;
    using util::field;
    return util::record("Cache", field("version", &R::version), field("endpoint", &R::endpoint),
                        field("fetched_at", &R::fetched_at), field("rows", &R::rows));
  }
};

// The file's text: JSON indented by two spaces and a line feed; the fetch
// time in RFC 3339 UTC with up to nine fraction digits.
std::string encode_cache(const Cache& cache);
// Throws util::Error when the text is not a cache document.
Cache decode_cache(const std::string& text);

// The name of an endpoint's cache file in the home folder.
std::string cache_file_name(const std::string& endpoint);

struct LoadedCache {
  std::optional<Cache> cache;  // none when the file is missing or unusable
  bool fresh = false;          // at most 24 hours old (a time ahead of now counts as fresh)
};

// Reads the cache of `endpoint` from `file`. A missing file, one that does
// not parse, has another version or endpoint, or holds no rows, is absent.
// Throws util::Error only when an existing file cannot be read.
LoadedCache load_cache(const std::filesystem::path& file, const std::string& endpoint, util::WallTime now);

// Replaces `file` (owner-only, atomically) with a cache of the rows fetched
// at `now`; the wait for the file's lock ends with `ctx`.
void save_cache(const std::filesystem::path& file, const std::string& endpoint,
                const std::vector<api::EndpointModel>& rows, util::WallTime now, const util::Context& ctx);

// What reading the catalog of one endpoint needs.
struct RowSource {
  std::string endpoint;
  // The cache file; may throw when the home folder cannot be made.
  std::function<std::filesystem::path()> cache_file;
  util::WallClock clock;
  // The run's context, which the wait for the cache file's lock watches.
  util::Context ctx;
  // Makes the service client, just before the first fetch. Its failure (a
  // broken trust or proxy setting) is the run's own error: no cached copy
  // stands in for it. May be empty.
  std::function<void()> connect;
  // Fetches the registry from the service; throws the service's error.
  std::function<std::vector<api::EndpointModel>()> fetch;
  // One warning line, never silenced.
  std::function<void(const std::string&)> warn;
};

// The registry rows of the endpoint: the fresh cache when there is one
// (nothing is fetched, so no sign-in is needed), else a fetch that replaces
// the cache. When the fetch fails, a cached copy of any age is used with a
// warning; without one the fetch error, mapped for the user, is thrown.
// `refresh` skips the fresh cache (not the fallback).
std::vector<api::EndpointModel> catalog_rows(const RowSource& source, bool refresh);

}  // namespace velmor::catalog
