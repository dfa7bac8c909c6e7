#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "cli/root.hpp"
#include "output/writer.hpp"
#include "transport/http.hpp"
#include "util/context.hpp"

namespace {

velmor::util::CancelSource* g_cancel = nullptr;
velmor::util::CancelSource* g_stop = nullptr;
std::atomic<bool> g_graceful{false};

extern "C" void on_signal(int) {
  // A run that asked for it hears the first signal as "start nothing new".
  if (g_graceful.load() && g_stop && !g_stop->cancelled()) {
    g_stop->cancel();
    return;
  }
  // Every wait and read of the run watches the cancellation, so the run ends
  // promptly and restores what it changed (the terminal's echo); later
  // signals are absorbed.
  if (g_cancel) g_cancel->cancel();
}

}  // namespace

int main(int argc, char** argv) {
  velmor::transport::global_init();
  auto source = std::make_shared<velmor::util::CancelSource>();
  g_cancel = source.get();
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  velmor::output::FdWriter out(1), err(2);
  velmor::cli::Deps deps = velmor::cli::Deps::real();
  deps.stop = std::make_shared<velmor::util::CancelSource>();
  g_stop = deps.stop.get();
  deps.graceful = [](bool on) { g_graceful.store(on); };
  return velmor::cli::execute_with(velmor::util::Context(source), args, out, err, std::move(deps));
}
