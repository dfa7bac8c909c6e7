/*
 * Turns a local media file into a public URL by way of a signed upload. Uploader::resolve() drives
 * it: the path is validated, a LocalFile opens the file once and notes its size and times, and its
 * MD5 together with the endpoint is the key into the cache. A cached URL that still answers ends
 * the work there. Otherwise transfer() asks for a ticket, sends the same descriptor, makes sure
 * the file did not change and only then records the URL. The cache file only grows, so a dead URL
 * is marked by a further line.
 */
#include "upload/uploader.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "errors/errors.hpp"
#include "transport/errors.hpp"
#include "util/fs.hpp"
#include "util/json_scan.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"

namespace velmor::upload {

namespace {

using errors::CLIError;

// The cache's lines are small: one that does not fit in 1 MiB is not ours.
constexpr size_t kMaxCacheLine = 1u << 20;

struct TypeEntry {
  const char* ext;
  const char* type;
};
// The one list of supported types: check() refuses an extension that is not here. Extensions are
// lower case with their dot, as extension_of() returns them. The array's size must equal the
// number of rows, since a spare element would hold null pointers for content_type_for() to compare
// with.
constexpr std::array<TypeEntry, 21> kTypes = {{
    {".png", "image/png"},   {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},     {".webp", "image/webp"},
    {".gif", "image/gif"},   {".bmp", "image/bmp"},        {".tif", "image/tiff"},      {".tiff", "image/tiff"},
    {".heic", "image/heic"}, {".avif", "image/avif"},      {".mp4", "video/mp4"},       {".mov", "video/quicktime"},
    {".webm", "video/webm"}, {".m4v", "video/x-m4v"},      {".mkv", "video/x-matroska"}, {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},   {".m4a", "audio/mp4"},        {".aac", "audio/aac"},       {".flac", "audio/flac"},
    {".ogg", "audio/ogg"},
}};

std::string base_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

std::string extension_of(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  // Cutting at the last separator first keeps dots in folder names out: "shots.v2/clip" gives "",
  // "a/Photo.JPG" gives ".jpg" and "x.tar.gz" gives ".gz".
  const std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : util::to_lower(last.substr(dot));
}

std::string content_type_for(std::string_view path) {
  const std::string ext = extension_of(path);
  for (const auto& t : kTypes) {
    if (ext == t.ext) return t.type;
  }
  return {};
}

namespace {

// What a file that the uploader cannot read as one file is.
std::string kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

// The refusals of validate(), over what the path (or the opened file) is;
// `via_link` when the path is a symbolic link to it.
void check(const std::string& path, const struct stat& st, bool via_link) {
  // Folders come before the general test for regular files to get a message of their own.
  if (S_ISDIR(st.st_mode)) {
    throw errors::invalid_argument(path + " is a directory", "pass a single media file, not a directory");
  }
  if (!S_ISREG(st.st_mode)) {
    throw errors::invalid_argument(
        path + " is " + (via_link ? "a symbolic link to " : "") + kind_of(st.st_mode) + ", not a regular file",
        "pass a regular media file");
  }
  const auto size = static_cast<int64_t>(st.st_size);
  if (size == 0) throw errors::invalid_argument(path + " is empty", "pass a non-empty media file");
  // The limit itself is allowed: 104857600 bytes pass and one more is refused.
  if (size > kMaxUploadBytes) {
    throw errors::invalid_argument(
        util::format("%s is %.1f MiB, over the 100 MiB limit", path, static_cast<double>(size) / (1024.0 * 1024.0)),
        "the server accepts files up to 100 MiB; downscale or trim the asset");
  }
  // The type is judged by the name alone; no content is read.
  if (content_type_for(path).empty()) {
    throw errors::invalid_argument("unsupported file type " + util::quote(extension_of(path)) + " for " + path,
                                   "use a supported image, video or audio file");
  }
}

std::string errno_text(int err) { return std::strerror(err); }

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Feeds blocks to an MD5 digest.
class Md5 {
 public:
  Md5() : md_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    // OpenSSL can refuse MD5, for instance in a FIPS setup, so the start is checked. md_ is
    // already built by then and frees the context as the exception leaves.
    if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_md5(), nullptr) != 1) {
      throw util::Error("md5: cannot start a digest");
    }
  }
  void update(const char* data, size_t len) { EVP_DigestUpdate(md_.get(), data, len); }
  // Ends the digest, so it is called once, after the last update().
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_.get(), digest, &len);
    return util::hex_lower(digest, len);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_;
};

constexpr size_t kDigestBlock = 1 << 20;

}  // namespace

void validate(const std::filesystem::path& path) {
  const std::string p = path.string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Copied at once, because building a message may alter errno.
    const int err = errno;
    // A dangling link or a missing folder on the way is as missing as the file.
    if (err == ENOENT || err == ENOTDIR) {
      throw errors::invalid_argument("local file not found: " + p,
                                     "check the path, or pass an https:// URL or task:<task_id> reference instead");
    }
    throw util::Error("stat " + p + ": " + errno_text(err));
  }
  struct stat link {};
  // stat() followed a link, so seeing the link itself takes lstat(). The answer only changes the
  // wording of a refusal, and a failed lstat() counts as no link.
  const bool via_link = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  check(p, st, via_link);
}

