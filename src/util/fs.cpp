#include "util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "util/error.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace velmor::util {

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

Fd open_or_throw(const char* op, const fs::path& p, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw sys_error(op, p, errno);
  return Fd(fd);
}

// Refuses what is not a regular file, before anything is read from or
// written to it.
void require_regular(const char* op, const fs::path& p, const Fd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw sys_error(op, p, errno);
  if (S_ISDIR(st.st_mode)) throw sys_error(op, p, EISDIR);
  if (!S_ISREG(st.st_mode)) throw Error(format("%s %s: not a regular file", op, p.string()));
}

fs::path folder_of(const fs::path& file) {
  fs::path dir = file.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Flushes a folder's entries so a rename in it survives a power cut. File
// systems that cannot sync a folder say so with EINVAL; that is not a failure.
void sync_folder(const fs::path& dir) {
  Fd fd = open_or_throw("open", dir, O_RDONLY | O_DIRECTORY);
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) throw sys_error("sync", dir, errno);
}

// Temporary files of a target are named ".tmp-<name>-XXXXXX", so that the
// next writer, holding the target's lock, knows every one of them is left
// over from a write that was killed. Earlier releases named them
// ".tmp-XXXXXX" for every target; those are left over too.
std::string temp_prefix(const fs::path& file) { return ".tmp-" + file.filename().string() + "-"; }

bool is_legacy_temp(std::string_view name) {
  if (!starts_with(name, ".tmp-") || name.size() != 11) return false;
  for (char c : name.substr(5)) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

void remove_stale_temps(const fs::path& file) {
  const fs::path dir = folder_of(file);
  const std::string prefix = temp_prefix(file);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;  // the write that follows reports what is wrong with the folder
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if ((starts_with(name, prefix) && name.size() == prefix.size() + 6) || is_legacy_temp(name)) {
      stale.emplace_back(name);
    }
  }
  ::closedir(d);
  for (const auto& name : stale) (void)::unlink((dir / name).c_str());
}

}  // namespace

Error sys_error(const char* op, const fs::path& p, int err) {
  return Error(format("%s %s: %s", op, p.string(), std::generic_category().message(err)));
}

Fd::~Fd() { (void)close(); }

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = other.release();
  }
  return *this;
}

int Fd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int Fd::close() noexcept {
  if (fd_ < 0) return 0;
  // The descriptor is released even when close reports an error (EINTR
  // included); closing it again could close another thread's descriptor.
  int rc = ::close(release());
  return rc == 0 ? 0 : errno;
}

int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

namespace {

// Opens a file for reading without waiting (a FIFO is refused afterwards,
// not waited on); an empty Fd when it does not exist.
Fd open_regular_for_read(const fs::path& file) {
  int raw;
  do {
    raw = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return Fd();
    throw sys_error("open", file, errno);
  }
  Fd fd(raw);
  require_regular("read", file, fd);
  return fd;
}

}  // namespace

std::optional<std::string> read_file(const fs::path& file, std::size_t limit) {
  Fd fd = open_regular_for_read(file);
  if (!fd) return std::nullopt;
  const auto too_large = [&] {
    return Error(format("read %s: larger than %zu bytes", file.string(), limit));
  };
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && static_cast<std::size_t>(st.st_size) > limit) throw too_large();
  // The size is checked again while reading: the file may grow meanwhile.
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw sys_error("read", file, errno);
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > limit) throw too_large();
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

