#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "cli/root.hpp"
#include "output/read.hpp"
#include "support/clock.hpp"
#include "support/harness.hpp"
#include "support/terminal.hpp"
#include "util/env.hpp"

using nlohmann::json;
using velmor::testing::screen;
using velmor::testing::Terminal;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using velmor::testing::has;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class ProgressBar : public velmor::testing::ServiceTest {
 protected:
  ProgressBar() { velmor_.env()["VELMOR_TOKEN"] = emu_.token(); }

  struct Run {
    int exit_code;
    std::string out;
    std::string err;  // the bytes written to stderr
  };

  // The command in this process with stderr on `err`; the clock moves on
  // half a second each time it is read, so a transfer of a few reads lasts
  // seconds.
  Run run_with(const std::vector<std::string>& args, velmor::output::Writer& err) {
    auto env = velmor_.env();
    velmor::cli::Deps deps = velmor::testing::counted_deps(velmor::testing::CountedClock(), {env.begin(), env.end()});
    auto clock = std::make_shared<velmor::util::WallTime>(std::chrono::system_clock::now());
    deps.now = [clock] { return *clock += 500ms; };
    deps.sleep = [clock](const velmor::util::Context& ctx, velmor::util::Duration d) {
      ctx.check();
      *clock += std::chrono::duration_cast<velmor::util::WallTime::duration>(d);
    };
    deps.input = velmor::output::text_input("");
    velmor::output::StringWriter out;
    Run r;
    r.exit_code = velmor::cli::execute_with(velmor::util::Context(), args, out, err, std::move(deps));
    r.out = out.text();
    return r;
  }

  Run on_terminal(const std::vector<std::string>& args) {
    Terminal tty;
    if (!tty.ok()) return {-1, "", "no pseudo-terminal"};
    velmor::output::FdWriter err(tty.slave());
    Run r = run_with(args, err);
    r.err = tty.finish();
    return r;
  }

  Run on_pipe(const std::vector<std::string>& args) {
    velmor::output::StringWriter err;
    Run r = run_with(args, err);
    r.err = err.text();
    return r;
  }

  // A finished task whose artifact is 32 MiB.
  std::string big_task() {
    const std::string id = "tsk_big_" + std::to_string(++tasks_);
    emu_.set_task_script(id, json::array({{{"state", "succeeded"}, {"data", {emu_.large_artifact_url(32 << 20)}}}}));
    return id;
  }
  std::string out_dir(const std::string& name) const { return (velmor_.workdir() / name).string(); }

  int tasks_ = 0;
};

// On a terminal the download shows one line redrawn in place, erased before
// the next line and at the end, so the screen ends up as the plain text of a
// run without a terminal; --quiet and --json show no bar.
TEST_F(ProgressBar, DownloadOnATerminalOnlyWithoutQuietOrJson) {
  const std::string task = big_task();
  const Run plain = on_pipe({"task", "get", task, "--output", out_dir("a")});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_FALSE(has(plain.err, "\r")) << "no bar without a terminal";
  EXPECT_TRUE(has(plain.err, "downloaded " + out_dir("a") + "/" + task + "-0.bin (32768.0 KiB)\n")) << plain.err;

  const Run tty = on_terminal({"task", "get", task, "--output", out_dir("b")});
  ASSERT_EQ(tty.exit_code, 0) << tty.err;
  EXPECT_EQ(replace_all(tty.out, out_dir("b"), out_dir("a")), plain.out) << "stdout is the same";
  EXPECT_TRUE(has(tty.err, "\r" + task + "-0.bin  [")) << tty.err;
  EXPECT_TRUE(has(tty.err, " of 32.0 MiB  ")) << tty.err;
  EXPECT_TRUE(has(tty.err, " left")) << tty.err;
  EXPECT_EQ(replace_all(screen(tty.err), out_dir("b"), out_dir("a")), plain.err) << "the bar is erased before every other line and at the end";

  const Run quiet = on_terminal({"--quiet", "task", "get", task, "--output", out_dir("c")});
  ASSERT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.err, "");

  const Run as_json = on_terminal({"--json", "task", "get", task, "--output", out_dir("d")});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  EXPECT_FALSE(has(as_json.err, "\r")) << as_json.err;
  EXPECT_TRUE(has(as_json.err, "downloaded ")) << as_json.err;
  EXPECT_EQ(json::parse(as_json.out)["status"], "succeeded");
}

// An upload of a local reference shows the same line, named after the file.
TEST_F(ProgressBar, UploadOnATerminal) {
  const fs::path file = velmor_.workdir() / "big.png";
  {
    std::ofstream f(file, std::ios::binary);
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 4; ++i) f << chunk;
  }
  const Run r = on_terminal({"gen", "--type", "image", "-p", "x", "--dry-run", "--image", file.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "\rbig.png  [")) << r.err;
  const std::string shown = screen(r.err);
  EXPECT_TRUE(has(shown, "uploading big.png (4096.0 KiB)\nuploaded big.png -> ")) << shown;
  EXPECT_FALSE(has(shown, "[=")) << "no bar is left on the screen: " << shown;
}

}  // namespace
