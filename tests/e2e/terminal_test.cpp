#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/emulator.hpp"
#include "support/velmor.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The velmor binary on the slave side of a pseudo-terminal that is its
// controlling terminal and all three standard streams. The test keeps the
// slave open too, to read the terminal's modes and to keep the master
// readable after the child ends.
class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& args, const velmor::testing::TempDir& home,
              const std::vector<std::string>& extra_env = {}) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (!name) return;
    const std::string slave_name = name;
    slave_ = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    if (slave_ < 0) return;

    // Everything the child needs is made before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> words = {VELMOR_BIN};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.str(), "VELMOR_HOME=" + (home.path() / ".velmor").string(),
                                    "TERM=dumb"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      const int tty = ::open(slave_name.c_str(), O_RDWR);
      if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(126);
      for (int fd = 0; fd < 3; ++fd) ::dup2(tty, fd);
      if (tty > 2) ::close(tty);
      ::close(master_);
      ::close(slave_);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }

  ~TerminalRun() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  bool echo_on() const {
    termios t{};
    return ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }

  // Polls `done` until it holds or `limit` passes.
  template <class F>
  static bool poll_until(F done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // The exit status once the child ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    poll_until(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
          return status_.has_value();
        },
        limit);
    return status_;
  }

  // What the child wrote to the terminal so far (kept across calls).
  const std::string& output() {
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) seen_.append(buf, static_cast<size_t>(n));
    return seen_;
  }

  // Types on the terminal's keyboard.
  void type(const std::string& text) const { (void)!::write(master_, text.data(), text.size()); }

 private:
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string seen_;
};

// A secret read from a terminal turns echo off; an interrupt, a termination
// or a hang-up ends the read at once with the cancellation error, and the
// terminal has its echo back.
TEST(TerminalPrompt, SignalEndsASecretReadAndRestoresEcho) {
  struct Case {
    int signal;
    const char* name;
  };
  for (const Case& k : {Case{SIGINT, "SIGINT"}, Case{SIGTERM, "SIGTERM"}, Case{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(k.name);
    velmor::testing::TempDir home;
    TerminalRun run({"config", "set-google-client", "client-1.apps.example", "--secret-stdin"}, home);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(TerminalRun::poll_until([&] { return !run.echo_on(); }, 30000ms))
        << "the secret was never read with echo off";

    ASSERT_EQ(::kill(run.pid(), k.signal), 0);
    const auto status = run.wait_exit(20000ms);
    ASSERT_TRUE(status.has_value()) << "still reading after the signal";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_TRUE(run.echo_on());
    EXPECT_NE(run.output().find("error: context canceled"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".velmor" / "config")) << "nothing was stored";
  }
}

// E-mail sign-in at a terminal: both prompts on the terminal, the e-mail
// echoed as typed, the password never.
TEST(TerminalPrompt, EmailLoginAsksOnTheTerminalAndNeverEchoesThePassword) {
  velmor::testing::Emulator emu;
  velmor::testing::TempDir home;
  TerminalRun run({"login", "--method", "email"}, home, {"VELMOR_ENDPOINT=" + emu.base_url()});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(TerminalRun::poll_until([&] { return run.output().find("Email for " + emu.base_url() + ": ") != std::string::npos; },
                                      30000ms))
      << run.output();
  run.type(emu.email() + "\n");
  ASSERT_TRUE(TerminalRun::poll_until([&] { return !run.echo_on(); }, 30000ms)) << "the password was not read with echo off";
  ASSERT_TRUE(TerminalRun::poll_until([&] { return run.output().find("Password: ") != std::string::npos; }, 30000ms));
  run.type(emu.password() + "\n");
  const auto status = run.wait_exit(30000ms);
  ASSERT_TRUE(status.has_value() && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << run.output();
  const std::string& out = run.output();
  EXPECT_NE(out.find(emu.email()), std::string::npos);
  EXPECT_EQ(out.find(emu.password()), std::string::npos) << out;
  EXPECT_NE(out.find("Password: \r\n"), std::string::npos) << "a line end follows the hidden answer";
  EXPECT_NE(out.find("logged in: " + emu.email()), std::string::npos);
  EXPECT_TRUE(run.echo_on());
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".velmor" / "credentials"));
}

}  // namespace