std::optional<Fd> open_pipe_for_read(const fs::path& file) {
  int raw;
  do {
    raw = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::nullopt;
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
  return fd;
}

namespace {

// Reads `fd` from where it stands to its end, handing over whole lines many
// at a time; the last line, when it lacks a line end, goes too only when
// `tail`. Returns the bytes handed over.
uint64_t read_blocks_from(int fd, const fs::path& file, const std::function<void(std::string_view)>& block,
                          std::size_t max_line, bool tail) {
  // Reads that fill the buffer make it grow, up to kBigBlock, so that a big
  // file takes few calls; a line that does not fit makes it grow up to
  // max_line.
  constexpr std::size_t kBigBlock = 1u << 20;
  std::string buf(std::min<std::size_t>(64u << 10, max_line), '\0');
  std::size_t end = 0;  // bytes held, from the start of a line
  uint64_t given = 0;
  for (;;) {
    const std::size_t want = buf.size() - end;
    ssize_t n = ::read(fd, buf.data() + end, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw sys_error("read", file, errno);
    if (n == 0) break;
    end += static_cast<std::size_t>(n);
    if (const void* nl = ::memrchr(buf.data(), '\n', end)) {
      const std::size_t whole = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
      block(std::string_view(buf.data(), whole));
      given += whole;
      std::memmove(buf.data(), buf.data() + whole, end - whole);
      end -= whole;
    }
    if (end == buf.size()) {
      if (buf.size() >= max_line) {
        throw Error(format("read %s: a line is longer than %zu bytes", file.string(), max_line));
      }
      buf.resize(std::min(buf.size() * 2, max_line));
    } else if (static_cast<std::size_t>(n) == want && buf.size() < std::min(kBigBlock, max_line)) {
      buf.resize(std::min({buf.size() * 2, kBigBlock, max_line}));
    }
  }
  if (end > 0 && tail) {
    block(std::string_view(buf.data(), end));
    given += end;
  }
  return given;
}

}  // namespace

bool read_blocks(const fs::path& file, const std::function<void(std::string_view)>& block, std::size_t max_line) {
  Fd fd = open_regular_for_read(file);
  if (!fd) return false;
  read_blocks_from(fd.get(), file, block, max_line, true);
  return true;
}

bool read_appended(const fs::path& file, FileMark& mark, const std::function<void(std::string_view)>& block,
                   std::size_t max_line) {
  Fd fd = open_regular_for_read(file);
  if (!fd) {
    const bool same = mark.offset == 0;
    mark = {};
    return same;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw sys_error("stat", file, errno);
  if (mark.offset > 0 &&
      (st.st_dev != mark.dev || st.st_ino != mark.ino || static_cast<uint64_t>(st.st_size) < mark.offset)) {
    mark = {};
    return false;
  }
  mark.dev = st.st_dev;
  mark.ino = st.st_ino;
  if (::lseek(fd.get(), static_cast<off_t>(mark.offset), SEEK_SET) < 0) throw sys_error("seek", file, errno);
  mark.offset += read_blocks_from(fd.get(), file, block, max_line, false);
  return true;
}

bool read_lines(const fs::path& file, const std::function<void(std::string_view)>& line, std::size_t max_line) {
  return read_blocks(
      file,
      [&](std::string_view block) {
        while (!block.empty()) {
          const size_t nl = block.find('\n');
          std::string_view text = block.substr(0, nl);
          if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
          line(text);
          if (nl == std::string_view::npos) break;
          block.remove_prefix(nl + 1);
        }
      },
      max_line);
}

namespace {

bool make_dirs_with(const fs::path& dir, mode_t mode, bool exact) {
  if (dir.empty()) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    throw sys_error("mkdir", dir, ENOTDIR);
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) make_dirs_with(parent, mode, exact);
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    throw sys_error("mkdir", dir, err);
  }
  // The umask may have taken bits the owner needs.
  if (exact) (void)::chmod(dir.c_str(), mode);
  return true;
}

}  // namespace

bool make_dirs(const fs::path& dir, mode_t mode) { return make_dirs_with(dir, mode, false); }

bool make_private_dirs(const fs::path& dir) { return make_dirs_with(dir, kDirMode, true); }

namespace {

// Flushes a file's bytes and what reading them back needs (its size), but
// not its times, where the system tells the two apart.
int sync_data(int fd) {
#ifdef __linux__
  return ::fdatasync(fd);
#else
  return ::fsync(fd);
#endif
}

}  // namespace

void AtomicWriter::write(std::string_view bytes) {
  if (int err = write_all(fd_, bytes)) throw sys_error("write", path_, err);
  written_ += static_cast<int64_t>(bytes.size());
}

void write_atomic(const fs::path& file, mode_t mode, const std::function<void(AtomicWriter& out)>& fill,
                  std::string_view prefix) {
  const fs::path dir = folder_of(file);
  std::string tmp = (dir / ((prefix.empty() ? temp_prefix(file) : std::string(prefix)) + "XXXXXX")).string();
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) throw sys_error("create temporary file in", dir, errno);

  bool placed = false;
  struct Cleanup {
    Fd& fd;
    const std::string& tmp;
    const bool& placed;
    ~Cleanup() {
      if (placed) return;
      (void)fd.close();
      (void)::unlink(tmp.c_str());
    }
  } cleanup{fd, tmp, placed};

  // The mode first, so that no reader ever sees the content under a wider one.
  if (::fchmod(fd.get(), mode) != 0) throw sys_error("chmod", tmp, errno);
  AtomicWriter out(fd.get(), tmp);
  fill(out);
  if (sync_data(fd.get()) != 0) throw sys_error("sync", tmp, errno);
  if (int err = fd.close()) throw sys_error("close", tmp, err);
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    throw Error(format("rename %s %s: %s", tmp, file.string(), std::generic_category().message(errno)));
  }
  placed = true;
  sync_folder(dir);
}

