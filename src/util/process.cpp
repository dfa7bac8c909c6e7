/*
 * Runs other programs through posix_spawn, either to capture their standard output under a time
 * limit or to launch them and move on. Capturing reads a pipe until end of file or the deadline,
 * kills a late child and then reaps it; launching leaves the reaping to a detached thread. Both
 * build their argument list over a private copy of the command.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "util/error.hpp"
#include "util/strings.hpp"

extern char** environ;

namespace velmor::util {

namespace {

// The pointers lead into the strings of args, so args must outlive the result unchanged; the
// closing null marks the end of the list for posix_spawn.
std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Reaps the child so that it does not stay a zombie; a wait interrupted by a signal is simply
// restarted.
void wait_for(pid_t pid, int* status) {
  int ignored = 0;
  while (::waitpid(pid, status ? status : &ignored, 0) < 0 && errno == EINTR) {
  }
}

class SystemSpawner : public Spawner {
 public:
  explicit SystemSpawner(MonotonicClock clock) : clock_(std::move(clock)) {}

  std::optional<std::string> output(const std::vector<std::string>& command,
                                    std::chrono::milliseconds limit) override {
    if (command.empty()) return std::nullopt;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = command;
    auto argv = argv_of(args);
    // A tool that reports settings needs no environment of ours.
    char* envp[] = {nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      return std::nullopt;
    }
    std::string text;
    bool timed_out = false;
    const auto deadline = clock_() + limit;
    for (;;) {
      // Rounded up, so that 0.4 ms left polls for 1 ms instead of counting as expired.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      pollfd pfd{out[0], POLLIN, 0};
      int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
      // No data yet or an interrupted poll: the deadline check at the top of the loop decides
      // whether to go on.
      if (n <= 0) continue;
      char buf[4096];
      ssize_t got = ::read(out[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // Zero bytes means that no write end is open any more, which is why the parent closed its
      // own copy after the spawn.
      if (got <= 0) break;
      text.append(buf, static_cast<size_t>(got));
    }
    ::close(out[0]);
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    wait_for(pid, &status);
    // Death by a signal counts as failure too; a program that exits 0 without printing gives an
    // empty string, not nullopt.
    if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
  }

  void start(const std::vector<std::string>& command) override {
    if (command.empty()) throw Error("exec: no program given");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child must not write into our result document or read our input.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = command;
    auto argv = argv_of(args);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns the error number itself, so the text comes from rc and not from errno.
    if (rc != 0) throw Error("exec " + quote(command.front()) + ": " + std::strerror(rc));
    std::thread([pid] { wait_for(pid, nullptr); }).detach();
  }

 private:
  MonotonicClock clock_;
};

}  // namespace

std::shared_ptr<Spawner> system_spawner(MonotonicClock clock) {
  if (!clock) throw std::logic_error("the process spawner needs a monotonic clock");
  return std::make_shared<SystemSpawner>(std::move(clock));
}

}  // namespace velmor::util
