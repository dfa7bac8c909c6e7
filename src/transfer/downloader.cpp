#include "transfer/downloader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "transport/client.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"
#include "util/url.hpp"

namespace fs = std::filesystem;

namespace velmor::transfer {

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kSavedMode = 0644;
constexpr size_t kPutAnswerLimit = 4096;
constexpr size_t kHeadAnswerLimit = 1024;
constexpr size_t kMaxExtension = 6;

// The path a save reports (and the ledger keeps), without "." elements,
// resolved ".." elements or doubled separators.
fs::path saved_path(const fs::path& folder, const std::string& name) { return (folder / name).lexically_normal(); }

// A regular file with content is there: an earlier save of the same name.
// The name itself must be that file: a link there may point at anything,
// and the save replaces the link, never what it points at.
bool already_saved(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

constexpr const char* kDownloadStem = ".velmor-dl-";
constexpr const char* kInlineStem = ".velmor-txt-";
// A temporary this old belongs to a run that was killed; a younger one may
// still be written by a run going on beside this one.
constexpr auto kStaleTemporary = std::chrono::hours(1);

// Removes what killed runs left in the folder: temporaries of ours whose
// modification time is more than an hour before `now`, a time read from the
// same file system so that a skewed clock of a network share does not
// matter. Best effort: a name that cannot be looked at or removed stays.
void remove_stale_temporaries(const fs::path& folder, const struct timespec& now) {
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(folder.empty() ? "." : folder.c_str()), &::closedir);
  if (!stream) return;
  const int dir = ::dirfd(stream.get());
  const time_t limit = std::chrono::duration_cast<std::chrono::seconds>(kStaleTemporary).count();
  auto older = [&](const struct timespec& t) {
    return t.tv_sec < now.tv_sec - limit || (t.tv_sec == now.tv_sec - limit && t.tv_nsec < now.tv_nsec);
  };
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    if (!util::starts_with(name, kDownloadStem) && !util::starts_with(name, kInlineStem)) continue;
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (older(st.st_mtim)) stale.emplace_back(name);
  }
  for (const auto& name : stale) (void)::unlinkat(dir, name.c_str(), 0);
}

// A saved name stays one name inside the output folder whatever the task id
// holds: separators and NUL become "_", and so does a leading dot, so that
// neither "." nor ".." nor a hidden file can come of it.
std::string safe_name(std::string name) {
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  if (!name.empty() && name.front() == '.') name.front() = '_';
  return name;
}

// The file system's present time, as it stamped the new temporary file.
struct timespec created(const util::AtomicWriter& tmp) {
  struct stat st {};
  if (::fstat(tmp.fd(), &st) != 0) return {};
  return st.st_mtim;
}

// Starts writing each few MiB of a download to disk while the next arrive,
// so that the flush before the file takes its name waits only for the tail
// rather than for the whole file. Where the system cannot be asked to start
// a write-back without waiting for it, the flush does it all.
class WriteBehind {
 public:
  explicit WriteBehind(const util::AtomicWriter& out) : out_(out) {}

  // After each write.
  void wrote() {
#ifdef __linux__
    const int64_t done = out_.written();
    if (done - started_ < kStep) return;
    // Only a hint: a failure here shows again in the flush.
    (void)::sync_file_range(out_.fd(), started_, done - started_, SYNC_FILE_RANGE_WRITE);
    started_ = done;
#endif
  }

 private:
  static constexpr int64_t kStep = int64_t{8} << 20;

  const util::AtomicWriter& out_;
  int64_t started_ = 0;  // bytes whose write-back has been started
};

// Tells the meter of one transfer's bytes and, at the latest when it goes
// out of scope, of its end.
class Metered {
 public:
  Metered(const Meter& meter, std::string name) : meter_(meter), name_(std::move(name)) {}
  ~Metered() { end(); }
  Metered(const Metered&) = delete;
  Metered& operator=(const Metered&) = delete;

  void update(int64_t done, int64_t total) {
    if (!meter_.update) return;
    meter_.update(name_, done, total);
    started_ = true;
  }
  void end() {
    if (started_ && meter_.end) meter_.end();
    started_ = false;
  }

 private:
  const Meter& meter_;
  std::string name_;
  bool started_ = false;
};

std::string too_large(const std::string& url, int64_t limit) {
  std::string size = limit % (1 << 20) == 0 ? util::format("%lld MiB", static_cast<long long>(limit >> 20))
                                            : util::format("%lld bytes", static_cast<long long>(limit));
  return util::format("download %s: the artifact is larger than %s", url, size);
}

}  // namespace

bool is_fetchable(std::string_view text) {
  auto u = util::parse_url(util::trim(text));
  return u && !u->host.empty() && (u->scheme == "http" || u->scheme == "https");
}

std::string url_extension(std::string_view url) {
  auto u = util::parse_url(url);
  if (!u) return ".bin";
  std::string path = util::unescape(u->path);
  std::string_view last = path;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos || last.size() - dot > kMaxExtension) return ".bin";
  // Only letters and digits: a decoded control byte, space or separator
  // would end up in a file name.
  const std::string_view ext = last.substr(dot + 1);
  const bool plain = std::all_of(ext.begin(), ext.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  if (!plain) return ".bin";
  return util::to_lower(last.substr(dot));
}

std::string file_name(std::string_view prefix, int index, std::string_view url) {
  // Joined by hand: a NUL in either part must reach safe_name, not end the text.
  return safe_name(std::string(prefix) + "-" + std::to_string(index) + url_extension(url));
}