std::string file_md5(const std::filesystem::path& path) {
  // Without blocking, so that a named pipe cannot hold the run.
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw util::Error("open " + path.string() + ": " + errno_text(errno));
  Md5 md;
  std::vector<char> buf(kDigestBlock);
  // Reads to the end of the file whatever its length, without the comparison of size and times
  // that LocalFile::md5() makes.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // An interrupted read delivered no bytes, so repeating it neither skips nor doubles any.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw util::Error("read " + path.string() + ": " + errno_text(errno));
    if (n == 0) break;
    md.update(buf.data(), static_cast<size_t>(n));
  }
  return md.hex();
}

LocalFile::LocalFile(std::string path) : path_(std::move(path)) {
  // Without blocking, so that a named pipe put in the file's place since it
  // was validated is refused below rather than waited on.
  fd_ = util::Fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd_) throw util::Error("open " + path_ + ": " + errno_text(errno));
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) throw util::Error("stat " + path_ + ": " + errno_text(errno));
  // The rules are applied again to the opened file, since the path may have named another one when
  // validate() looked. A descriptor already stands for a link's target, hence false.
  check(path_, st, false);
  // What changed() compares with later; taken from the same fstat() result that passed the check.
  size_ = static_cast<int64_t>(st.st_size);
  mtime_ = st.st_mtim;
  ctime_ = st.st_ctim;
}

// The change time is compared too because a writer can set the modification time back but not, by
// ordinary means, the change time. A mere chmod therefore counts as a change as well, and so does
// a failed fstat().
bool LocalFile::changed() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return true;
  return static_cast<int64_t>(st.st_size) != size_ || !same_time(st.st_mtim, mtime_) || !same_time(st.st_ctim, ctime_);
}

