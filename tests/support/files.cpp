/*
 * Helpers for tests of file code: one drives the same body from several processes at once, one
 * spots temporary files by name, and one lists path contents a reader must refuse. The first forks
 * all its children before it opens a shared gate, then counts the bad exits.
 */
#include "support/files.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

#include "util/fs.hpp"

namespace fs = std::filesystem;

namespace velmor::testing {

int run_in_processes(int n, const std::function<void(int)>& body) {
  int gate[2];
  if (::pipe(gate) != 0) throw std::runtime_error("pipe failed");
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // Each child drops its own copy of the write end, since one left open would keep the blocked
    // reads from seeing end of file.
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
      int code = 0;
      try {
        body(i);
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // releases every child at once
  int failed = 0;
  for (pid_t pid : children) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A body that throws exits with 1; that, another non-zero code and death by a signal each
    // count once.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  return failed;
}

std::vector<std::string> temp_files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // A prefix test: ".tmp-1" matches, "a.tmp-1" does not.
    if (name.rfind(".tmp-", 0) == 0) out.push_back(name);
  }
  return out;
}

const std::vector<HostileFile>& hostile_files() {
  static const std::vector<HostileFile> cases = {
      {"fifo", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, "not a regular file"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, "Is a directory"},
      {"oversized",
       [](const fs::path& p) {
         FILE* f = std::fopen(p.c_str(), "wb");
         std::string chunk(1 << 16, ' ');
         // Whole chunks are written until the total passes the limit: were it 131072, the passes
         // at 0, 65536 and 131072 would leave 196608 bytes.
         for (size_t written = 0; written <= util::kRecordFileLimit; written += chunk.size()) {
           std::fwrite(chunk.data(), 1, chunk.size(), f);
         }
         std::fclose(f);
       },
       "larger than"},
  };
  return cases;
}

}  // namespace velmor::testing