std::string inline_file_name(std::string_view prefix, int index) {
  return safe_name(std::string(prefix) + "-" + std::to_string(index) + ".txt");
}

Downloader::Downloader(std::shared_ptr<transport::HttpClient> http, util::Notify notify, util::Duration idle_limit,
                       int64_t max_artifact_bytes)
    : http_(std::move(http)),
      notify_(std::move(notify)),
      idle_limit_(idle_limit),
      max_artifact_bytes_(max_artifact_bytes) {}

transport::HttpClient& Downloader::client() {
  if (!http_) http_ = std::make_shared<transport::HttpClient>(kTransferTimeout);
  return *http_;
}

void Downloader::notify(const std::string& line) const {
  if (notify_) notify_(line);
}

transport::HttpRequest Downloader::request(const std::string& method, const std::string& url) const {
  transport::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers.emplace_back("User-Agent", transport::user_agent());
  req.idle_limit = idle_limit_;
  req.speed_floor = speed_floor_;
  // Storage hands out URLs on hosts of its own and may move them on to
  // others: any web origin is followed, other schemes never.
  req.redirects = transport::RedirectRule::kAnyWeb;
  return req;
}

transport::HttpResponse Downloader::send(const util::Context& ctx, const transport::HttpRequest& req) {
  transport::HttpResponse resp = client().perform(ctx, req);
  if (!resp.ok()) transport::raise_failure(ctx, req, resp);
  return resp;
}

fs::path Downloader::fetch(const util::Context& ctx, const fs::path& folder, std::string_view prefix, int index,
                           const std::string& url_in) {
  // What was found fetchable with white space around it is fetched without.
  const std::string url = util::trim(url_in);
  util::make_dirs(folder, kFolderMode);
  fs::path path = saved_path(folder, file_name(prefix, index, url));
  if (already_saved(path)) {
    notify(util::format("already downloaded %s", path.string()));
    return path;
  }

  // The body goes straight to disk; an error answer's body is thrown away with the file.
  int64_t written = 0;
  util::write_atomic(path, kSavedMode, [&](util::AtomicWriter& tmp) {
    remove_stale_temporaries(folder, created(tmp));
    transport::HttpRequest req = request("GET", url);
    // A body longer than the limit fails the download: a file cut at the
    // limit would look whole to whoever opens it, so it is not saved at all.
    req.max_body = static_cast<size_t>(max_artifact_bytes_);
    WriteBehind behind(tmp);
    req.body_sink = [&tmp, &behind](std::string_view chunk) {
      tmp.write(chunk);
      behind.wrote();
      return true;
    };
    // A declared length over the limit stops the transfer before its first byte.
    const int64_t limit = max_artifact_bytes_;
    Metered meter(meter_, path.filename().string());
    req.progress = [&url, limit, &meter](int64_t done, int64_t expected) {
      if (expected > limit) throw util::Error(too_large(url, limit));
      meter.update(done, expected);
    };
    transport::HttpResponse resp = send(ctx, req);
    meter.end();
    if (resp.status != 200) throw util::Error(util::format("download %s: HTTP %d", url, resp.status));
    if (resp.truncated) throw util::Error(too_large(url, limit));
    written = tmp.written();
  }, kDownloadStem);
  notify(util::format("downloaded %s (%.1f KiB)", path.string(), static_cast<double>(written) / 1024.0));
  return path;
}

fs::path Downloader::write_inline(const fs::path& folder, std::string_view prefix, int index,
                                  std::string_view content) {
  util::make_dirs(folder, kFolderMode);
  fs::path path = saved_path(folder, inline_file_name(prefix, index));
  if (already_saved(path)) {
    notify(util::format("already saved %s", path.string()));
    return path;
  }
  int64_t written = 0;
  util::write_atomic(path, kSavedMode, [&](util::AtomicWriter& tmp) {
    tmp.write(content);
    if (content.empty() || content.back() != '\n') tmp.write("\n");
    written = tmp.written();
  }, kInlineStem);
  notify(util::format("saved %s (%lld bytes)", path.string(), static_cast<long long>(written)));
  return path;
}

int Downloader::put(const util::Context& ctx, const std::string& url, const std::string& content_type, int64_t size,
                    const fs::path& file) {
  // Without blocking, so that a FIFO in the file's place is refused rather than waited on.
  util::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw util::sys_error("open", file, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw util::sys_error("stat", file, errno);
  if (!S_ISREG(st.st_mode)) throw util::Error(util::format("%s is not a regular file", file.string()));
  return put_body(ctx, url, content_type, size, fd.get(), file.string(), file.filename().string());
}

int Downloader::put(const util::Context& ctx, const std::string& url, const std::string& content_type, int64_t size,
                    int fd, const std::string& name) {
  return put_body(ctx, url, content_type, size, fd, name, name);
}

int Downloader::put_body(const util::Context& ctx, const std::string& url, const std::string& content_type,
                         int64_t size, int fd, const std::string& label, const std::string& name) {
  transport::HttpRequest req = request("PUT", url);
  req.headers.emplace_back("Content-Type", content_type);
  transport::set_body_from_fd(req, fd, size, label);
  req.max_body = kPutAnswerLimit;
  Metered meter(meter_, name);
  req.progress = [&meter](int64_t done, int64_t total) { meter.update(done, total); };
  return send(ctx, req).status;
}

int Downloader::head(const util::Context& ctx, const std::string& url) {
  transport::HttpRequest req = request("HEAD", url);
  req.max_body = kHeadAnswerLimit;
  return send(ctx, req).status;
}

}  // namespace velmor::transfer
