// velmor-emulator: a local stand-in for the hosted generation service.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "registry.hpp"
#include "server.hpp"
#include "state.hpp"

namespace {

using velmor::emulator::Emulator;
using velmor::emulator::Registry;
using velmor::emulator::State;

// Runs the emulator as a process: it reads the options, restores saved state, binds the port,
// prints one JSON line for the caller and serves until told to stop, then saves the state. The
// order matters: signals are blocked before the server object and the watcher thread are created,
// and the line is printed only after binding, when the real base URL is known. Bad arguments or an
// unreadable state file exit with 2, a failed bind or save with 1.
constexpr const char* kUsage =
    "usage: velmor-emulator [--listen HOST:PORT] [--state FILE]\n"
    "\n"
    "Serves the generation service's HTTP API on HOST:PORT (default 127.0.0.1:0,\n"
    "a free port) and prints one JSON line with base_url, token, cli_key, email,\n"
    "password and control_url once it listens. --state FILE keeps accounts, tasks\n"
    "and uploaded objects in FILE between runs. Stops on SIGINT or SIGTERM.\n";

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string state_file;
};

// Splits at the last colon, so the colons inside a bracketed IPv6 host stay in the host:
// [::1]:8080 gives host ::1 and port 8080. opts is written only once both parts are valid.
bool parse_listen(const std::string& value, Options& opts) {
  auto colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = value.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = value.substr(colon + 1);
  // At most five digits are let through, so stoi can neither throw nor overflow; 99999 passes here
  // and is refused by the range check.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  int p = std::stoi(port);
  if (p > 65535) return false;
  opts.host = host;
  opts.port = p;
  return true;
}

bool parse_args(int argc, char** argv, Options& opts) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    // Matches "--name VALUE" and "--name=VALUE" and leaves the text in value. The first form also
    // advances i past the value. A name at the very end has no value, so it does not match and is
    // reported as an unknown argument.
    auto take = [&](const std::string& name) {
      if (arg == name) {
        if (i + 1 >= argc) return false;
        value = argv[++i];
        return true;
      }
      if (arg.rfind(name + "=", 0) == 0) {
        value = arg.substr(name.size() + 1);
        return true;
      }
      return false;
    };
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (take("--listen")) {
      if (!parse_listen(value, opts)) {
        std::cerr << "velmor-emulator: --listen wants HOST:PORT, got \"" << value << "\"\n";
        return false;
      }
    } else if (take("--state")) {
      // Reached with "--state=" or an explicitly empty argument. An empty name has to be refused
      // because elsewhere it means that no state is kept.
      if (value.empty()) {
        std::cerr << "velmor-emulator: --state wants a file name\n";
        return false;
      }
      opts.state_file = value;
    } else {
      std::cerr << "velmor-emulator: unknown argument \"" << arg << "\"\n" << kUsage;
      return false;
    }
  }
  return true;
}

// Writes to a temporary file beside the target and then renames it over the target, so the
// previous state stays in place while the new one is being written.
bool save_state(const State& state, const std::string& path) {
  std::string tmp = path + ".tmp";
  {
    // The inner block closes the stream before the rename.
    std::ofstream out(tmp, std::ios::trunc);
    out << state.save().dump(2) << '\n';
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!parse_args(argc, argv, opts)) return 2;

  Registry registry;
  State state(registry);
  // A missing file is not an error: the first run starts with fresh state and creates the file on
  // exit.
  if (!opts.state_file.empty() && std::filesystem::exists(opts.state_file)) {
    try {
      std::ifstream in(opts.state_file);
      state.load(nlohmann::json::parse(in));
    } catch (const std::exception& e) {
      std::cerr << "velmor-emulator: cannot read state file " << opts.state_file << ": " << e.what() << "\n";
      return 2;
    }
  }

  // Signals are taken by one watcher thread; every other thread, the
  // server's pool included, inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // sigwait needs these signals blocked, and threads inherit the mask of their creator, so this
  // must come before any thread is started.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection the client has closed then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  Emulator emulator(state, registry);
  if (!emulator.bind(opts.host, opts.port)) {
    std::cerr << "velmor-emulator: cannot listen on " << opts.host << ":" << opts.port << "\n";
    return 1;
  }
  auto creds = state.start();
  const std::string& base = emulator.base_url();
  nlohmann::json info = {{"base_url", base},
                         {"token", creds.token},
                         {"cli_key", creds.cli_key},
                         {"email", creds.email},
                         {"password", creds.password},
                         {"user_id", creds.user_id},
                         {"control_url", base + "/_emulator"},
                         {"google_auth_url", base + "/_google/o/oauth2/v2/auth"},
                         {"google_token_url", base + "/_google/token"},
                         {"pid", static_cast<int64_t>(::getpid())}};
  emulator.set_startup_info(info);

  std::atomic<bool> done{false};
  // Tells whether the watcher already has its signal, so that the shutdown below knows if it must
  // wake it.
  std::atomic<bool> signalled{false};
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    signalled = true;
    // The server may not be accepting yet; keep asking until it has stopped.
    while (!done) {
      emulator.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::cout << info.dump() << std::endl;  // one line, flushed: the caller waits for it
  // Blocks until the server stops, through the watcher or by itself.
  emulator.run();
  // Must be set before the watcher is woken or joined, because its loop ends only when it sees
  // this flag.
  done = true;
  // If the server stopped without a signal, the watcher still sits in sigwait and join would hang.
  // The signal goes to that thread alone.
  if (!signalled) pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();

  // Saved only after the server has stopped and the watcher has been joined.
  if (!opts.state_file.empty() && !save_state(state, opts.state_file)) {
    std::cerr << "velmor-emulator: cannot write state file " << opts.state_file << "\n";
    return 1;
  }
  return 0;
}
