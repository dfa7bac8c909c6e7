/*
 * Follows generation tasks from submit to saved artifact, and checks what the command leaves
 * behind when tasks fail, time runs out or the user interrupts. A test scripts the states the
 * emulator will report, runs the command through `here` or `gen_wait`, and then compares the exit
 * code, the JSON document, stderr and the ledger. The ledger is append-only within a test, so its
 * last lines tell what the latest run recorded. Waits are recorded in `velmor_.waits` instead of
 * being slept through, which lets tests check polling intervals and interrupt at a chosen wait.
 * Downloads that must stall come from a local server whose handlers block until the test releases
 * them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "cli/app.hpp"
#include "support/clock.hpp"
#include "support/harness.hpp"
#include "unit/transport_local_server.hpp"

using nlohmann::json;
using velmor::testing::ProcessResult;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using velmor::testing::has;

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Wait : public velmor::testing::ServiceTest {
 protected:
  // With the token in the environment a run is signed in without a stored credential. Tests of
  // other kinds of sign-in have to remove it first.
  Wait() { velmor_.env()["VELMOR_TOKEN"] = emu_.token(); }

  // In this process, where every wait passes at once.
  ProcessResult here(std::vector<std::string> args) { return velmor_.run_here(args); }
  std::string out_dir() const { return (velmor_.workdir() / "out").string(); }
  // The extra arguments come last, so a test can repeat an option with its own value, such as
  // another `-p` or `--wait=5s`.
  ProcessResult gen_wait(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--json", "gen", "--type", "image", "-p", "a lighthouse", "--wait",
                                     "--output", out_dir()};
    args.insert(args.end(), extra.begin(), extra.end());
    return here(args);
  }
  // One entry per ledger line in file order, not one per task: a single task adds a line for each
  // recorded change.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& l : ledger_lines()) out.push_back(l["state"]);
    return out;
  }
};

TEST_F(Wait, FollowsATaskToItsEndAndSavesTheArtifact) {
  // Each poll takes the next state from the script, so this task needs three polls to finish.
  emu_.script_next_tasks(1, json::array({"processing", "processing", "succeeded"}));
  auto r = gen_wait({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json d = json::parse(r.out);
  const std::string task = d["task_id"];
  EXPECT_EQ(d["status"], "succeeded");
  ASSERT_EQ(d["outputs"].size(), 1u);
  const fs::path saved = fs::path(out_dir()) / (task + "-0.png");
  EXPECT_EQ(d["outputs"][0]["local_path"], saved.string());
  EXPECT_TRUE(has(d["outputs"][0]["url"], "/storage/artifacts/" + task + "/0.png"));
  EXPECT_GT(fs::file_size(saved), 0u);
  EXPECT_EQ(d["usage"]["points_consumed"], 4);
  EXPECT_EQ(d["usage"]["balance_remaining"], 9996);

  // Three polling rounds of about 1, 2 and 4 seconds.
  ASSERT_EQ(velmor_.waits.size(), 3u);
  const std::chrono::nanoseconds want[] = {1s, 2s, 4s};
  for (size_t i = 0; i < 3; ++i) {
    // Each interval may vary by a fifth either way, so the 2 s round has to lie between 1.6 s and
    // 2.4 s.
    EXPECT_GE(velmor_.waits[i], want[i] * 8 / 10) << i;
    EXPECT_LE(velmor_.waits[i], want[i] * 12 / 10) << i;
  }
  // The escaped bytes are the UTF-8 ellipsis. Two polls saw the task processing, yet the note is
  // printed once.
  EXPECT_EQ(count(r.err, task + ": generating\xE2\x80\xA6\n"), 1u) << r.err;
  EXPECT_EQ(count(r.err, task + ": done (1 artifact(s))\n"), 1u);
  EXPECT_TRUE(has(r.err, "downloaded " + saved.string() + " ("));
  // Of the two polls that found the task processing, only the first adds a "polling" line.
  EXPECT_EQ(states(), (std::vector<std::string>{"pending_submit", "submitted", "polling", "succeeded"}));
  EXPECT_EQ(ledger_lines().back()["outputs"][0]["local_path"], saved.string());
  EXPECT_EQ(ledger_lines().back()["points_consumed"], 4);

  // The second collection finds the file of the first one and does not fetch it again, so the
  // emulator's log still holds a single StorageGet.
  auto human = here({"task", "get", task, "--wait", "--output", out_dir()});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_TRUE(has(human.err, "already downloaded " + saved.string())) << human.err;
  EXPECT_TRUE(has(human.out, "output directory: " + out_dir() + "\n")) << human.out;
  EXPECT_EQ(count(emu_.requests().dump(), "StorageGet"), 1u);
}

TEST_F(Wait, RetryNotesArePrintedOnceInARow) {
  // A note is printed when it differs from the one before it. The two leading retries give one
  // note, processing gives another, and the retry after it counts as new: two retry notes and one
  // generating note.
  emu_.script_next_tasks(1, json::array({"moderation_retry", "moderation_retry", "processing", "moderation_retry",
                                         "succeeded"}));
  auto r = gen_wait({"--no-download"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string task = json::parse(r.out)["task_id"];
  EXPECT_EQ(count(r.err, task + ": content moderation retry in progress\n"), 2u) << r.err;
  EXPECT_EQ(count(r.err, task + ": generating\xE2\x80\xA6\n"), 1u);
  // Without downloads: URLs only, no folder.
  const json d = json::parse(r.out);
  EXPECT_FALSE(d["outputs"][0].contains("local_path"));
  EXPECT_FALSE(fs::exists(out_dir()));
}

TEST_F(Wait, SomeTasksFail) {
  // Scripts are handed out in submit order, so items 0 and 1 succeed and item 2 fails.
  emu_.script_next_tasks(2, "succeeded");
  emu_.script_next_tasks(1, "failed");
  auto r = gen_wait({"-n", "3"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json d = json::parse(r.out);
  EXPECT_EQ(d["status"], "partially_succeeded");
  ASSERT_EQ(d["outputs"].size(), 2u);
  EXPECT_EQ(d["outputs"][1]["index"], 1);
  EXPECT_EQ(count(r.err, "warning: task failed: " + d["task_ids"][2].get<std::string>() + ": "), 1u) << r.err;
  // The failed item is listed, with the refund the service's billing shows.
  ASSERT_EQ(d["failures"].size(), 1u) << r.out;
  EXPECT_EQ(d["failures"][0]["item_index"], 2);
  EXPECT_EQ(d["failures"][0]["task_id"], d["task_ids"][2]);
  EXPECT_EQ(d["failures"][0]["cli_code"], "generation_failed");
  EXPECT_EQ(d["failures"][0]["points_consumed"], 0);
  // The last ledger line belongs to the failed item, whose refund brings its charge to 0.
  EXPECT_EQ(ledger_lines().back()["points_consumed"], 0);
  EXPECT_EQ(d["warnings"].size(), 1u) << r.out;
}

TEST_F(Wait, AnItemRefusedAtTheSubmitMakesAPartialSuccess) {
  // The emulator refuses the second item at the submit because of this prompt, so only the first
  // one becomes a task.
  auto r = gen_wait({"-p", "reject the second", "-n", "2", "--no-download"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json d = json::parse(r.out);
  EXPECT_EQ(d["status"], "partially_succeeded");
  EXPECT_EQ(d["outputs"].size(), 1u);
  ASSERT_EQ(d["failures"].size(), 1u) << r.out;
  EXPECT_EQ(d["failures"][0]["item_index"], 1);
  // A refused item never got a task, so only its item index can identify it.
  EXPECT_FALSE(d["failures"][0].contains("task_id"));
  EXPECT_EQ(d["failures"][0]["cli_code"], "generation_failed");
  EXPECT_TRUE(has(d["failures"][0]["message"], "[upstream_busy]")) << r.out;

  // The same request under its id, answered from the ledger, tells the same.
  const std::string id = d["client_request_id"];
  // The arguments must describe the same request as before, since the id names that request and
  // the answer is replayed from its record.
  auto replay = here({"--json", "gen", "--type", "image", "-p", "reject the second", "-n", "2", "--no-download",
                      "--wait", "--client-request-id", id});
  ASSERT_EQ(replay.exit_code, 0) << replay.err;
  const json again = json::parse(replay.out);
  EXPECT_EQ(again["status"], "partially_succeeded");
  EXPECT_EQ(again["replayed"], true);
  EXPECT_EQ(again["failures"], d["failures"]);
}

TEST_F(Wait, OutputsNameTheirTaskAndItem) {
  // The first item fails: the document's outputs count from 0, the items do not.
  emu_.script_next_tasks(1, "failed");
  emu_.script_next_tasks(2, "succeeded");
  auto r = gen_wait({"-n", "3", "--no-download"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json d = json::parse(r.out);
  ASSERT_EQ(d["outputs"].size(), 2u) << r.out;
  std::map<std::string, int64_t> ledger_index;
  for (const auto& l : ledger_lines()) {
    // Only the succeeded tasks are kept. The lookup with `at` below throws if an output names a
    // task that is missing here.
    if (l["state"] == "succeeded") ledger_index[l["task_id"]] = l["index"];
  }
  for (int i = 0; i < 2; ++i) {
    const json& o = d["outputs"][i];
    // Output 0 is item 1 and output 1 is item 2, because the failed item 0 yields no output but
    // keeps its number.
    EXPECT_EQ(o["index"], i);
    EXPECT_EQ(o["task_id"], d["task_ids"][i + 1]);
    EXPECT_EQ(o["item_index"], i + 1);
    EXPECT_EQ(o["item_index"], ledger_index.at(o["task_id"])) << o;
  }
  // The new keys follow `index`.
  EXPECT_TRUE(has(r.out, "\"index\": 0,\n      \"task_id\": ")) << r.out;
}

TEST_F(Wait, EveryTaskFailed) {
  auto failed = gen_wait({"-p", "make it fail", "-n", "2"});
  EXPECT_EQ(failed.exit_code, 5) << failed.err;
  // Exactly one document: the result, with the failure in it.
  const json result = json::parse(failed.out);  // throws on anything after the first value
  EXPECT_EQ(result["status"], "failed");
  ASSERT_EQ(result["task_ids"].size(), 2u);
  // `task_id` repeats the first of the ids, so a caller that reads only one id still gets a valid
  // one.
  EXPECT_EQ(result["task_id"], result["task_ids"][0]);
  EXPECT_EQ(result["error"]["cli_code"], "generation_failed");
  EXPECT_TRUE(has(result["error"]["message"], "generation failed: " + result["task_ids"][0].get<std::string>()));
  EXPECT_EQ(result["error"]["next_step"], "adjust the prompt, parameters or model and submit again");
  // The human form keeps the result on stdout and the error on stderr.
  auto human = here({"gen", "--type", "image", "-p", "make it fail", "--wait", "--output", out_dir()});
  EXPECT_EQ(human.exit_code, 5) << human.err;
  EXPECT_TRUE(has(human.out, "status: failed\n")) << human.out;
  EXPECT_FALSE(has(human.out, "error:")) << human.out;
  EXPECT_TRUE(has(human.err, "error: generation failed: ")) << human.err;

  // A task the service does not know ends the wait with exit code 2, unlike a failed generation,
  // which gives 5.
  emu_.script_next_tasks(1, "not_found");
  auto missing = gen_wait({});
  EXPECT_EQ(missing.exit_code, 2) << missing.err;
  EXPECT_TRUE(has(missing.out, "\"cli_code\": \"not_found\""));
}

TEST_F(Wait, AnExpiredSignInEndsTheWaitAtOnce) {
  emu_.script_next_tasks(2, "processing");
  // The environment's token cannot be renewed; it expires after the second poll.
  velmor_.adjust = [this](velmor::cli::Deps& d) {
    // The counter sits behind a shared pointer, so that copies of this function count together; a
    // counter held by value would start again in each copy. The original sleep runs first and
    // still records the wait. The token then expires after the second wait, before the query that
    // follows it.
    d.sleep = [this, inner = d.sleep, n = std::make_shared<int>(0)](const velmor::util::Context& ctx,
                                                                    velmor::util::Duration wait) {
      inner(ctx, wait);
      if (++*n == 2) emu_.expire_all_access_tokens();
    };
  };
  auto r = gen_wait({"-n", "2"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  const json d = json::parse(r.out);  // one document
  ASSERT_EQ(d["task_ids"].size(), 2u) << r.out;
  std::vector<std::string> ids = d["task_ids"];
  // The message lists the ids in sorted order while the document keeps them in item order, so the
  // expected texts are built from a sorted copy.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(d["status"], "failed");
  EXPECT_EQ(d["task_id"], d["task_ids"][0]);
  EXPECT_EQ(d["error"]["cli_code"], "unauthenticated");
  EXPECT_TRUE(has(d["error"]["message"], "stopped waiting for 2 task(s) (" + ids[0] + ", " + ids[1] + "): "))
      << d["error"];
  EXPECT_EQ(d["error"]["next_step"], "sign in again (`velmor login`), then collect the results with `velmor task get " +
                                         ids[0] + " --wait`, `velmor task get " + ids[1] +
                                         " --wait` — the tasks are already charged and keep running");
  // No polling after the refusal, and the tasks are on record as still followed.
  EXPECT_EQ(velmor_.waits.size(), 2u);
  EXPECT_FALSE(has(r.err, "retrying")) << r.err;
  const auto lines = ledger_lines();
  ASSERT_GE(lines.size(), 2u);
  // One line for each of the two tasks. Neither may be recorded as failed, because only the
  // sign-in ended, not the tasks.
  EXPECT_EQ(lines[lines.size() - 1]["state"], "polling");
  EXPECT_EQ(lines[lines.size() - 2]["state"], "polling");
}

TEST_F(Wait, OtherPollFailuresAreRetried) {
  struct Case {
    const char* name;
    velmor::testing::EmulatorFault fault;
  };
  const std::vector<Case> cases = {
      {"refused request", velmor::testing::EmulatorFault::envelope(40001, "bad request")},
      {"forbidden", velmor::testing::EmulatorFault::envelope(40301, "not allowed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu_.clear_faults();
    emu_.script_next_tasks(1, json::array({"processing", "succeeded"}));
    // Only the query fails, and only once: the next round must carry on with the script and reach
    // the end.
    emu_.inject_fault("Query", c.fault);
    auto r = gen_wait({"--no-download"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count(r.err, "; retrying\n"), 1u) << r.err;
    EXPECT_EQ(json::parse(r.out)["status"], "succeeded");
  }
}

// A generation of nine items, followed to its end, with each kind of sign-in:
// every service call shares one connection but the submit, which takes a new
// one so that it can never be sent twice; the downloads share one of their own.
class GenConnections : public Wait {
 protected:
  // The base fixture has put a token in the environment, which has to go so that the sign-in
  // chosen by each test is the one used.
  GenConnections() { velmor_.env().erase("VELMOR_TOKEN"); }
  int64_t connections_of_a_generation() {
    // The emulator counts connections over its whole life, so only the difference belongs to this
    // run.
    const int64_t before = emu_.connections();
    auto r = gen_wait({"-n", "9"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["task_ids"].size(), 9u) << r.out;
    return emu_.connections() - before;
  }
};

TEST_F(GenConnections, WithAStoredSignIn) {
  store_signed_in_credential();
  // One connection for the service calls, one for the submit and one shared by the nine downloads.
  EXPECT_EQ(connections_of_a_generation(), 3);
}

TEST_F(GenConnections, WithAnEnvironmentKey) {
  velmor_.env()["VELMOR_KEY"] = emu_.cli_key();
  EXPECT_EQ(connections_of_a_generation(), 3);
  // The key exchange is an extra service call, but it happens once and adds no connection to the
  // three.
  EXPECT_EQ(requests_for("ExchangeCLIKey").size(), 1u);
}

TEST_F(Wait, TimesOutOrIsInterruptedWithTheTasksStillRunning) {
  emu_.script_next_tasks(1, "processing");
  auto r = gen_wait({"--wait=5s"});
  EXPECT_EQ(r.exit_code, 6) << r.err;
  const json e = json::parse(r.out)["error"];
  // The first ledger line is written before the submit is answered, so the task id is taken from
  // the second one.
  const std::string task = ledger_lines().at(1)["task_id"];
  EXPECT_EQ(e["cli_code"], "timeout");
  EXPECT_EQ(e["message"], "timed out after 5s with 1 task(s) still running: " + task);
  EXPECT_EQ(e["next_step"], "the task is still running and already charged — collect it with `velmor task get " +
                                task + " --wait`");
  // The first "polling" line comes from the first poll. The second is added when the wait gives
  // up, since further polls with an unchanged state add none.
  EXPECT_EQ(states(), (std::vector<std::string>{"pending_submit", "submitted", "polling", "polling"}));
  // Rounds of about 1 and 2 seconds, then what is left up to the deadline.
  ASSERT_EQ(velmor_.waits.size(), 3u);
  // The sum is exact although the rounds vary, because the last one is cut to what is left: after
  // 1.1 s and 1.9 s it would be 2 s, not about 4 s.
  EXPECT_EQ(velmor_.waits[0] + velmor_.waits[1] + velmor_.waits[2], std::chrono::nanoseconds(5s));

  // The recorded waits add up over runs of the same fixture, so they are cleared before the next
  // run.
  velmor_.waits.clear();
  velmor_.cancel_after_waits = 2;
  auto stopped = here({"--json", "task", "get", task, "--wait"});
  EXPECT_EQ(stopped.exit_code, 6) << stopped.err;
  // Named as the interrupt it was, never as the wait running out.
  const json s = json::parse(stopped.out);
  // An interrupt says nothing about the task itself, so the status stays "submitted" and the error
  // carries the reason.
  EXPECT_EQ(s["status"], "submitted");
  EXPECT_EQ(s["task_id"], task);
  EXPECT_EQ(s["error"]["cli_code"], "timeout");
  EXPECT_EQ(s["error"]["interrupted"], true);
  EXPECT_TRUE(has(s["error"]["message"], "interrupted after ")) << s;
  EXPECT_TRUE(has(s["error"]["message"], ": 1 task(s) not collected: " + task)) << s;
  EXPECT_TRUE(has(s["error"]["next_step"], "`velmor task get " + task + " --wait`")) << s;
}

TEST_F(Wait, AnInterruptWhileSavingKeepsWhatWasCollected) {
  velmor::testing::LocalServer storage;
  // The handler holds its own share of the gate, so the gate lives as long as a handler that is
  // still waiting on it.
  auto gate = std::make_shared<velmor::testing::Gate>();
  storage.srv.Get("/slow.png", [this, gate](const httplib::Request&, httplib::Response& res) {
    velmor_.interrupt();  // Ctrl-C while this artifact is on its way
    // The answer is held back, so the run can end only through the interrupt and not because the
    // download finished or failed.
    gate->wait_in_handler();
    res.status = 500;
  });
  const std::string slow = storage.url() + "/slow.png";
  // The first task has an artifact that can be saved at once; the second points to the blocked
  // address. The interrupt therefore finds one artifact saved and one not.
  emu_.script_next_tasks(1, "succeeded");
  emu_.script_next_tasks(1, json{{"state", "succeeded"}, {"data", {slow}}});
  auto r = gen_wait({"-n", "2"});
  EXPECT_EQ(r.exit_code, 6) << r.err;
  const json d = json::parse(r.out);  // one document
  const std::string first = d["task_ids"][0], second = d["task_ids"][1];
  EXPECT_EQ(d["status"], "failed");
  EXPECT_EQ(d["task_id"], first);
  // The whole object is compared, so an additional key in the error would fail the test as well.
  EXPECT_EQ(d["error"], json({{"cli_code", "timeout"},
                              {"message", "interrupted while saving artifacts"},
                              {"next_step", "the tasks finished and are charged; save what was not saved with "
                                            "`velmor task get " + second + "`"}}));
  ASSERT_EQ(d["outputs"].size(), 2u);
  EXPECT_TRUE(fs::exists(d["outputs"][0]["local_path"].get<std::string>()));
  EXPECT_EQ(d["outputs"][1], json({{"index", 1},
                                   {"task_id", second},
                                   {"item_index", 1},
                                   {"url", slow},
                                   {"saved", false},
                                   {"next_step", "save it with `velmor task get " + second + "`"}}));
  // Both tasks are charged at 4 points each, whether or not their artifact was saved.
  EXPECT_EQ(d["usage"]["points_consumed"], 8);

  // Both tasks are on record as succeeded, with what was saved of them.
  const auto lines = ledger_lines();
  ASSERT_GE(lines.size(), 2u);
  const json a = lines[lines.size() - 2], b = lines.back();
  EXPECT_EQ(a["state"], "succeeded");
  EXPECT_EQ(a["outputs"][0]["local_path"], d["outputs"][0]["local_path"]);
  EXPECT_EQ(b["state"], "succeeded");
  EXPECT_EQ(b["task_id"], second);
  // The ledger numbers outputs within their task, so this one is 0 here while the document, which
  // counts over both tasks, calls it 1. Without a saved file there is no `local_path`.
  EXPECT_EQ(b["outputs"], json::array({{{"index", 0}, {"url", slow}}}));

  // The same for `task get`, in human form: the result on stdout, the error on stderr.
  auto human = here({"task", "get", second, "--wait", "--output", out_dir()});
  EXPECT_EQ(human.exit_code, 6) << human.err;
  EXPECT_TRUE(has(human.out, "status: failed\ntask_id: " + second + "\n")) << human.out;
  EXPECT_TRUE(has(human.out, "output[0]: " + slow + "\n")) << human.out;
  EXPECT_TRUE(has(human.err, "error: interrupted while saving artifacts\ntask_id: " + second + "\n")) << human.err;
  // Lets go the handlers still held at the gate before the local server is torn down at the end of
  // the test.
  gate->open();
}

// The last step of a collection reads the balance after the tasks were
// charged. An interrupt there ends the run as one while saving does: exit 6,
// with everything collected in the one document, not a success that hides
// the interrupt.
TEST_F(Wait, AnInterruptWhileReadingTheBalanceEndsTheRunAsAnInterrupt) {
  emu_.script_next_tasks(1, "succeeded");
  auto submitted = here({"--json", "gen", "--type", "image", "-p", "a lighthouse"});
  ASSERT_EQ(submitted.exit_code, 0) << submitted.err;
  const std::string task = json::parse(submitted.out)["task_id"];

  // The balance read meets a busy server; the interrupt comes during the
  // wait before its retry (the first wait is the first polling round).
  emu_.inject_fault("Balance", velmor::testing::EmulatorFault::http_status(503));
  velmor_.waits.clear();
  velmor_.cancel_after_waits = 2;
  auto r = here({"--json", "task", "get", task, "--wait", "--output", out_dir()});
  EXPECT_EQ(r.exit_code, 6) << r.err;
  ASSERT_EQ(velmor_.waits.size(), 2u);
  const json d = json::parse(r.out);  // one document
  EXPECT_EQ(d["error"], json({{"cli_code", "timeout"},
                              {"message", "interrupted while collecting the results"},
                              {"next_step", "the tasks finished and are charged; fetch the result again with "
                                            "`velmor task get " + task + "`"}}));
  EXPECT_EQ(d["task_id"], task);
  ASSERT_EQ(d["outputs"].size(), 1u);
  EXPECT_TRUE(fs::exists(d["outputs"][0]["local_path"].get<std::string>()));
  EXPECT_EQ(d["usage"]["points_consumed"], 4);
  // The balance was never read, so its key is left out rather than filled with a made-up value;
  // the charge is known without it.
  EXPECT_FALSE(d["usage"].contains("balance_remaining"));
  EXPECT_EQ(ledger_lines().back()["state"], "succeeded");
  EXPECT_EQ(ledger_lines().back()["outputs"][0]["local_path"], d["outputs"][0]["local_path"]);
}

TEST_F(Wait, TheDeadlineOfTheWaitCoversSavingTheArtifacts) {
  velmor::testing::LocalServer storage;
  auto gate = std::make_shared<velmor::testing::Gate>();
  // The run's monotonic clock, which the stalled download moves past the deadline.
  velmor::testing::CountedClock run_clock;
  // The run's clock and the handler's copy must share one time, because the handler's `advance`
  // has to move the run past its deadline.
  velmor_.adjust = [run_clock](velmor::cli::Deps& d) { d.monotonic = run_clock.monotonic(); };
  // One byte, then nothing: the download would run on long after the wait.
  storage.srv.Get("/crawl.png", [gate, run_clock](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100000, "image/png", [gate, run_clock](size_t offset, size_t, httplib::DataSink& sink) {
      // The provider is called again after its first byte, now with offset 1. It moves the clock
      // by 1 s, more than the 0.3 s that can be left, and then blocks, so only the deadline can
      // end the download.
      if (offset > 0) {
        run_clock.advance(std::chrono::seconds(1));
        gate->wait_in_handler();
        return false;
      }
      return sink.write("x", 1);
    });
  });
  const std::string crawl = storage.url() + "/crawl.png";
  emu_.script_next_tasks(1, json{{"state", "succeeded"}, {"data", {crawl}}});
  // The first query comes after about a second and finds the task done, so
  // at most 0.3 s of the wait is left for the download.
  auto r = gen_wait({"--wait=1100ms"});
  // An artifact that missed the deadline is a warning and not a failure: the task succeeded, and
  // its URL lets the user fetch it later.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json d = json::parse(r.out);
  const std::string task = d["task_id"];
  EXPECT_EQ(d["status"], "succeeded");
  EXPECT_EQ(d["outputs"], json::array({{{"index", 0},
                                        {"task_id", task},
                                        {"item_index", 0},
                                        {"url", crawl},
                                        {"saved", false},
                                        {"next_step", "save it with `velmor task get " + task + "`"}}}));
  const std::string warning =
      "could not download " + crawl + ": not saved before the deadline; run `velmor task get " + task + "` to save it";
  EXPECT_TRUE(has(r.err, "warning: " + warning + "\n")) << r.err;
  // What stderr said, the document says too.
  EXPECT_EQ(d["warnings"], json::array({warning}));
  EXPECT_EQ(ledger_lines().back()["state"], "succeeded");
  EXPECT_EQ(ledger_lines().back()["outputs"], json::array({{{"index", 0}, {"url", crawl}}}));
  // Whether the folder was created is left open, but no partial or temporary file may remain in
  // it.
  EXPECT_TRUE(!fs::exists(out_dir()) || fs::is_empty(out_dir()));
  gate->open();
}

TEST_F(Wait, TextResultsAreSavedInline) {
  auto r = here({"--json", "gen", "--type", "text", "-p", "a haiku", "--wait", "--output", out_dir()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json out = json::parse(r.out)["outputs"][0];
  // For a text task the `url` field holds the text itself, so there is nothing to download and the
  // file is written from it.
  const std::string text = out["url"];
  ASSERT_FALSE(text.empty());
  std::ifstream in(out["local_path"].get<std::string>(), std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  // A line end is added to the file only if the text has none. The document keeps the text
  // unchanged.
  EXPECT_EQ(saved, text.back() == '\n' ? text : text + "\n");
  EXPECT_EQ(out["text"], text);
  EXPECT_TRUE(has(out["local_path"], ".txt"));
}

TEST_F(Wait, AMissingArtifactKeepsItsUrl) {
  auto first = gen_wait({"--no-download"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const json d = json::parse(first.out);
  // The object disappears between the generation and the collection, so the task still reports
  // success while its download gets a 404.
  emu_.remove_object(d["outputs"][0]["url"]);
  auto again = here({"--json", "task", "get", d["task_id"], "--output", out_dir()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  const json out = json::parse(again.out)["outputs"][0];
  EXPECT_EQ(out["url"], d["outputs"][0]["url"]);
  EXPECT_FALSE(out.contains("local_path"));
  EXPECT_TRUE(has(again.err, "warning: could not download " + d["outputs"][0]["url"].get<std::string>() + ": "))
      << again.err;
  EXPECT_TRUE(has(again.err, "HTTP 404"));
}

TEST_F(Wait, TaskGetOfARunningTaskAndOfHostileIds) {
  emu_.script_next_tasks(1, "processing");
  auto sub = here({"--json", "gen", "--type", "image", "-p", "x"});
  const std::string task = json::parse(sub.out)["task_id"];
  auto running = here({"--json", "task", "get", task});
  ASSERT_EQ(running.exit_code, 0) << running.err;
  EXPECT_EQ(json::parse(running.out)["status"], "processing");
  EXPECT_TRUE(has(running.err, task + ": generating\xE2\x80\xA6"));
  auto human = here({"task", "get", task});
  EXPECT_TRUE(has(human.out, "still running; add --wait to block until it finishes\n")) << human.out;

  // An id from outside cannot steer the saved file out of the folder.
  auto made = gen_wait({"--no-download"});
  const std::string url = json::parse(made.out)["outputs"][0]["url"];
  // The scripted id climbs out of a folder if it is used as a path. The task reuses a real
  // artifact, so its download succeeds and a file does get saved.
  emu_.set_task_script("../evil", json{{"state", "succeeded"}, {"data", {url}}});
  auto evil = here({"--json", "task", "get", "../evil", "--output", out_dir()});
  ASSERT_EQ(evil.exit_code, 0) << evil.err;
  const fs::path saved = json::parse(evil.out)["outputs"][0]["local_path"].get<std::string>();
  // The file must lie directly in the output folder, so neither the dots nor the slash of the id
  // may act as path parts.
  EXPECT_EQ(saved.parent_path(), fs::path(out_dir()));
  EXPECT_TRUE(fs::exists(saved));
  // A task with no ledger record is recorded under its id alone.
  EXPECT_EQ(ledger_lines().back()["client_request_id"], "");
  EXPECT_EQ(ledger_lines().back()["task_id"], "../evil");

  auto unknown = here({"--json", "task", "get", "tsk_nope"});
  EXPECT_EQ(unknown.exit_code, 2);
}

// A collection killed while its artifact streams in leaves only a temporary
// file, never a part of the artifact under its own name, and the next
// collection saves it whole. The first answer stops after enough bytes that
// the write-back of some has been started.
TEST_F(Wait, ADownloadKilledMidwayLeavesNothingUnderTheFinalName) {
  // 48 MiB sent in blocks of 1 MiB: the first answer stalls at offset 24 MiB, after 24 blocks.
  constexpr size_t kSize = size_t{48} << 20;
  constexpr size_t kBlock = size_t{1} << 20;
  velmor::testing::LocalServer storage;
  std::mutex mu;
  std::condition_variable changed;
  bool stalled = false, release = false;
  int answers = 0;
  storage.srv.Get("/big.bin", [&](const httplib::Request&, httplib::Response& res) {
    bool first = false;
    {
      std::lock_guard lk(mu);
      // Answers may run on different server threads, so the count is read and raised under the
      // lock. Only the first request gets the stalling answer.
      first = answers++ == 0;
    }
    res.set_content_provider(kSize, "application/octet-stream",
                             [&, first](size_t offset, size_t, httplib::DataSink& sink) {
                               if (first && offset >= kSize / 2) {
                                 std::unique_lock lk(mu);
                                 stalled = true;
                                 changed.notify_all();
                                 // The time limit keeps the server thread from waiting forever if
                                 // the test stops early and never sets `release`.
                                 changed.wait_for(lk, 60s, [&] { return release; });
                                 return false;
                               }
                               // The last block is cut to what is left, so that the provider never
                               // sends more than the announced size.
                               const std::string block(std::min(kBlock, kSize - offset), 'b');
                               return sink.write(block.data(), block.size());
                             });
  });
  emu_.set_task_script("task_killed", {{"state", "succeeded"}, {"data", json::array({storage.url() + "/big.bin"})}});
  const fs::path out = out_dir();
  const fs::path saved = out / "task_killed-0.bin";

  velmor::testing::ProcessOptions opts;
  opts.args = {VELMOR_BIN, "--quiet", "task", "get", "task_killed", "--output", out.string()};
  opts.env = velmor_.env();
  opts.cwd = velmor_.workdir().string();
  // A separate process is needed here: SIGKILL sent to a run inside this process would end the
  // tests too.
  velmor::testing::BackgroundProcess killed(opts);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(changed.wait_for(lk, 60s, [&] { return stalled; })) << "the download never got halfway";
  }
  // What the process had received reaches its temporary file before it dies.
  std::vector<fs::path> temporaries;
  // Polls for up to 6000 times 10 ms, one minute. It waits for 12 MiB and not the 24 MiB sent,
  // because some of the data may still be in buffers on its way to the file.
  for (int i = 0; i < 6000; ++i) {
    temporaries.clear();
    for (const auto& e : fs::directory_iterator(out)) temporaries.push_back(e.path());
    if (temporaries.size() == 1 && fs::file_size(temporaries[0]) >= kSize / 4) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(temporaries.size(), 1u);
  EXPECT_GE(fs::file_size(temporaries[0]), kSize / 4);
  // SIGKILL cannot be caught, so the process gets no chance to remove or rename its temporary
  // file.
  killed.stop(SIGKILL);
  {
    std::lock_guard lk(mu);
    // Set under the lock, so that the handler cannot miss the change between checking its
    // condition and going to sleep.
    release = true;
  }
  changed.notify_all();

  EXPECT_FALSE(fs::exists(saved)) << "a part of the artifact under its name";
  ASSERT_TRUE(fs::exists(temporaries[0]));
  EXPECT_TRUE(temporaries[0].filename().string().starts_with(".velmor-dl-")) << temporaries[0];

  // This is the second request, so it gets the complete answer. The size check below shows that
  // the file is whole despite the earlier temporary one.
  auto again = run({"--quiet", "task", "get", "task_killed", "--output", out.string()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(fs::file_size(saved), kSize);
}

TEST_F(Wait, TaskListAndResolve) {
  auto three = here({"--json", "gen", "--type", "image", "-p", "three lighthouses", "-n", "3"});
  ASSERT_EQ(three.exit_code, 0) << three.err;
  // The items of one submit share this request id, so resolving it has to report all three.
  const std::string request = ledger_lines().at(0)["client_request_id"];

  auto list = here({"task", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(count(list.out, " submitted "), 3u) << list.out;
  EXPECT_TRUE(has(list.out, "3 record(s) for " + endpoint() + "\n"));
  auto none = here({"--json", "task", "list", "--state", "polling"});
  const json doc = json::parse(none.out);
  EXPECT_EQ(doc["tasks"], json::array());
  EXPECT_EQ(doc["total"], 0);
  EXPECT_EQ(doc["endpoint"], endpoint());

  auto resolve = here({"--json", "task", "resolve", request});
  ASSERT_EQ(resolve.exit_code, 0) << resolve.err;
  const json r = json::parse(resolve.out);
  ASSERT_EQ(r["findings"].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r["findings"][i]["index"], i);
    EXPECT_EQ(r["findings"][i]["local_state"], "submitted");
    EXPECT_EQ(r["findings"][i]["server_state"], "processing");
  }
  EXPECT_EQ(r["warning"], "read-only reconciliation: never re-submit an unresolved request automatically");
  EXPECT_EQ(r["outcome"], "submitted");
  // Resolving must not submit anything: the only submit on record is the original one, which
  // carried the three items.
  EXPECT_TRUE(emu_.requests_for("Submit").size() == 1u);
  const size_t lines = ledger_lines().size();
  // Three items with a "pending_submit" and a "submitted" line each make 6, and the reconciliation
  // adds one line for each.
  EXPECT_EQ(lines, 6u + 3u) << "one polling line per changed record";

  // Asked again by task id once finished: a changed state is recorded once.
  const std::string task = r["findings"][0]["task_id"];
  auto done = here({"task", "resolve", task});
  ASSERT_EQ(done.exit_code, 0) << done.err;
  EXPECT_TRUE(has(done.out, "  server state: succeeded\n")) << done.out;
  EXPECT_TRUE(has(done.out, "  advice: the task exists and finished — collect it with `velmor task get " + task));
  EXPECT_EQ(ledger_lines().size(), lines + 1);
  // The line records the charge the task's billing shows.
  EXPECT_GT(ledger_lines().back().value("points_consumed", 0), 0) << ledger_lines().back();
  // The state has not changed since the last call, so asking again must leave the ledger at the
  // same length.
  here({"task", "resolve", task});
  EXPECT_EQ(ledger_lines().size(), lines + 1);

  // A task that failed and was refunded: task get records the refund.
  emu_.script_next_tasks(1, "failed");
  auto failing = here({"--json", "gen", "--type", "image", "-p", "one more lighthouse"});
  const std::string failed_task = json::parse(failing.out)["task_id"];
  // Collecting a failed task exits with 5 even without `--wait`, as a failed generation does.
  EXPECT_EQ(here({"task", "get", failed_task}).exit_code, 5);
  EXPECT_EQ(ledger_lines().back()["state"], "failed");
  EXPECT_EQ(ledger_lines().back()["points_consumed"], 0) << ledger_lines().back();

  auto nothing = here({"--json", "task", "resolve", "cli-unknown"});
  EXPECT_EQ(nothing.exit_code, 2);
  EXPECT_EQ(json::parse(nothing.out)["error"]["message"], "no local record for \"cli-unknown\" on " + endpoint());
}

}  // namespace
