#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "cli/root.hpp"
#include "output/writer.hpp"
#include "transport/http.hpp"
#include "util/interrupts.hpp"

namespace {

// Made once and never destroyed, not even at exit: a signal may arrive at
// any moment until the process is gone, and its handler must never touch
// freed memory.
velmor::util::Interrupts* g_interrupts = nullptr;

extern "C" void on_signal(int) { g_interrupts->signal(); }

}  // namespace

int main(int argc, char** argv) {
  velmor::transport::global_init();
  static auto* const kept = new std::shared_ptr<velmor::util::Interrupts>(std::make_shared<velmor::util::Interrupts>());
  g_interrupts = kept->get();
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
  deps.interrupts = *kept;
  return velmor::cli::execute_with((*kept)->context(), args, out, err, std::move(deps));
}
