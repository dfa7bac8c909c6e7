#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"
#include "util/context.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/notify.hpp"
#include "util/record.hpp"
#include "util/secrets.hpp"

// Local files given as references reach the service as the public URL of
// an upload: validated, digested, signed by the service, PUT straight to
// storage, and remembered per endpoint and digest so that the same file is
// never uploaded twice while its URL still answers.
namespace velmor::upload {

inline constexpr int64_t kMaxUploadBytes = 100ll << 20;

// The content type of a supported file name; empty when not supported.
std::string content_type_for(std::string_view path);
// The lower-cased extension of the last path element ("" when none).
std::string extension_of(std::string_view path);

// Refuses what cannot be uploaded: missing, a folder, not a regular file
// (a named pipe, a device, a socket, or a link to one), empty, over 100 MiB,
// or of an unsupported type. Throws errors::CLIError.
void validate(const std::filesystem::path& path);

// The file's MD5 as 32 lower-case hex digits, read in blocks.
std::string file_md5(const std::filesystem::path& path);

// A local file opened once, for its digest and its upload alike, so that
// both see the same file; it remembers what the file looked like when it
// was opened, to tell whether it was written to since.
class LocalFile {
 public:
  // Opens the file; a failure is a util::Error naming it, and anything but
  // a regular file the uploader takes is refused as validate() refuses it.
  explicit LocalFile(std::string path);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  int64_t size() const { return size_; }

  // The MD5 of its bytes, read from the first without moving the
  // descriptor's offset. A change while it is read is changed_error().
  std::string md5() const;
  // Whether its size, modification time or change time differ from when it was opened.
  bool changed() const;

 private:
  std::string path_;
  util::Fd fd_;
  int64_t size_ = 0;
  struct timespec mtime_ {};
  struct timespec ctime_ {};
};

// The failure of a file written to while it was digested or uploaded.
errors::CLIError changed_error(const std::string& name);

// One line of the upload cache.
struct CacheRecord {
  int64_t record_version = 0;
  std::string endpoint;
  std::string md5;
  int64_t size = 0;
  std::string name;
  std::string url;
  std::string key;
  std::string user_id;
  std::string uploaded_at;
  bool deleted = false;

  static constexpr auto fields() {
    using R = CacheRecord;
    using util::field;
    return util::record("CacheRecord", field("record_version", &R::record_version), field("endpoint", &R::endpoint),
                        field("md5", &R::md5), field("size", &R::size), field("name", &R::name),
                        field("url", &R::url), field("key", &R::key), field("user_id", &R::user_id).omit_when_empty(),
                        field("uploaded_at", &R::uploaded_at), field("deleted", &R::deleted).omit_when_empty());
  }
};

// "uploads.jsonl": append-only; for an endpoint and digest the newest line wins.
class Cache {
 public:
  // The wait for the file's lock ends with `ctx`.
  Cache(std::filesystem::path file, util::WallClock now, util::Context ctx, const util::Secrets* secrets = nullptr);
  // The newest line of this endpoint and digest, unless it is a dead mark.
  std::optional<CacheRecord> lookup(const std::string& endpoint, const std::string& md5) const;
  void put(CacheRecord r) const;
  // Marks the cached URL of this endpoint and digest as gone.
  void invalidate(const std::string& endpoint, const std::string& md5) const;

 private:
  std::filesystem::path file_;
  util::WallClock now_;
  util::Context ctx_;
  const util::Secrets* secrets_;
};

struct FileSpec {
  std::string md5;
  std::string content_type;
  int64_t size = 0;
};

struct Ticket {
  std::string md5;
  std::string key;
  std::string upload_url;
  std::string url;
  std::string content_type;
  int64_t size = 0;
};

using TicketsFn = std::function<std::vector<Ticket>(const util::Context&, const std::vector<FileSpec>&)>;
// Sends `size` bytes of the open file `fd` from its first byte; `name` is
// what a failure to read it calls it.
using PutFn = std::function<int(const util::Context&, const std::string& url, const std::string& content_type,
                                int64_t size, int fd, const std::string& name)>;
using HeadFn = std::function<int(const util::Context&, const std::string& url)>;

struct Uploader {
  std::string endpoint;
  std::string user_id;
  const Cache* cache = nullptr;
  TicketsFn tickets;
  PutFn put;
  HeadFn head;
  util::Notify notify;

  // The URL to send for a local file: a reachable cached upload, else a fresh one.
  std::string resolve(const util::Context& ctx, const std::string& path) const;
  // One fresh upload of the opened file with that digest.
  std::string transfer(const util::Context& ctx, const LocalFile& file, const std::string& md5) const;
  bool head_ok(const util::Context& ctx, const std::string& url) const;
};

// An error's text with every URL hidden: a signed upload URL is a secret.
// Of a failed request only what failed is kept, not the method and URL.
std::string transfer_error_text(const std::exception& e);

}  // namespace velmor::upload