namespace {

constexpr auto kFirstLockPause = std::chrono::milliseconds(2);
constexpr auto kLongestLockPause = std::chrono::milliseconds(50);

// A pause between two tries of a lock, cut short when the context is
// cancelled or reaches its deadline. Real time: the holder is another
// process, which runs on no clock of ours.
void lock_pause(const Context& ctx, std::chrono::milliseconds pause) {
  if (auto deadline = ctx.deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - ctx.now());
    pause = std::max(std::chrono::milliseconds(0), std::min(pause, left));
  }
  pollfd pfd{ctx.wake_fd(), POLLIN, 0};
  (void)::poll(pfd.fd >= 0 ? &pfd : nullptr, pfd.fd >= 0 ? 1 : 0, static_cast<int>(pause.count()));
}

// A blocking flock hears neither a cancel nor a deadline, so the lock is
// tried without blocking, with a short pause that grows between tries.
void lock_watching(int fd, const fs::path& lock_path, const Context& ctx) {
  auto pause = kFirstLockPause;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throw sys_error("lock", lock_path, errno);
    ctx.check();
    lock_pause(ctx, pause);
    ctx.check();
    pause = std::min(pause * 2, kLongestLockPause);
  }
}

}  // namespace

LockedFile::LockedFile(fs::path file, const Context& ctx) : file_(std::move(file)) {
  make_private_dirs(folder_of(file_));
  fs::path lock_path = file_;
  lock_path += ".lock";
  // Not following a link: the lock file is created by this program alone.
  lock_ = open_or_throw("open", lock_path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, kFileMode);
  struct stat st {};
  if (::fstat(lock_.get(), &st) == 0 && (st.st_mode & 07777) != kFileMode) (void)::fchmod(lock_.get(), kFileMode);
  lock_watching(lock_.get(), lock_path, ctx);
}

std::optional<std::string> LockedFile::read(std::size_t limit) const { return read_file(file_, limit); }

void LockedFile::replace(std::string_view bytes) const {
  // Holding the lock, every temporary of this file is one a killed write left.
  remove_stale_temps(file_);
  write_atomic(file_, kFileMode, [&](AtomicWriter& out) { out.write(bytes); });
  if (::chmod(file_.c_str(), kFileMode) != 0) throw sys_error("chmod", file_, errno);
}

void LockedFile::append_line(std::string_view bytes) const {
  std::string line(bytes);
  if (line.empty() || line.back() != '\n') line += '\n';
  Fd fd = open_or_throw("open", file_, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, kFileMode);
  require_regular("write", file_, fd);
  if (int err = write_all(fd.get(), line)) throw sys_error("write", file_, err);
}

bool LockedFile::remove() const {
  remove_stale_temps(file_);
  if (::unlink(file_.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw sys_error("remove", file_, errno);
}

void write_file_secret(const fs::path& file, std::string_view bytes, const Context& ctx) {
  LockedFile(file, ctx).replace(bytes);
}

void append_file_secret(const fs::path& file, std::string_view bytes, const Context& ctx) {
  LockedFile(file, ctx).append_line(bytes);
}

void locked_update(const fs::path& file, const FileChange& change, const Context& ctx, std::size_t limit) {
  LockedFile locked(file, ctx);
  if (auto next = change(locked.read(limit))) locked.replace(*next);
}

std::optional<HeldLock> HeldLock::try_take(const fs::path& path) {
  make_private_dirs(folder_of(path));
  for (;;) {
    Fd fd = open_or_throw("open", path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, kFileMode);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::nullopt;
      if (errno != EINTR) throw sys_error("lock", path, errno);
    }
    // The holder before us may have removed the file after we opened it:
    // then this lock guards nothing, and the file to lock is a new one.
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) != 0) throw sys_error("stat", path, errno);
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      return HeldLock(path, std::move(fd));
    }
  }
}

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

HeldLock::~HeldLock() { release(); }

void HeldLock::release() noexcept {
  if (!fd_) return;
  // Removed while still held: whoever opens the name next makes a new file.
  (void)::unlink(path_.c_str());
  fd_.close();
}

}  // namespace velmor::util
