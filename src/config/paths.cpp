/*
 * Locates the program's home folder, creates it, and reports what lets others write there. path
 * goes through home each time, so asking for a file's path also creates the folder and may reset
 * its mode. home_warnings looks without changing anything.
 */
#include "config/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace velmor::config {

namespace {

std::string user_home_folder(const util::Env& env) {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A result of 0 with `found` null means the account has no entry, hence both tests. `pw_dir`
  // points into `buf`, so it is copied while `buf` lives.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    home = found->pw_dir;
  }
  if (home.empty()) throw util::Error("cannot determine the user's home folder: $HOME is not set");
  return home;
}

}  // namespace

fs::path home(const util::Env& env) {
  const std::string configured = util::trim(env("VELMOR_HOME"));
  const bool is_default = configured.empty();
  const fs::path dir = is_default ? fs::path(user_home_folder(env)) / ".velmor" : fs::path(configured);
  util::make_private_dirs(dir);  // a folder it creates is 0700
  struct stat st {};
  // The mask takes in the setuid, setgid and sticky bits, so 02700 is reset as well.
  if (is_default && ::stat(dir.c_str(), &st) == 0 && (st.st_mode & 07777) != 0700) {
    (void)::chmod(dir.c_str(), 0700);  // where this fails, the files are owner-only anyway
  }
  return dir;
}

std::vector<std::string> home_warnings(const fs::path& dir) {
  struct stat st {};
  // A folder that cannot be examined yields no warning.
  if (::stat(dir.c_str(), &st) != 0) return {};
  const std::string consequence = "; anyone who can write there can redirect velmor's credentials";
  std::vector<std::string> out;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    out.push_back(util::format("%s is writable by others (mode %04o)", dir.string(),
                               static_cast<unsigned>(st.st_mode & 07777)) +
                  consequence);
  }
  if (st.st_uid != ::geteuid()) {
    out.push_back(util::format("%s is owned by another user (uid %u)", dir.string(), static_cast<unsigned>(st.st_uid)) +
                  consequence);
  }
  return out;
}

fs::path path(const util::Env& env, std::string_view file_name) { return home(env) / fs::path(file_name); }

}  // namespace velmor::config
