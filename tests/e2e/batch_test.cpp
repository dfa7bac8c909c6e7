// velmor batch: every line checked and priced before any submit, the
// submits side by side, and a file run again never sends a line twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/app.hpp"
#include "output/writer.hpp"
#include "support/harness.hpp"
#include "support/terminal.hpp"
#include "util/context.hpp"
#include "util/interrupts.hpp"

#include <sys/stat.h>

using nlohmann::json;
using velmor::testing::EmulatorFault;
using velmor::testing::ProcessResult;

namespace {

using velmor::testing::has;

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class Batch : public velmor::testing::ServiceTest {
 protected:
  Batch() { velmor_.env()["VELMOR_TOKEN"] = emu_.token(); }

  // Writes the lines into a file of the working folder; its path.
  std::string jobs(const std::vector<std::string>& lines, const std::string& name = "jobs.jsonl") {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    velmor::testing::write_file(velmor_.workdir() / name, text);
    return (velmor_.workdir() / name).string();
  }
  // Writes the file and runs `batch` on it in this process.
  ProcessResult batch(const std::vector<std::string>& lines, std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {"--json", "batch", jobs(lines)};
    args.insert(args.end(), flags.begin(), flags.end());
    return velmor_.run_here(args);
  }
  static json doc(const ProcessResult& r) { return json::parse(r.out); }
  size_t submits() const { return requests_for("Submit").size(); }

  // `n` lines of one kind, told apart by `tag` and their number.
  static std::vector<std::string> fruit(int n, const std::string& tag = "fruit") {
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) {
      lines.push_back(R"({"type": "image", "prompt": ")" + tag + " " + std::to_string(i) + R"("})");
    }
    return lines;
  }

  static std::vector<std::string> five() {
    return {R"({"type": "image", "prompt": "a red apple"})",
            R"({"type": "image", "prompt": "a green pear", "quantity": 2})",
            "",
            R"({"type": "image", "prompt": "a yellow lemon", "params": {"seed": 3}})",
            R"({"type": "video", "prompt": "a lemon rolling", "id": "clip-lemon-1"})",
            R"({"type": "image", "prompt": "a blue plum"})"};
  }
};

