/*
 * Gives a runner its own temporary folders and environment and runs velmor in them, as a
 * subprocess or inside the test process. run and start launch the binary at VELMOR_BIN. Both
 * run_here forms go through run_here_to, which builds the dependencies, lets adjust change them,
 * publishes the interrupts for interrupt() and captures the output. The folders live as long as
 * the runner, so files left by one run are there for the next.
 */
#include "support/velmor.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cli/app.hpp"
#include "cli/root.hpp"
#include "output/read.hpp"
#include "output/writer.hpp"
#include "support/clock.hpp"
#include "util/env.hpp"
#include "util/error.hpp"
#include "util/interrupts.hpp"

namespace velmor::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-test-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so tmpl holds the real folder name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  // A file that cannot be examined gives 0, the same answer as a file with no permission bits.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string error_of(const std::function<void()>& f) {
  try {
    // Only util::Error is turned into text; an exception of another type passes through to the
    // test.
    f();
  } catch (const util::Error& e) {
    return e.what();
  }
  return "no error";
}

VelmorRunner::VelmorRunner() {
  env_["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  env_["HOME"] = home_.str();
  env_["VELMOR_HOME"] = (home_.path() / ".velmor").string();
  env_["LANG"] = "C.UTF-8";
  // Sanitizer builds read their settings from the environment; without them
  // a subprocess's report would not stop it.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env_[name] = v;
  }
}

ProcessResult VelmorRunner::run(const std::vector<std::string>& args, std::optional<std::string> stdin_data) const {
  ProcessOptions opts;
  opts.args.push_back(VELMOR_BIN);
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.env = env_;
  opts.cwd = work_.str();
  opts.stdin_data = std::move(stdin_data);
  return run_process(opts);
}

std::unique_ptr<BackgroundProcess> VelmorRunner::start(const std::vector<std::string>& args,
                                                       const std::string& stderr_file) const {
  ProcessOptions opts;
  opts.args.push_back(VELMOR_BIN);
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.env = env_;
  opts.cwd = work_.str();
  opts.stdin_pipe = true;
  opts.stderr_file = stderr_file;
  return std::make_unique<BackgroundProcess>(opts);
}

ProcessResult VelmorRunner::run_here(const std::vector<std::string>& args,
                                   std::optional<std::string> stdin_data) const {
  return run_here_to(args, std::move(stdin_data), nullptr);
}

ProcessResult VelmorRunner::run_here(const std::vector<std::string>& args, output::Writer& err) const {
  return run_here_to(args, std::nullopt, &err);
}

ProcessResult VelmorRunner::run_here_to(const std::vector<std::string>& args, std::optional<std::string> stdin_data,
                                        output::Writer* err_to) const {
  // The clocks stand still but for the waits, which move them on at once.
  CountedClock clock;
  cli::Deps deps = counted_deps(clock, {env_.begin(), env_.end()});
  deps.interrupts = std::make_shared<util::Interrupts>();
  deps.sleep = [this, wait = clock.sleeper(), interrupts = deps.interrupts](const util::Context& ctx,
                                                                             util::Duration d) {
    ctx.check();
    size_t waited;
    {
      // A batch waits on several threads at once.
      std::lock_guard lk(waits_mu_);
      // waits is not cleared between runs, so cancel_after_waits counts the waits of earlier runs
      // on this runner too, unless the test empties it.
      waits.push_back(d);
      waited = waits.size();
    }
    wait(ctx, d);
    // With cancel_after_waits at 2, the first wait returns normally and the second signals, then
    // checks the context before the wait ends.
    if (cancel_after_waits > 0 && static_cast<int>(waited) >= cancel_after_waits && !ctx.cancelled()) {
      interrupts->signal();
      ctx.check();
    }
  };
  deps.input = output::text_input(stdin_data.value_or(""));
  // Comes after the defaults are set, so adjust can replace them, the counting sleep included.
  if (adjust) adjust(deps);
  {
    std::lock_guard lk(running_mu_);
    // Read after adjust, so interrupt() signals the same object that the run's context comes from.
    running_ = deps.interrupts;
  }
  output::StringWriter out, err;
  ProcessResult r;
  const util::Context ctx = deps.interrupts->context();
  r.exit_code = cli::execute_with(ctx, args, out, err_to ? *err_to : err, std::move(deps));
  r.out = out.text();
  // Stays empty when err_to is given, since the run then writes to that writer instead.
  r.err = err.text();
  return r;
}

void VelmorRunner::interrupt() const {
  std::lock_guard lk(running_mu_);
  // Does nothing until a run_here has started.
  if (running_) running_->signal();
}

}  // namespace velmor::testing
