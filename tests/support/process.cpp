/*
 * Starts programs with exactly the arguments, environment and standard streams a test asks for,
 * and reaps them. Both ways of running share one spawn step that hands back the parent's pipe
 * ends. The blocking way polls all pipes together until both outputs end or time runs out, then
 * collects the exit status. The background way keeps the pipes and the pid in an object, where
 * exited_ records that the child has been reaped and guards later signals and waits.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace velmor::testing {
namespace {

// The child's pid and the parent's ends of its pipes; -1 stands for a pipe that was not asked for.
struct Spawned {
  int pid;
  int in_fd;
  int out_fd;
  int err_fd;
};

void set_nonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

Spawned spawn(const ProcessOptions& opts, bool want_stdin, bool want_stderr) {
  // Close-on-exec keeps these descriptors out of other children, which would otherwise hold a pipe
  // open and delay its end of file. The copies made by dup2 lose the flag, so this child keeps its
  // streams.
  int in[2] = {-1, -1}, out[2], err[2] = {-1, -1};
  if ((want_stdin && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 ||
      (want_stderr && ::pipe2(err, O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (want_stdin) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, opts.stdin_file.empty() ? "/dev/null" : opts.stdin_file.c_str(),
                                     O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (want_stderr) {
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  } else if (!opts.stderr_file.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, opts.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order added: relative stdin_file and stderr_file names were opened
  // from the parent's folder, while a relative program path is resolved from the new one.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  std::vector<std::string> env_strings;
  for (const auto& [k, v] : opts.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // Pointers are taken only once env_strings is full, since a growing vector moves its strings.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = opts.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent gives up the child's ends; with its own copy of the write end open, reading the
  // output would never reach end of file.
  if (want_stdin) ::close(in[0]);
  ::close(out[1]);
  if (want_stderr) ::close(err[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw std::runtime_error(std::string("spawn ") + args[0] + ": " + std::strerror(rc));
  return {pid, in[1], out[0], err[0]};
}

// An exit code passes through; death by a signal gives -1, with the signal's number stored if the
// caller gave a place for it.
int decode_status(int status, int* sig) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status) && sig) *sig = WTERMSIG(status);
  return -1;
}

}  // namespace

// SIGPIPE stays ignored for the whole test process from here on, so writing to a child that closed
// its input fails with an error instead of killing the test.
ProcessResult run_process(const ProcessOptions& opts) {
  ::signal(SIGPIPE, SIG_IGN);
  Spawned p = spawn(opts, opts.stdin_data.has_value(), true);
  std::string input = opts.stdin_data.value_or("");
  size_t written = 0;
  if (p.in_fd >= 0) {
    // A large input must not block the writer while the child is itself stuck on a full output
    // pipe.
    set_nonblock(p.in_fd);
    // Empty data still got a pipe; closing it now gives the child end of file at once.
    if (input.empty()) {
      ::close(p.in_fd);
      p.in_fd = -1;
    }
  }
  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {p.out_fd, POLLIN, 0};
    if (err_open) fds[n++] = {p.err_fd, POLLIN, 0};
    if (p.in_fd >= 0) fds[n++] = {p.in_fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The killed child is reaped below, so a timeout shows as exit code -1 with signal SIGKILL,
    // along with the output read so far.
    if (left.count() <= 0) {
      ::kill(p.pid, SIGKILL);
      break;
    }
    if (::poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == p.in_fd) {
        ssize_t w = ::write(p.in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Closing after the last byte tells the child its input is over. A child that stops
        // reading early just ends the feeding and is no error.
        if (w < 0 || written == input.size()) {
          ::close(p.in_fd);
          p.in_fd = -1;
        }
        continue;
      }
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (fds[i].fd == p.out_fd ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (fds[i].fd == p.out_fd) out_open = false; else err_open = false;
      }
    }
  }
  if (p.in_fd >= 0) ::close(p.in_fd);
  ::close(p.out_fd);
  ::close(p.err_fd);
  int status = 0;
  while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exit_code = decode_status(status, &r.signal);
  return r;
}

BackgroundProcess::BackgroundProcess(const ProcessOptions& opts) {
  ::signal(SIGPIPE, SIG_IGN);
  // Standard error is never a pipe here, as nothing would drain it.
  Spawned p = spawn(opts, opts.stdin_pipe, false);
  pid_ = p.pid;
  in_fd_ = p.in_fd;
  out_fd_ = p.out_fd;
}

BackgroundProcess::~BackgroundProcess() {
  // Kills and reaps a child the test left running, so that neither it nor a zombie stays behind.
  if (!exited_ && pid_ > 0) stop(SIGKILL);
  close_stdin();
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool BackgroundProcess::write_stdin(const std::string& text) {
  size_t done = 0;
  while (in_fd_ >= 0 && done < text.size()) {
    // A pipe may take only part of the text, so the loop goes on from what was accepted; the call
    // blocks while the pipe is full.
    const ssize_t w = ::write(in_fd_, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    done += static_cast<size_t>(w);
  }
  return in_fd_ >= 0;
}

void BackgroundProcess::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

void BackgroundProcess::signal(int signal_number) {
  // Once reaped, the pid may belong to another process, so no signal is sent.
  if (!exited_) ::kill(pid_, signal_number);
}

// The status is kept, so a repeated call returns the same code without waiting again.
int BackgroundProcess::wait() {
  if (!exited_) {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
  }
  return decode_status(status_, nullptr);
}

// Bytes behind the line feed stay in buffer_ for the next call: "ab\ncd" returns "ab" and keeps
// "cd". A partial line also survives a timeout, but at end of output a tail without a line feed is
// not returned.
std::optional<std::string> BackgroundProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto pos = buffer_.find('\n'); pos != std::string::npos) {
      std::string line = buffer_.substr(0, pos);
      buffer_.erase(0, pos + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    pollfd pfd{out_fd_, POLLIN, 0};
    // A timeout or an interrupting signal goes round again, and the deadline check decides whether
    // to give up.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(out_fd_, buf, sizeof buf);
    if (got <= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
      return std::nullopt;
    }
    buffer_.append(buf, static_cast<size_t>(got));
  }
}

int BackgroundProcess::stop(int signal_number) {
  if (exited_) return decode_status(status_, nullptr);
  ::kill(pid_, signal_number);
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
  return decode_status(status_, nullptr);
}

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    auto eq = s.find('=');
    // Splits at the first "=", so "A=b=c" gives "A" the value "b=c"; an entry without one is
    // skipped.
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  return env;
}

}  // namespace velmor::testing