TEST_F(Batch, PricesFirstSubmitsEachLineOnceAndARunAgainSendsNothing) {
  auto dry = batch(five(), {"--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(submits(), 0u);
  const json d = doc(dry);
  EXPECT_EQ(d["status"], "estimated");
  ASSERT_EQ(d["items"].size(), 5u);
  EXPECT_EQ(d["items"][2]["line"], 4);  // the blank line is skipped, not renumbered
  int64_t sum = 0;
  for (const auto& item : d["items"]) sum += item["points_estimated"].get<int64_t>();
  EXPECT_EQ(d["usage"]["points_estimated"], sum);
  EXPECT_EQ(d["items"][3]["client_request_id"], "clip-lemon-1");
  EXPECT_EQ(d["items"][0]["client_request_id"].get<std::string>().rfind("batch-", 0), 0u);
  EXPECT_EQ(d["items"][0]["client_request_id"].get<std::string>().size(), 26u);
  // Each line has its estimate; that estimates are indicative is said once.
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = 0; (at = dry.err.find(text, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(count("the estimate is indicative"), 1u) << dry.err;
  EXPECT_EQ(count(": estimated "), 5u) << dry.err;

  auto run = batch(five(), {"--concurrency", "3"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(submits(), 5u);
  const json r = doc(run);
  EXPECT_EQ(r["status"], "submitted");
  std::vector<json> task_ids;
  for (const auto& item : r["items"]) {
    EXPECT_EQ(item["status"], "submitted") << item;
    task_ids.push_back(item["task_ids"]);
  }
  EXPECT_EQ(r["items"][1]["task_ids"].size(), 2u);
  // The ids the dry run named are the ids the run used.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(r["items"][i]["client_request_id"], d["items"][i]["client_request_id"]);

  auto again = batch(five(), {"--concurrency", "3"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(submits(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(doc(again)["items"][i]["task_ids"], task_ids[i]);

  // With --wait the same file collects what it started.
  auto collect = batch(five(), {"--wait", "--no-download"});
  ASSERT_EQ(collect.exit_code, 0) << collect.err;
  EXPECT_EQ(submits(), 5u);
  EXPECT_EQ(doc(collect)["status"], "succeeded");
  const json collected = doc(collect);
  for (const auto& item : collected["items"]) {
    EXPECT_EQ(item["status"], "succeeded") << item;
    EXPECT_FALSE(item["outputs"].empty()) << item;
  }
}

TEST_F(Batch, BadLinesAreListedAndNothingIsSent) {
  auto r = batch({R"({"type": "image", "prompt": "fine"})", R"({"type": "image", "prompt": "x", "quantity": 12})",
                  "{not json", R"({"type": "image", "prompt": "a", "id": "job-00000001"})",
                  R"({"type": "image", "prompt": "b", "id": "job-00000001"})", R"({"type": "image", "colour": 1})"});
  EXPECT_EQ(r.exit_code, 2) << r.out;
  const json e = doc(r)["error"];
  EXPECT_EQ(e["cli_code"], "invalid_argument");
  const std::string message = e["message"];
  EXPECT_TRUE(has(message,
                  "4 invalid line(s): line 2: \"quantity\" must be between 1 and 9, got 12; line 3: not a JSON "
                  "object; line 5: id job-00000001 is also used by line 4 for a different request; line 6: "
                  "unknown key \"colour\""))
      << message;
  EXPECT_EQ(e["lines"].size(), 4u);
  EXPECT_TRUE(emu_.requests().empty()) << emu_.requests().dump();
}

// Standard input may never end: past the bound a file has too, the batch
// stops reading and says so; a finite input is read whole.
TEST_F(Batch, StandardInputIsBoundedLikeAFile) {
  struct Case {
    std::string generator;  // a shell command writing to the batch's standard input
    int exit_code;
    std::string status_or_message;
  };
  const std::string too_much = "standard input holds more than 256 MiB of requests";
  const std::vector<Case> cases = {
      {"cat /dev/zero", 2, too_much},
      {"printf '%s\\r\\n' '{\"type\": \"image\", \"prompt\": \"once\"}'", 0, "estimated"},
  };
  for (const auto& c : cases) {
    velmor::testing::ProcessOptions opts;
    opts.args = {"/bin/sh", "-c", c.generator + " | \"$0\" --json batch --dry-run -", VELMOR_BIN};
    opts.env = velmor_.env();
    opts.cwd = velmor_.workdir().string();
    // Only a stop for a run that never ends: 256 MiB through a sanitizer
    // build on a busy machine can take a minute.
    opts.timeout = std::chrono::minutes(10);
    ProcessResult r = velmor::testing::run_process(opts);
    ASSERT_EQ(r.exit_code, c.exit_code) << c.generator << "\n" << r.out << r.err;
    const json d = doc(r);
    if (c.exit_code == 0) {
      EXPECT_EQ(d["status"], c.status_or_message) << r.out;
      EXPECT_EQ(d["items"].size(), 1u) << r.out;
    } else {
      EXPECT_EQ(d["error"]["cli_code"], "invalid_argument") << r.out;
      EXPECT_EQ(d["error"]["message"], c.status_or_message) << r.out;
    }
  }
  EXPECT_EQ(submits(), 0u);
}

TEST_F(Batch, ABalanceShortOfTheTotalStopsBeforeAnySubmit) {
  emu_.set_balance(10);
  auto r = batch(five());
  EXPECT_EQ(r.exit_code, 4) << r.out;
  const json e = doc(r)["error"];
  EXPECT_EQ(e["cli_code"], "points_insufficient");
  EXPECT_EQ(e["points_available"], 10);
  EXPECT_GT(e["points_required"].get<int64_t>(), 10);
  EXPECT_EQ(submits(), 0u);
  EXPECT_EQ(requests_for("Balance").size(), 1u);
}

TEST_F(Batch, NoMoreSubmitsInFlightThanAskedFor) {
  emu_.inject_fault("Submit", EmulatorFault::delay(60000).times(6));
  const std::vector<std::string> lines = fruit(6);
  ProcessResult r;
  std::thread run([&] { r = batch(lines, {"--concurrency", "3"}); });
  // Each held answer let go only once the submits before it are all in: a
  // fourth in flight would be held beside the first three.
  for (size_t arrived = 3; arrived <= 6; ++arrived) {
    EXPECT_TRUE(velmor::testing::eventually([&] { return submits() >= arrived; })) << arrived;
    emu_.release();
  }
  for (int i = 0; i < 2; ++i) emu_.release();
  run.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(submits(), 6u);
  EXPECT_EQ(emu_.most_held("Submit"), 3);
}

TEST_F(Batch, ALostAnswerOnOneLineIsUnknownAndNeverSentAgain) {
  emu_.inject_fault("Submit", EmulatorFault::drop().after_processing());
  auto r = batch(five(), {"--concurrency", "1"});
  EXPECT_EQ(r.exit_code, 9) << r.out;
  const json d = doc(r);
  EXPECT_EQ(d["error"]["cli_code"], "dispatch_unknown");
  std::multiset<std::string> statuses;
  for (const auto& item : d["items"]) statuses.insert(item["status"]);
  EXPECT_EQ(statuses.count("dispatch_unknown"), 1u);
  EXPECT_EQ(statuses.count("submitted"), 4u);
  EXPECT_EQ(submits(), 5u);

  auto again = batch(five());
  EXPECT_EQ(again.exit_code, 9);
  EXPECT_EQ(submits(), 5u);
}

TEST_F(Batch, AnInterruptedRunIsFinishedByTheSameFile) {
  // The first interrupt: nothing new starts.
  velmor_.adjust = [](velmor::cli::Deps& deps) {
    deps.interrupts->set_graceful(true);
    deps.interrupts->signal();
  };
  auto r = batch(five());
  EXPECT_EQ(r.exit_code, 6) << r.out;
  EXPECT_EQ(submits(), 0u);
  const json stopped = doc(r);
  for (const auto& item : stopped["items"]) EXPECT_EQ(item["status"], "not_submitted");
  EXPECT_EQ(stopped["error"]["cli_code"], "timeout");
  EXPECT_EQ(stopped["error"]["interrupted"], true);
  const std::string message = stopped["error"]["message"];
  EXPECT_EQ(message.rfind("interrupted after ", 0), 0u) << message;
  EXPECT_TRUE(has(message, ": 5 line(s) not submitted")) << message;
  EXPECT_FALSE(has(message, "collected")) << message;

  velmor_.adjust = {};
  auto rest = batch(five());
  EXPECT_EQ(rest.exit_code, 0) << rest.err;
  EXPECT_EQ(submits(), 5u);
  std::set<std::string> ids;
  for (const auto& s : requests_for("Submit")) ids.insert(s["body"].dump());
  EXPECT_EQ(ids.size(), 5u);
}

// Without a terminal every submit adds a count line; on a terminal the count
// is one line redrawn in place, erased before any other line, and only the
// last count stays on the screen.
TEST_F(Batch, TheCountIsOneLineRedrawnOnATerminalAndALinePerSubmitElsewhere) {
  const auto piped = velmor_.run_here({"batch", jobs(fruit(4, "pear"), "a.jsonl"), "--concurrency", "1"});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_FALSE(has(piped.err, "\r")) << piped.err;
  for (int k = 1; k <= 4; ++k) EXPECT_TRUE(has(piped.err, "submitted " + std::to_string(k) + "/4, 0 failed\n")) << k;

  velmor::testing::Terminal tty;
  ASSERT_TRUE(tty.ok()) << "no pseudo-terminal";
  velmor::output::FdWriter err(tty.slave());
  const auto r = velmor_.run_here({"batch", jobs(fruit(4, "plum"), "b.jsonl"), "--concurrency", "1"}, err);
  const std::string bytes = tty.finish();
  ASSERT_EQ(r.exit_code, 0) << bytes;
  for (int k = 1; k <= 4; ++k) EXPECT_TRUE(has(bytes, "\rsubmitted " + std::to_string(k) + "/4, 0 failed")) << bytes;
  const std::string shown = velmor::testing::screen(bytes);
  EXPECT_EQ(count_of(shown, "submitted "), count_of(piped.err, "submitted ") - 3) << shown;
  EXPECT_EQ(count_of(shown, "\nsubmitted 4/4, 0 failed\n"), 1u) << shown;
  EXPECT_FALSE(has(shown, "/4, 0 failed\nline")) << "the count is erased before the next line: " << shown;
  EXPECT_EQ(count_of(shown, ": submitted task_id="), 4u) << shown;
  EXPECT_EQ(r.out.find("status: submitted"), 0u) << r.out;
}

// What a line's own choices and references print is marked with its line,
// as its checks are: the model filled in, the model swapped, the upload.
TEST_F(Batch, EveryNoticeOfALineNamesTheLine) {
  velmor::testing::write_file(velmor_.workdir() / "cat.png", "\x89PNG not really, but bytes");
  const std::string file = jobs({R"({"type": "image", "prompt": "a red apple"})",
                                 R"({"type": "image", "prompt": "a pear", "model": "velmor-labs/legacy-diffusion"})",
                                 R"({"type": "image", "prompt": "a cat in a hat", "images": [")" +
                                     (velmor_.workdir() / "cat.png").string() + R"("]})"});
  const auto r = velmor_.run_here({"batch", file, "--concurrency", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string err = "\n" + r.err;
  EXPECT_TRUE(has(err, "\nline 1: using the built-in default model for image: ")) << r.err;
  EXPECT_TRUE(has(err, "\nwarning: line 2: velmor-labs/legacy-diffusion is not registered in this environment ("))
      << r.err;
  EXPECT_TRUE(has(err, "\nline 3: uploading cat.png (")) << r.err;
  EXPECT_TRUE(has(err, "\nline 3: uploaded cat.png -> ")) << r.err;
  // Only the count and the note on estimates belong to the whole batch.
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    const bool per_line = line.rfind("line ", 0) == 0 || line.rfind("warning: line ", 0) == 0;
    EXPECT_TRUE(per_line || line.rfind("submitted ", 0) == 0 || line.rfind("the estimate is indicative", 0) == 0)
        << line;
  }
}

// A batch that fails still reports what it did: the human form keeps the
// item lines and the summary on stdout and gives the error to stderr, as the
// JSON form keeps the items beside the error.
TEST_F(Batch, AFailingBatchKeepsItsLinesOnStdoutAndItsErrorOnStderr) {
  emu_.inject_fault("Submit", EmulatorFault::drop().after_processing());
  const auto r = velmor_.run_here({"batch", jobs(five()), "--concurrency", "1"});
  EXPECT_EQ(r.exit_code, 9) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("status: failed\n", 0), 0u) << r.out;
  for (int line : {1, 2, 4, 5, 6}) EXPECT_TRUE(has(r.out, "line " + std::to_string(line) + ": ")) << r.out;
  EXPECT_TRUE(has(r.out, "line 1: dispatch_unknown batch-")) << r.out;
  EXPECT_TRUE(has(r.out, "line 2: submitted batch-")) << r.out;
  EXPECT_TRUE(has(r.out, "\n5 line(s): 4 done, 0 failed, 1 unknown, 0 still processing, 0 not submitted\n")) << r.out;
  EXPECT_FALSE(has(r.out, "error")) << r.out;
  EXPECT_TRUE(has(r.err, "\nerror: 1 line(s) have an unknown submit outcome: batch-")) << r.err;
  EXPECT_TRUE(has(r.err, "\nnext step: DO NOT send those lines again")) << r.err;

  // Lines the service turned down are listed with the reason.
  emu_.inject_fault("Submit", EmulatorFault::envelope(40001, "prompt rejected by policy").times(2));
  const auto refused = velmor_.run_here({"batch", jobs(fruit(2, "kiwi"), "kiwi.jsonl")});
  EXPECT_EQ(refused.exit_code, 2) << refused.out << refused.err;
  EXPECT_TRUE(has(refused.out, "line 1: failed batch-")) << refused.out;
  EXPECT_TRUE(has(refused.out, "prompt rejected by policy")) << refused.out;
  EXPECT_TRUE(has(refused.out, "2 line(s): 0 done, 2 failed")) << refused.out;
  EXPECT_TRUE(has(refused.err, "error: 2 line(s): 0 done, 2 failed")) << refused.err;
}

// The first Ctrl-C lets the submits in flight finish and starts no other;
// the second ends the run at once, so the submits still held have no known
// outcome. Running the file again sends the lines never started and none
// of the unknown ones.
TEST_F(Batch, ASecondInterruptStopsAtOnceAndTheHeldLinesAreNeverSentAgain) {
  emu_.inject_fault("Submit", EmulatorFault::delay(60000).times(3));
  const std::string file = jobs(fruit(6, "fig"));
  ProcessResult r;
  std::thread run([&] { r = velmor_.run_here({"--json", "batch", file, "--concurrency", "3"}); });
  const bool held = velmor::testing::eventually([&] { return submits() == 3; });
  velmor_.interrupt();  // the first Ctrl-C
  emu_.release();  // one answer comes: its line is recorded as submitted
  const bool answered = velmor::testing::eventually([&] {
    const auto lines = ledger_lines();
    return std::any_of(lines.begin(), lines.end(), [](const json& l) { return l["state"] == "submitted"; });
  });
  velmor_.interrupt();  // the second
  run.join();
  for (int i = 0; i < 2; ++i) emu_.release();
  ASSERT_TRUE(held && answered) << r.out << r.err;

  EXPECT_EQ(r.exit_code, 9) << r.out << r.err;
  EXPECT_EQ(submits(), 3u) << "nothing starts after the first interrupt";
  const json d = doc(r);
  EXPECT_EQ(d["error"]["cli_code"], "dispatch_unknown");
  std::multiset<std::string> statuses;
  std::vector<std::string> unknown;
  for (const auto& item : d["items"]) {
    statuses.insert(item["status"]);
    if (item["status"] == "dispatch_unknown") unknown.push_back(item["client_request_id"]);
  }
  EXPECT_EQ(statuses.count("submitted"), 1u) << d["items"];
  EXPECT_EQ(statuses.count("dispatch_unknown"), 2u) << d["items"];
  EXPECT_EQ(statuses.count("not_submitted"), 3u) << d["items"];
  for (int line = 4; line <= 6; ++line) EXPECT_EQ(d["items"][line - 1]["status"], "not_submitted") << line;

  velmor_.adjust = {};
  const auto again = velmor_.run_here({"--json", "batch", file, "--concurrency", "3"});
  EXPECT_EQ(again.exit_code, 9) << again.out << again.err;
  EXPECT_EQ(submits(), 6u);
  std::set<std::string> prompts;
  for (const auto& s : requests_for("Submit")) prompts.insert(s["body"]["prompt"]);
  EXPECT_EQ(prompts.size(), 6u) << "every line was sent once";
  const json a = doc(again);
  for (const auto& item : a["items"]) {
    const bool was_unknown = std::find(unknown.begin(), unknown.end(), item["client_request_id"]) != unknown.end();
    EXPECT_EQ(item["status"], was_unknown ? "dispatch_unknown" : "submitted") << item;
  }
}

// A service answer fails a line as it fails gen: the same code, exit code,
// status, service code and advice, alone in its file or beside a line that
// goes through.
TEST_F(Batch, AFailingAnswerFailsALineAsItFailsGen) {
  struct Case {
    std::string name;
    std::string operation;  // empty: no fault
    json fault;
    std::vector<std::string> flags;  // before the command
  };
  const std::string absurd_quote =
      json{{"code", 0}, {"message", ""}, {"data", {{"model_id", "m"}, {"required_points", -5}, {"discount", 0}, {"discounted_points", 0}}}}.dump();
  const std::vector<Case> cases = {
      {"refused as invalid when priced", "Quote", EmulatorFault::envelope(40001, "bad field").to_json("Quote"), {}},
      {"a gateway error when priced", "Quote", EmulatorFault::http_status(502).times(5).to_json("Quote"), {}},
      {"forbidden when submitted", "Submit", EmulatorFault::envelope(40301, "not allowed").to_json("Submit"), {}},
      {"points short when submitted", "Submit",
       EmulatorFault::envelope(60001, "not enough points").to_json("Submit"), {}},
      {"content refused when submitted", "Submit", EmulatorFault::envelope(60004, "refused").to_json("Submit"), {}},
      {"priced below nothing", "Quote",
       json{{"operation", "Quote"}, {"kind", "http_status"}, {"status", 200}, {"body", absurd_quote},
            {"content_type", "application/json"}},
       {}},
      {"an endpoint host that does not resolve", "", nullptr, {"--endpoint", "http://nosuchhost.invalid"}},
  };
  // The error a run ended with, else the first failed line's.
  auto failure = [](const ProcessResult& r) {
    const json d = json::parse(r.out);
    if (d.contains("error")) return d["error"];
    for (const auto& item : d["items"]) {
      if (item.contains("error")) return item["error"];
    }
    return json();
  };
  auto fields = [](const json& e) {
    return json{{"cli_code", e.value("cli_code", "")}, {"http_status", e.value("http_status", 0)},
                {"server_code", e.value("server_code", 0)}, {"next_step", e.value("next_step", "")}};
  };
  int tag = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each run asks for something new, so that none is answered from the ledger.
    auto run = [&](const std::vector<std::string>& command) {
      emu_.clear_faults();
      if (!c.operation.empty()) emu_.control("POST", "/faults", c.fault);
      std::vector<std::string> args = c.flags;
      args.push_back("--json");
      args.insert(args.end(), command.begin(), command.end());
      const ProcessResult r = velmor_.run_here(args);
      emu_.clear_faults();
      return r;
    };
    auto line = [&] { return R"({"type": "image", "prompt": "case )" + std::to_string(++tag) + R"("})"; };
    const ProcessResult gen = run({"gen", "--type", "image", "-p", "case " + std::to_string(++tag)});
    ASSERT_NE(gen.exit_code, 0) << gen.out << gen.err;
    const json expected = fields(failure(gen));

    const ProcessResult one = run({"batch", jobs({line()}, "one.jsonl")});
    EXPECT_EQ(one.exit_code, gen.exit_code) << one.out << one.err;
    EXPECT_EQ(fields(failure(one)), expected) << one.out;

    // The fault hits the first line; the second goes through, unless nothing can.
    const ProcessResult two = run({"batch", jobs({line(), line()}, "two.jsonl"), "--concurrency", "1"});
    const json d = json::parse(two.out);
    EXPECT_EQ(fields(failure(two)), expected) << two.out;
    if (d.contains("error")) {
      EXPECT_EQ(two.exit_code, gen.exit_code) << two.out;
    }
    if (d.contains("items")) {
      ASSERT_EQ(d["items"].size(), 2u) << two.out;
      EXPECT_EQ(fields(d["items"][0].value("error", json::object())), expected) << two.out;
    }
  }
}

// Each worker uploads, asks for upload tickets and downloads through its
// own clients: with three workers, three of each are in flight at once.
TEST_F(Batch, WorkersTransferSideBySide) {
  for (const std::string operation : {"UploadTickets", "StoragePut", "StorageGet"}) {
    SCOPED_TRACE(operation);
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) {
      const std::string name = operation + "-" + std::to_string(i) + ".png";
      velmor::testing::write_file(velmor_.workdir() / name, "\x89PNG bytes of " + name);
      lines.push_back(R"({"type": "image", "prompt": "a cat )" + name + R"(", "images": [")" +
                      (velmor_.workdir() / name).string() + R"("]})");
    }
    emu_.clear_requests();
    emu_.inject_fault(operation, EmulatorFault::delay(60000).times(3));
    ProcessResult r;
    const std::string file = jobs(lines, operation + ".jsonl");
    const std::string out = (velmor_.workdir() / ("out-" + operation)).string();
    std::thread run([&] {
      r = velmor_.run_here({"--json", "batch", file, "--concurrency", "3", "--wait", "--output", out});
    });
    // Held by their delays, the three can only all be in the log if none waits for another.
    const bool all_in_flight = velmor::testing::eventually([&] { return requests_for(operation).size() == 3; });
    for (int i = 0; i < 3; ++i) emu_.release();
    run.join();
    EXPECT_TRUE(all_in_flight) << requests_for(operation).size() << " in flight";
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json d = doc(r);
    for (const auto& item : d["items"]) EXPECT_EQ(item["status"], "succeeded") << item;
  }
}

// A file is held whole before anything is sent: past 10,000 requests it is
// refused before the first request, with the way out.
TEST_F(Batch, MoreThanTenThousandRequestsAreRefusedBeforeAnyRequest) {
  auto r = batch(fruit(10001, "grape"));
  EXPECT_EQ(r.exit_code, 2) << r.out;
  const json e = doc(r)["error"];
  EXPECT_EQ(e["cli_code"], "invalid_argument");
  EXPECT_TRUE(has(e["message"], "10001 requests, more than 10000")) << e;
  EXPECT_TRUE(has(e["next_step"], "at most 10000 lines")) << e;
  EXPECT_TRUE(emu_.requests().empty()) << emu_.requests().dump();
}

// A quote prices one item of a request: lines that differ only in their id
// or quantity share one quote, and each line is charged its own quantity.
TEST_F(Batch, LinesThatAskTheSamePriceShareOneQuote) {
  auto r = batch({R"({"type": "image", "prompt": "a quince", "id": "quince-0001"})",
                  R"({"type": "image", "prompt": "a quince", "id": "quince-0002", "quantity": 3})",
                  R"({"type": "image", "prompt": "a quince"})",
                  R"({"type": "image", "prompt": "a quince", "params": {"seed": 4}})",
                  R"({"type": "image", "prompt": "a medlar"})"},
                 {"--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(requests_for("Quote").size(), 3u) << r.err;
  const json items = doc(r)["items"];
  const int64_t one = items[0]["points_estimated"];
  EXPECT_GT(one, 0);
  EXPECT_EQ(items[1]["points_estimated"], 3 * one);
  EXPECT_EQ(items[2]["points_estimated"], one);
  EXPECT_TRUE(has(r.err, "line 2: estimated " + std::to_string(3 * one) + " point(s), priced with line 1")) << r.err;
}

// Pricing stops once the lines priced pass the balance, read first: the
// rest of the file is never quoted, and nothing is sent.
TEST_F(Batch, PricingStopsOnceTheLinesPricedPassTheBalance) {
  emu_.set_balance(1);
  auto r = batch(fruit(12, "apricot"), {"--concurrency", "2"});
  EXPECT_EQ(r.exit_code, 4) << r.out;
  const json e = doc(r)["error"];
  EXPECT_EQ(e["cli_code"], "points_insufficient");
  EXPECT_EQ(e["points_available"], 1);
  EXPECT_TRUE(has(e["message"], "pricing stopped after ")) << e;
  EXPECT_LT(requests_for("Quote").size(), 12u);
  EXPECT_EQ(requests_for("Balance").size(), 1u);
  EXPECT_EQ(requests_for("Balance")[0]["seq"].get<int64_t>() < requests_for("Quote")[0]["seq"].get<int64_t>(), true);
  EXPECT_EQ(submits(), 0u);
}

// Past 20 notices a phase tells the rest as one line per kind, with the
// exact number left out; the count lines and the result are not notices.
TEST_F(Batch, NoticesPastTwentyAreSummarisedByKind) {
  auto r = batch(fruit(30, "cherry"), {"--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  size_t shown = 0, estimates_shown = 0;
  std::map<std::string, size_t> more;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("line ", 0) == 0 || line.rfind("warning: line ", 0) == 0) {
      ++shown;
      if (has(line, ": estimated ")) ++estimates_shown;
    }
    const std::string lead = "\xE2\x80\xA6 and ";
    if (line.rfind(lead, 0) == 0) {
      const size_t colon = line.find(" more: ");
      ASSERT_NE(colon, std::string::npos) << line;
      more[line.substr(colon + 7)] = std::stoul(line.substr(lead.size(), colon - lead.size()));
    }
  }
  EXPECT_EQ(shown, 20u) << r.err;
  ASSERT_TRUE(more.count("estimated N point(s)")) << r.err;
  EXPECT_EQ(more["estimated N point(s)"] + estimates_shown, 30u) << r.err;
  size_t told = shown;
  for (const auto& [kind, n] : more) told += n;
  EXPECT_EQ(told, 60u) << "every line's model and estimate, shown or counted: " << r.err;
  EXPECT_EQ(doc(r)["items"].size(), 30u);
}

// A line's mistakes are told in the line's own words: its keys, never the
// flags of gen; nothing is sent.
TEST_F(Batch, LineMistakesAreToldInTheLinesWords) {
  const std::string deep = "{\"type\": \"image\", \"prompt\": \"x\", \"params\": {\"a\": " + std::string(70, '[') +
                           std::string(70, ']') + "}}";
  struct Case {
    std::string line;
    std::string message;  // after "line 1: "
  };
  const std::vector<Case> cases = {
      {R"({"type": "image", "type": "video", "prompt": "x"})", "duplicate key \"type\""},
      {R"({"type": "image", "prompt": "x", "params": {"seed": 1, "seed": 2}})", "duplicate key \"seed\" in \"params\""},
      {"{\"type\": \"image\", \"prompt\": \"caf\xC3\"}", "not valid UTF-8"},
      {deep, "\"params\" nests deeper than 64 levels"},
      {R"({"type": "image", "prompt": "x", "quantity": 5000})", "\"quantity\" must be between 1 and 9, got 5000"},
      {R"({"type": "text", "prompt": "x", "images": ["https://example.test/a.png"]})",
       "reference material was given for \"type\": \"text\" without \"model\""},
      {R"({"type": "text", "prompt": "x", "model": "m", "audio": "https://example.test/a.wav"})",
       "\"audio\" is not supported for \"type\": \"text\""},
      {R"({"type": "image", "prompt": "x", "params": {"": 1}})", "\"params\" key \"\" must be a name without \"=\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = batch({c.line});
    EXPECT_EQ(r.exit_code, 2) << r.out;
    const json e = doc(r)["error"];
    EXPECT_EQ(e["lines"][0]["message"], c.message) << e;
    EXPECT_TRUE(has(e["message"], "line 1: " + c.message)) << e;
  }
  EXPECT_TRUE(emu_.requests().empty()) << emu_.requests().dump();
}

// A pipe is read as standard input is: a FIFO and a process substitution.
TEST_F(Batch, APipeIsReadAsItComes) {
  const std::string lines = "{\"type\": \"image\", \"prompt\": \"one\"}\n{\"type\": \"image\", \"prompt\": \"two\"}\n";
  const auto fifo = velmor_.workdir() / "requests.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream out(fifo);  // waits for the reader
    out << lines;
  });
  auto r = velmor_.run_here({"--json", "batch", "--dry-run", fifo.string()});
  writer.join();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(doc(r)["items"].size(), 2u);

  if (!std::filesystem::exists("/bin/bash")) GTEST_SKIP() << "no bash for a process substitution";
  velmor::testing::ProcessOptions opts;
  opts.args = {"/bin/bash", "-c", "\"$0\" --json batch --dry-run <(printf '%s' \"$1\")", VELMOR_BIN, lines};
  opts.env = velmor_.env();
  opts.cwd = velmor_.workdir().string();
  const ProcessResult sub = velmor::testing::run_process(opts);
  ASSERT_EQ(sub.exit_code, 0) << sub.out << sub.err;
  EXPECT_EQ(doc(sub)["items"].size(), 2u);
}

// With --wait every line's tasks are asked about together, several ids a
// query: the queries follow the rounds, not the lines.
TEST_F(Batch, TheWaitPollsEveryLinesTasksTogether) {
  auto r = batch(fruit(6, "date"), {"--wait", "--no-download", "--concurrency", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json d = doc(r);
  for (const auto& item : d["items"]) EXPECT_EQ(item["status"], "succeeded") << item;
  const json queries = requests_for("Query");
  ASSERT_FALSE(queries.empty());
  EXPECT_LE(queries.size(), 3u) << queries.dump();
  EXPECT_EQ(queries[0]["body"]["task_ids"].size(), 6u) << queries.dump();
}

// An interrupt during the wait ends it at once and the batch reports what
// it did not collect; the same file with --wait then collects it, sending
// nothing.
TEST_F(Batch, AnInterruptDuringTheWaitIsNeverASuccess) {
  const std::string file = jobs(fruit(6, "lime"));
  velmor_.cancel_after_waits = 1;
  auto r = velmor_.run_here({"--json", "batch", file, "--wait", "--no-download"});
  EXPECT_EQ(r.exit_code, 6) << r.out << r.err;
  EXPECT_EQ(velmor_.waits.size(), 1u) << "the stop ends the poll loop at once";
  EXPECT_EQ(requests_for("Query").size(), 0u);
  const json d = doc(r);
  EXPECT_EQ(d["error"]["cli_code"], "timeout");
  EXPECT_EQ(d["error"]["interrupted"], true);
  const std::string message = d["error"]["message"];
  EXPECT_EQ(message.rfind("interrupted after ", 0), 0u) << message;
  EXPECT_TRUE(has(message, ": 6 line(s) not collected")) << message;
  EXPECT_EQ(d["error"]["next_step"], "run the same file again with --wait to collect them: nothing is sent twice");
  for (const auto& item : d["items"]) EXPECT_EQ(item["status"], "processing") << item;
  EXPECT_EQ(submits(), 6u);

  velmor_.cancel_after_waits = 0;
  auto again = velmor_.run_here({"--json", "batch", file, "--wait", "--no-download"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  const json collected = doc(again);
  for (const auto& item : collected["items"]) EXPECT_EQ(item["status"], "succeeded") << item;
  EXPECT_EQ(submits(), 6u);
}

// Interrupted while submitting with --wait: the lines never sent and the
// lines sent but never followed are counted apart.
TEST_F(Batch, AnInterruptDuringTheSubmitsCountsBothKindsOfLeftLines) {
  emu_.inject_fault("Submit", EmulatorFault::delay(60000).times(2));
  const std::string file = jobs(fruit(5, "sloe"));
  ProcessResult r;
  std::thread run([&] { r = velmor_.run_here({"--json", "batch", file, "--concurrency", "2", "--wait"}); });
  ASSERT_TRUE(velmor::testing::eventually([&] { return submits() >= 2; }));
  velmor_.interrupt();  // the first Ctrl-C: the two in flight finish, nothing new starts
  for (int i = 0; i < 2; ++i) emu_.release();
  run.join();
  EXPECT_EQ(r.exit_code, 6) << r.out << r.err;
  EXPECT_EQ(submits(), 2u);
  const json d = doc(r);
  EXPECT_EQ(d["error"]["interrupted"], true);
  EXPECT_TRUE(has(d["error"]["message"], ": 3 line(s) not submitted, 2 line(s) not collected")) << d["error"];
  std::multiset<std::string> statuses;
  for (const auto& item : d["items"]) statuses.insert(item["status"]);
  EXPECT_EQ(statuses.count("not_submitted"), 3u) << d["items"];
  EXPECT_EQ(statuses.count("submitted"), 2u) << d["items"];
  EXPECT_EQ(d["usage"]["submitted_new"], 2);
}

// A line answered from the ledger says so: "replayed" beside its status,
// nothing new in the usage, "nothing sent" on the count.
TEST_F(Batch, ReplayedLinesAreMarked) {
  const std::string file = jobs(fruit(3, "rowan"));
  auto first = velmor_.run_here({"--json", "batch", file});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const json sent = doc(first);
  const json u = sent["usage"];
  EXPECT_EQ(u["submitted_new"], 3);
  EXPECT_EQ(u["points_estimated_new"], u["points_estimated"]);
  for (const auto& item : sent["items"]) EXPECT_FALSE(item.contains("replayed")) << item;

  auto again = velmor_.run_here({"--json", "batch", file});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(submits(), 3u);
  const nlohmann::ordered_json d = nlohmann::ordered_json::parse(again.out);
  for (const auto& item : d["items"]) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : item.items()) keys.push_back(key);
    const auto status = std::find(keys.begin(), keys.end(), "status");
    ASSERT_NE(status, keys.end());
    ASSERT_NE(status + 1, keys.end());
    EXPECT_EQ(*(status + 1), "replayed") << item;
    EXPECT_EQ(item["replayed"], true);
  }
  EXPECT_EQ(d["usage"]["submitted_new"], 0);
  EXPECT_EQ(d["usage"]["points_estimated_new"], 0);
  EXPECT_EQ(d["usage"]["points_estimated"], u["points_estimated"]);
  EXPECT_TRUE(has(again.err, "submitted 0/3, 3 on record (nothing sent), 0 failed")) << again.err;
  EXPECT_EQ(count_of(again.err, ": on record, nothing sent (task id(s) "), 3u) << again.err;
}

// A line identical to a request whose outcome is unknown is neither priced
// nor sent, under whatever id; the others go on, and the batch says so.
TEST_F(Batch, ALineIdenticalToAnUnknownOutcomeIsNotSent) {
  emu_.inject_fault("Submit", EmulatorFault::drop().after_processing());
  auto lost = velmor_.run_here({"--json", "gen", "--type", "image", "-p", "a lost heron"});
  ASSERT_EQ(lost.exit_code, 9) << lost.out;
  const std::string earlier = doc(lost)["client_request_id"];
  emu_.clear_faults();
  const size_t quotes = requests_for("Quote").size();

  auto r = batch({R"({"type": "image", "prompt": "a lost heron", "id": "line-one-1"})",
                  R"({"type": "image", "prompt": "another heron"})"});
  EXPECT_EQ(r.exit_code, 9) << r.out;
  const json d = doc(r);
  const json first = d["items"][0];
  EXPECT_EQ(first["status"], "duplicate_of_unknown");
  EXPECT_EQ(first["client_request_id"], "line-one-1");
  EXPECT_EQ(first["earlier_client_request_id"], earlier);
  EXPECT_EQ(first["error"]["cli_code"], "dispatch_unknown");
  EXPECT_TRUE(has(first["error"]["next_step"], "`velmor task resolve " + earlier + " --abandon`")) << first;
  EXPECT_EQ(d["items"][1]["status"], "submitted");
  EXPECT_EQ(submits(), 2u);  // the lost one and the other line
  EXPECT_EQ(requests_for("Quote").size(), quotes + 1);
  EXPECT_TRUE(has(d["error"]["message"], "1 line(s) were not sent, identical to a request whose outcome is unknown"))
      << d["error"];

  // A person who checked may send it anyway.
  auto anyway = batch({R"({"type": "image", "prompt": "a lost heron", "id": "line-one-2", "allow_duplicate": true})"});
  EXPECT_EQ(anyway.exit_code, 0) << anyway.out;
  EXPECT_EQ(submits(), 3u);
}

}  // namespace
