#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "util/context.hpp"

namespace velmor::util {
class Interrupts;
}
namespace velmor::cli {
struct Deps;
}
namespace velmor::output {
class Writer;
}

namespace velmor::testing {

// A temporary folder removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);
// Permission bits of a file (e.g. 0600).
unsigned file_mode(const std::filesystem::path& p);
// The message of the util::Error that f throws, or "no error".
std::string error_of(const std::function<void()>& f);

// Runs the built velmor binary with a clean environment: PATH, a temporary
// HOME and VELMOR_HOME, a temporary working folder, plus `env`.
class VelmorRunner {
 public:
  VelmorRunner();
  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& workdir() const { return work_.path(); }
  std::map<std::string, std::string>& env() { return env_; }

  ProcessResult run(const std::vector<std::string>& args, std::optional<std::string> stdin_data = std::nullopt) const;
  // The binary started in the background with the same environment, its
  // standard input a pipe the test writes to, its standard error in
  // `stderr_file` when given.
  std::unique_ptr<BackgroundProcess> start(const std::vector<std::string>& args,
                                           const std::string& stderr_file = {}) const;

  // The same run inside this process, with the same environment, where
  // waits only count: each backoff or polling wait is recorded in `waits`
  // and moves the run's clocks (see CountedClock) on by its length. With
  // `cancel_after_waits` above 0 the run is interrupted (as by Ctrl-C) during
  // that wait.
  ProcessResult run_here(const std::vector<std::string>& args,
                         std::optional<std::string> stdin_data = std::nullopt) const;
  // The same with standard error on `err` (a terminal, say); the result's
  // `err` stays empty.
  ProcessResult run_here(const std::vector<std::string>& args, output::Writer& err) const;
  mutable std::vector<std::chrono::nanoseconds> waits;
  int cancel_after_waits = 0;
  // Changes the in-process run's dependencies before it starts.
  std::function<void(cli::Deps&)> adjust;
  // Interrupts the in-process run now, as Ctrl-C would (the first ends
  // it, or only stops new work when it is graceful; the next aborts); from
  // any thread.
  void interrupt() const;

 private:
  ProcessResult run_here_to(const std::vector<std::string>& args, std::optional<std::string> stdin_data,
                            output::Writer* err) const;
  mutable std::mutex waits_mu_;
  mutable std::mutex running_mu_;
  mutable std::shared_ptr<util::Interrupts> running_;
  TempDir home_;
  TempDir work_;
  std::map<std::string, std::string> env_;
};

}  // namespace velmor::testing