std::string LocalFile::md5() const {
  Md5 md;
  std::vector<char> buf(kDigestBlock);
  // With a size of 10, an unchanged file gives 10 bytes, then 0, and the loop ends at offset 10.
  // One that grew to 12 ends at 12 and one cut to 7 at 7, and both fail the comparison below. A
  // file that keeps growing cannot hold the loop, which stops once the offset passes the size.
  int64_t offset = 0;
  // One byte past the size it had tells a file that grew.
  while (offset <= size_) {
    const ssize_t n = ::pread(fd_.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw util::Error("read " + path_ + ": " + errno_text(errno));
    if (n == 0) break;
    md.update(buf.data(), static_cast<size_t>(n));
    offset += n;
  }
  // The offset reveals a different length; changed() also catches bytes rewritten in place.
  if (offset != size_ || changed()) throw changed_error(base_name(path_));
  return md.hex();
}

errors::CLIError changed_error(const std::string& name) {
  return errors::internal_error(name + " changed while it was being uploaded; run again when it is complete");
}

Cache::Cache(std::filesystem::path file, util::WallClock now, util::Context ctx, const util::Secrets* secrets)
    : file_(std::move(file)), now_(std::move(now)), ctx_(std::move(ctx)), secrets_(secrets) {}

std::optional<CacheRecord> Cache::lookup(const std::string& endpoint, const std::string& md5) const {
  // Every line is read; the last one for this endpoint and digest wins.
  std::optional<CacheRecord> newest;
  CacheRecord line;
  util::read_lines(
      file_,
      [&](std::string_view text) {
        text = util::trim_view(text);
        if (text.empty()) return;
        // The record is reused for each line, and put() leaves out a false "deleted". Without
        // clearing, a live line could inherit the mark of a dead one before it.
        util::clear_record(line);
        // A line that does not parse is passed over, so the others still count.
        if (!util::scan_record(text, line)) return;
        if (line.endpoint == endpoint && line.md5 == md5) newest = line;
      },
      kMaxCacheLine);
  // The mark is judged only after the last line. For the lines live, dead, live the third is
  // returned; for live, dead nothing is, whereas skipping dead lines in the loop would bring the
  // first URL back.
  if (!newest || newest->deleted) return std::nullopt;
  return newest;
}

void Cache::put(CacheRecord r) const {
  r.record_version = 1;
  if (r.uploaded_at.empty()) r.uploaded_at = util::format_rfc3339_utc(now_());
  std::string text = util::to_json(util::write_record(r), false);
  // Applied to the finished JSON text, so that no field needs its own redaction.
  if (secrets_) text = secrets_->redact(std::move(text));
  util::append_file_secret(file_, text, ctx_);
}

void Cache::invalidate(const std::string& endpoint, const std::string& md5) const {
  // Only the two key fields and the mark matter to lookup(); the rest stays at its defaults.
  CacheRecord dead;
  dead.endpoint = endpoint;
  dead.md5 = md5;
  dead.deleted = true;
  put(std::move(dead));
}

bool Uploader::head_ok(const util::Context& ctx, const std::string& url) const {
  // With no means to ask, a cached URL counts as unreachable and resolve() uploads afresh.
  if (!head) return false;
  try {
    const int status = head(ctx, url);
    return status == 200 || status == 206;
  } catch (const std::exception&) {
    // Throws if the request failed because the run was cancelled or timed out. Returning false
    // then would make resolve() mark a URL as dead that may well be alive.
    ctx.check();
    return false;
  }
}

std::string Uploader::resolve(const util::Context& ctx, const std::string& path) const {
  // Comes before the open so that a missing file gets the advice on what to pass instead, not a
  // bare open error.
  validate(path);
  // Opened before anything else: a file that cannot be opened fails here,
  // before any request, and the digest is of the bytes that are sent.
  const LocalFile file(path);
  const std::string md5 = file.md5();
  if (cache) {
    if (auto hit = cache->lookup(endpoint, md5); hit && !hit->url.empty()) {
      if (head_ok(ctx, hit->url)) {
        if (notify) notify("reusing uploaded " + base_name(path) + " -> " + hit->url);
        return hit->url;
      }
      if (notify) notify("cached upload for " + base_name(path) + " is no longer reachable; re-uploading");
      // Written before the new upload, so that a later run does not try the dead URL again even if
      // this upload fails.
      cache->invalidate(endpoint, md5);
    }
  }
  return transfer(ctx, file, md5);
}

std::string Uploader::transfer(const util::Context& ctx, const LocalFile& file, const std::string& md5) const {
  if (!tickets || !put) {
    throw errors::internal_error("the uploader is not wired up",
                                 "report this; meanwhile pass an https:// URL or task:<task_id>");
  }
  const std::string& path = file.path();
  const int64_t size = file.size();
  const std::string type = content_type_for(path);
  if (type.empty()) {
    throw errors::invalid_argument("no upload content type for " + path, "use a supported image, video or audio file");
  }
  const std::string name = base_name(path);
  const std::vector<Ticket> answer = tickets(ctx, {FileSpec{md5, type, size}});
  if (answer.empty()) {
    throw errors::internal_error("the server signed no upload for " + name,
                                 "retry once; if it persists, pass an https:// URL instead");
  }
  // One file was asked for, so only the first ticket is used.
  const Ticket& t = answer.front();
  if (notify) notify(util::format("uploading %s (%.1f KiB)", name, static_cast<double>(size) / 1024.0));
  int status = 0;
  try {
    // The content type sent is the ticket's, not the one worked out above. The descriptor still
    // stands at the first byte because md5() reads with pread().
    status = put(ctx, t.upload_url, t.content_type, size, file.fd(), name);
  } catch (const util::Cancelled&) {
    // Passed on as it is; the next handler would report an interrupt as a network failure.
    throw;
  } catch (const std::exception& e) {
    // A file cut short or grown under the upload fails the request in ways
    // that look like the network's fault; it is not.
    if (file.changed()) throw changed_error(name);
    throw errors::network_error("could not upload " + name + ": " + transfer_error_text(e),
                                "check the network and run the command again; uploading costs no credits",
                                util::capture(e));
  }
  // Whatever storage answered, the stored bytes need not be the digested ones.
  if (file.changed()) throw changed_error(name);
  // Reached only with an unchanged file, so the digest may be recorded for this URL.
  if (status == 200 || status == 201 || status == 204) {
    if (t.url.empty()) {
      throw errors::internal_error("the upload succeeded but the server returned no URL for " + name,
                                   "retry once; if it persists, pass an https:// URL instead");
    }
    if (cache) {
      CacheRecord r;
      r.endpoint = endpoint;
      r.md5 = md5;
      r.size = size;
      r.name = name;
      r.url = t.url;
      r.key = t.key;
      r.user_id = user_id;
      try {
        cache->put(std::move(r));
      } catch (const std::exception& e) {
        // The upload itself succeeded, so a failing cache costs a notice and not the result; the
        // URL is still returned.
        if (notify) notify(std::string("uploaded, but the upload cache could not be updated: ") + e.what());
      }
    }
    if (notify) notify("uploaded " + name + " -> " + t.url);
    return t.url;
  }
  CLIError err(errors::code::kInternal,
               util::format("the storage service rejected the upload of %s (HTTP %d)", name, status),
               "run the command again — an upload ticket is short-lived and costs no credits; if it repeats, pass an "
               "https:// URL instead");
  err.with_http(status, 0);
  throw err;
}

std::string transfer_error_text(const std::exception& e) {
  static const RE2 kUrl(R"re(https?://[^\s"']+)re");
  const auto* request = util::find_in_chain<transport::NetworkError>(e);
  std::string text = request ? request->detail() : std::string(e.what());
  RE2::GlobalReplace(&text, kUrl, "[REDACTED_UPLOAD_URL]");
  return text;
}

}  // namespace velmor::upload
