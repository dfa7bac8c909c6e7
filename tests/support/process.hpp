#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmor::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::vector<std::string> args;          // args[0] is the program path
  std::map<std::string, std::string> env;  // the whole environment (nothing inherited)
  std::string cwd;                         // empty: the current folder
  std::optional<std::string> stdin_data;   // nothing: /dev/null (or stdin_file)
  std::string stdin_file;                  // opened read-only as standard input, when no data is given
  std::chrono::milliseconds timeout{60000};
  // BackgroundProcess only: standard input is a pipe the test writes to
  // (write_stdin, close_stdin) instead of /dev/null.
  bool stdin_pipe = false;
  // BackgroundProcess only: standard error goes to this file instead of /dev/null.
  std::string stderr_file;
};

// Runs a program to completion, feeding stdin and collecting stdout and
// stderr. A program still running at the timeout is killed.
ProcessResult run_process(const ProcessOptions& opts);

// A program running in the background whose stdout is read line by line.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const ProcessOptions& opts);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // The next line of stdout without its line feed; nothing at end of output
  // or when the timeout passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  int pid() const { return pid_; }
  // Sends the signal and waits for the exit; returns the exit code (-1 if killed).
  int stop(int signal_number);
  // Sends the signal and goes on.
  void signal(int signal_number);
  // Waits for the exit; the exit code (-1 if killed).
  int wait();
  // With ProcessOptions::stdin_pipe: writes to the program's standard input
  // (false once it closed its end), and ends that input.
  bool write_stdin(const std::string& text);
  void close_stdin();

 private:
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  bool exited_ = false;
  int status_ = 0;
};

// The current process environment as a map (for tests that extend it).
std::map<std::string, std::string> current_environment();

}  // namespace velmor::testing
