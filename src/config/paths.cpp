#include "config/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace velmor::config {

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// "<op> <path>: <system message>", the form every file error takes.
util::Error sys_error(const char* op, const fs::path& p, int err) {
  return util::Error(util::format("%s %s: %s", op, p.string(), std::strerror(err)));
}

void mkdir_all(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw sys_error("mkdir", dir, ENOTDIR);
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) mkdir_all(parent);
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw sys_error("mkdir", dir, err);
  }
}

// Creates the folder (and missing parents) owner-only and resets a folder
// that has other permissions to 0700; a failure to change them is ignored.
void ensure_private_dir(const fs::path& dir) {
  mkdir_all(dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 07777) != kDirMode) {
    (void)::chmod(dir.c_str(), kDirMode);
  }
}

// Makes sure the folder of a file exists owner-only and returns it. A bare
// file name lives in "."; the current folder is not re-permissioned.
fs::path prepare_folder(const fs::path& file) {
  fs::path dir = file.parent_path();
  if (dir.empty()) return ".";
  ensure_private_dir(dir);
  return dir;
}

std::string user_home_folder() {
  std::string home = util::getenv_str("HOME");
  if (!home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    home = found->pw_dir;
  }
  if (home.empty()) throw util::Error("cannot determine the user's home folder: $HOME is not set");
  return home;
}

// 0, or the errno of the failed write. A short write continues where it
// stopped; on a regular file that only happens when the device is full.
int write_all(int fd, std::string_view bytes) {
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

// Flushes a folder's entries so a rename in it survives a power cut. File
// systems that cannot sync a folder say so with EINVAL; that is not a failure.
void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw sys_error("open", dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != ENOTSUP) throw sys_error("sync", dir, err);
}

}  // namespace

fs::path home() {
  std::string configured = util::trim(util::getenv_str("VELMOR_HOME"));
  fs::path dir = configured.empty() ? fs::path(user_home_folder()) / ".velmor" : fs::path(configured);
  ensure_private_dir(dir);
  return dir;
}

fs::path path(std::string_view file_name) { return home() / fs::path(file_name); }

void write_file_secret(const fs::path& file, std::string_view bytes) {
  fs::path dir = prepare_folder(file);
  std::string tmp = (dir / ".tmp-XXXXXX").string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) throw sys_error("create temporary file in", dir, errno);

  auto fail = [&](const char* op, const fs::path& p, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return sys_error(op, p, err);
  };
  if (::fchmod(fd, kFileMode) != 0) throw fail("chmod", tmp, errno);
  if (int err = write_all(fd, bytes)) throw fail("write", tmp, err);
  if (::fsync(fd) != 0) throw fail("sync", tmp, errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) throw fail("close", tmp, errno);
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw util::Error(util::format("rename %s %s: %s", tmp, file.string(), std::strerror(err)));
  }
  sync_folder(dir);
  if (::chmod(file.c_str(), kFileMode) != 0) throw sys_error("chmod", file, errno);
}

void append_file_secret(const fs::path& file, std::string_view bytes) {
  prepare_folder(file);
  std::string line(bytes);
  if (line.empty() || line.back() != '\n') line += '\n';
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) throw sys_error("open", file, errno);
  int err = write_all(fd, line);
  ::close(fd);
  if (err) throw sys_error("write", file, err);
}

}  // namespace velmor::config
