// A submit is sent at most once per client request id, and an identical
// request whose outcome is unknown is not sent again blindly.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.hpp"
#include "support/process.hpp"
#include "support/velmor.hpp"

using nlohmann::json;
using velmor::testing::EmulatorFault;
using velmor::testing::ProcessResult;

namespace {

using velmor::testing::has;

// Each test makes several runs that share one home folder, so a later run finds what an earlier
// one wrote to the ledger, tasks.jsonl. What velmor claims is checked against submits(), the
// number of submits that really reached the emulator: a replay or a refusal must leave that number
// as it was.
class RequestId : public velmor::testing::ServiceTest {
 protected:
  RequestId() { velmor_.env()["VELMOR_TOKEN"] = emu_.token(); }

  // In this process: quick, and no waiting for real.
  ProcessResult gen(std::vector<std::string> args) {
    args.insert(args.begin(), "gen");
    return velmor_.run_here(args);
  }
  static json doc(const ProcessResult& r) { return json::parse(r.out); }
  size_t submits() const { return requests_for("Submit").size(); }

  // The image request every test sends, with `extra` flags.
  std::vector<std::string> image(std::vector<std::string> extra, const std::string& prompt = "a lighthouse") {
    // Two images per request, so one submit stands for two items, with indexes 0 and 1 and a task
    // id each. `extra` goes last.
    std::vector<std::string> args = {"--json", "--type", "image", "-p", prompt, "-n", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  void wait_for_submit() const {
    // Polls until the emulator has recorded a submit, so that a test can act while a run is still
    // waiting for its answer.
    ASSERT_TRUE(velmor::testing::eventually([&] { return !requests_for("Submit").empty(); }));
  }
};

TEST_F(RequestId, TheSameIdAnswersFromTheLedgerAndADifferentRequestUnderItIsAConflict) {
  auto first = gen(image({"--client-request-id", "job-0001"}));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(submits(), 1u);
  const json d = doc(first);

  auto again = gen(image({"--client-request-id", "job-0001"}));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // The count is still 1 after the second run, so the task ids compared below can only come from
  // the ledger.
  EXPECT_EQ(submits(), 1u);
  const json a = doc(again);
  EXPECT_EQ(a["status"], "submitted");
  EXPECT_EQ(a["task_ids"], d["task_ids"]);
  EXPECT_EQ(a["task_id"], d["task_id"]);
  EXPECT_EQ(a["model_id"], d["model_id"]);
  EXPECT_EQ(a["usage"]["points_estimated"], d["usage"]["points_estimated"]);
  EXPECT_TRUE(has(again.err, "client request id job-0001 is on record with task id(s) ")) << again.err;
  // Nothing was priced either: a retry must not fail on a balance the first run spent.
  EXPECT_EQ(requests_for("Quote").size(), 1u);
  EXPECT_EQ(a["replayed"], true);
  auto human = gen({"--type", "image", "-p", "a lighthouse", "-n", "2", "--client-request-id", "job-0001"});
  EXPECT_TRUE(has(human.out, "status: submitted\nreplayed: on record, nothing was sent or charged by this run\n"))
      << human.out;

  // With --wait the second run collects what the first started.
  auto collect = gen(image({"--client-request-id", "job-0001", "--wait", "--output", "out"}));
  ASSERT_EQ(collect.exit_code, 0) << collect.err;
  EXPECT_EQ(submits(), 1u);
  const json c = doc(collect);
  EXPECT_EQ(c["status"], "succeeded");
  EXPECT_EQ(c["task_ids"], d["task_ids"]);
  ASSERT_EQ(c["outputs"].size(), 2u);
  // A relative path may be meant from the run's folder or from this process's; either is accepted.
  // An absolute one passes through the first form too, because joining a folder with an absolute
  // path yields the absolute path.
  EXPECT_TRUE(std::filesystem::exists(velmor_.workdir() / c["outputs"][0]["local_path"].get<std::string>()) ||
              std::filesystem::exists(c["outputs"][0]["local_path"].get<std::string>()));

  // Another request under the same id: nothing is sent.
  for (const auto& args : {image({"--client-request-id", "job-0001"}, "a different lighthouse"),
                           image({"--client-request-id", "job-0001", "--param", "seed=1"})}) {
    auto other = gen(args);
    EXPECT_EQ(other.exit_code, 2) << other.out;
    const json e = doc(other);
    EXPECT_EQ(e["client_request_id"], "job-0001");
    EXPECT_EQ(e["error"]["cli_code"], "conflict");
    EXPECT_EQ(e["error"]["message"],
              "client request id job-0001 was already used for a different request on " + endpoint());
    EXPECT_EQ(e["error"]["next_step"],
              "choose a new --client-request-id for a new request, or run `velmor task resolve job-0001` to see "
              "the earlier one");
  }
  EXPECT_EQ(submits(), 1u);
  // Lines from before fingerprints were kept cannot vouch for the request.
  {
    json line = ledger_lines().front();
    line.erase("fingerprint");
    line["client_request_id"] = "job-0002";
    // Appending keeps the real lines in place, and the temporary stream is closed at the end of
    // the statement, so the next run finds the line on disk. It is a copy of a valid line, which
    // leaves the missing fingerprint as the reason for the refusal.
    std::ofstream(home_file("tasks.jsonl"), std::ios::app) << line.dump() << "\n";
  }
  auto old = gen(image({"--client-request-id", "job-0002"}));
  EXPECT_EQ(old.exit_code, 2) << old.out;
  EXPECT_EQ(submits(), 1u);
}

TEST_F(RequestId, MalformedIdsAreRefusedBeforeAnyRequest) {
  // An empty id, one of 5 characters, one of 65, and ids with a space, slashes or a tab. The last
  // three are long enough, since job-0001 with its 8 characters is accepted above, so they fail on
  // their characters.
  for (const std::string& id :
       std::vector<std::string>{"", "short", std::string(65, 'a'), "with space", "a/b/c/d/e", "tab\there-ok"}) {
    SCOPED_TRACE(id);
    auto r = gen(image({"--client-request-id", id}));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(doc(r)["error"]["cli_code"], "invalid_argument");
  }
  // Counts requests of every kind over all the runs: a malformed id does not even get as far as a
  // price quote.
  EXPECT_TRUE(emu_.requests().empty());
}

TEST_F(RequestId, AnUnknownOutcomeUnderAnIdIsNeverSentAgainUntilAbandoned) {
  // The service handles the submit and then drops the connection without an answer. The tasks
  // exist, but the run cannot know that, which is the unknown outcome that exit code 9 stands for.
  emu_.inject_fault("Submit", EmulatorFault::drop().after_processing());
  auto lost = gen(image({"--client-request-id", "job-lost-1"}));
  ASSERT_EQ(lost.exit_code, 9) << lost.out;
  EXPECT_EQ(doc(lost)["client_request_id"], "job-lost-1");

  auto again = gen(image({"--client-request-id", "job-lost-1"}));
  EXPECT_EQ(again.exit_code, 9) << again.out;
  EXPECT_EQ(submits(), 1u);
  const json e = doc(again);
  EXPECT_EQ(e["client_request_id"], "job-lost-1");
  EXPECT_EQ(e["error"]["cli_code"], "dispatch_unknown");
  EXPECT_EQ(e["error"]["points_at_risk"], 8);
  EXPECT_TRUE(has(e["error"]["next_step"], "velmor task resolve job-lost-1")) << e;

  // Once the user has checked the credit history, the id may be used again.
  auto abandon = velmor_.run_here({"--json", "task", "resolve", "job-lost-1", "--abandon"});
  ASSERT_EQ(abandon.exit_code, 0) << abandon.err;
  // Giving up works per item: the request asked for two images, so indexes 0 and 1 are both
  // reported.
  EXPECT_EQ(doc(abandon)["abandoned"], json::parse(R"([{"index":0},{"index":1}])"));
  const json last = ledger_lines().back();
  EXPECT_EQ(last["state"], "abandoned");
  EXPECT_EQ(last["client_request_id"], "job-lost-1");
  auto listed = velmor_.run_here({"--json", "task", "list", "--state", "abandoned"});
  EXPECT_EQ(json::parse(listed.out)["total"], 2) << listed.out;

  // The abandoned id is free again, so this is a real second submit and not a replay.
  auto resubmit = gen(image({"--client-request-id", "job-lost-1"}));
  ASSERT_EQ(resubmit.exit_code, 0) << resubmit.err;
  EXPECT_EQ(submits(), 2u);
  EXPECT_EQ(doc(resubmit)["task_ids"].size(), 2u);

  // Nothing left to give up: said so, and nothing changes.
  const size_t lines = ledger_lines().size();
  auto nothing = velmor_.run_here({"task", "resolve", "job-lost-1", "--abandon"});
  EXPECT_EQ(nothing.exit_code, 0);
  EXPECT_TRUE(has(nothing.out, "nothing to abandon: every item of job-lost-1 has a known outcome")) << nothing.out;
  EXPECT_EQ(ledger_lines().size(), lines);
  // An id that was never recorded is an error, exit code 2, unlike a known id with nothing left to
  // abandon, which ends with 0.
  auto unknown_id = velmor_.run_here({"task", "resolve", "job-never-seen", "--abandon"});
  EXPECT_EQ(unknown_id.exit_code, 2);
}

TEST_F(RequestId, ATaskFoundInTheWebAppIsAttachedAndThenCollectedNeverSentAgain) {
  emu_.inject_fault("Submit", EmulatorFault::drop().after_processing());
  ASSERT_EQ(gen(image({"--client-request-id", "job-found-1"})).exit_code, 9);
  // The lost submit did create both tasks. Their ids are read from the emulator here, as the user
  // would read them in the web app.
  const json tasks = emu_.tasks();
  ASSERT_EQ(tasks.size(), 2u) << tasks;
  const std::string first = tasks[0]["task_id"], second = tasks[1]["task_id"];

  // Without a flag, resolve reports and changes nothing, so it can be called between the steps to
  // see where the request stands.
  auto resolve = [&] { return doc(velmor_.run_here({"--json", "task", "resolve", "job-found-1"})); };
  EXPECT_EQ(resolve()["outcome"], "unknown");
  EXPECT_EQ(resolve()["status"], "succeeded");  // the command did its job; the outcome is the news

  // Refused: a task the service does not know, an item that is not unknown, a task on record elsewhere.
  struct Refusal {
    std::vector<std::string> args;
    int exit_code;
  };
  // In order: a task id the service does not have, an item beyond indexes 0 and 1, two flags that
  // exclude each other, and an item with no task to attach.
  const std::vector<Refusal> refusals = {
      {{"--attach", "tsk_99999999"}, 2},
      {{"--attach", first, "--item", "7"}, 2},
      {{"--attach", first, "--abandon"}, 2},
      {{"--item", "0"}, 2},
  };
  for (const auto& r : refusals) {
    std::vector<std::string> args = {"--json", "task", "resolve", "job-found-1"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const auto out = velmor_.run_here(args);
    EXPECT_EQ(out.exit_code, r.exit_code) << out.out;
  }
  // None of the refusals may have touched the record, so both items are still open.
  EXPECT_EQ(resolve()["outcome"], "unknown");

  // No --item is given, and the task goes to index 0. Item 1 stays unknown, which makes the
  // outcome of the whole request "mixed".
  auto attached = velmor_.run_here({"--json", "task", "resolve", "job-found-1", "--attach", first});
  ASSERT_EQ(attached.exit_code, 0) << attached.out;
  EXPECT_EQ(doc(attached)["attached"], json({{"index", 0}, {"task_id", first}}));
  EXPECT_EQ(resolve()["outcome"], "mixed");
  // Item 1 is still open, yet the same task cannot fill it: one task id may stand for one item
  // only.
  auto twice = velmor_.run_here({"--json", "task", "resolve", "job-found-1", "--attach", first});
  EXPECT_EQ(doc(twice)["error"]["cli_code"], "conflict") << twice.out;
  ASSERT_EQ(velmor_.run_here({"task", "resolve", "job-found-1", "--attach", second, "--item", "1"}).exit_code, 0);
  EXPECT_EQ(resolve()["outcome"], "succeeded");

  // The same request under its id is now a replay that collects them; nothing is sent.
  auto replay = gen(image({"--client-request-id", "job-found-1", "--wait", "--no-download"}));
  ASSERT_EQ(replay.exit_code, 0) << replay.out;
  const json d = doc(replay);
  EXPECT_EQ(d["replayed"], true);
  // The ids come back in the order of the items they were attached to, not in the order of any
  // answer from the service.
  EXPECT_EQ(d["task_ids"], json({first, second}));
  // ... and an identical request under a new id is no longer held back by it.
  EXPECT_EQ(gen(image({"--client-request-id", "job-found-2"})).exit_code, 0);
  // The lost submit and the one under job-found-2; the replay added none.
  EXPECT_EQ(submits(), 2u);
}

TEST_F(RequestId, ARefusedSubmitIsSentAgainAndARecordedFailureIsAnsweredAsRecorded) {
  // Refused: nothing was created, so the same id submits again.
  emu_.inject_fault("Submit", EmulatorFault::envelope(40001, "bad request", 400));
  auto refused = gen(image({"--client-request-id", "job-refused"}));
  ASSERT_NE(refused.exit_code, 0);
  // A clear refusal must not be reported as an unknown outcome, or the id would be blocked instead
  // of free to submit again.
  ASSERT_NE(refused.exit_code, 9);
  auto retried = gen(image({"--client-request-id", "job-refused"}));
  ASSERT_EQ(retried.exit_code, 0) << retried.err;
  EXPECT_EQ(submits(), 2u);

  // Created, then failed: the failure again, from the ledger.
  auto failed = gen(image({"--client-request-id", "job-failed", "--wait", "--no-download"}, "please fail"));
  ASSERT_EQ(failed.exit_code, 5) << failed.err;
  EXPECT_EQ(ledger_lines().back()["cli_code"], "generation_failed");
  auto replay = gen(image({"--client-request-id", "job-failed"}, "please fail"));
  // The replay leaves out --wait and still ends with 5, because the failure is already in the
  // ledger and there is nothing to follow.
  EXPECT_EQ(replay.exit_code, 5) << replay.out;
  // Two submits under job-refused and one under job-failed; the replay sent nothing.
  EXPECT_EQ(submits(), 3u);
  const json e = doc(replay)["error"];
  EXPECT_EQ(e["cli_code"], "generation_failed");
  EXPECT_EQ(e["message"].get<std::string>().rfind("generation failed: ", 0), 0u) << e;
  EXPECT_EQ(e["next_step"],
            "nothing was submitted: client request id job-failed already ran and failed; to try again, choose a new "
            "--client-request-id");
}

TEST_F(RequestId, TheReplayGuardStopsAnIdenticalRequestWhoseOutcomeIsUnknown) {
  const std::string ref = (velmor_.workdir() / "ref.png").string();
  // The content begins with the first four bytes of the PNG signature; the rest is plain text.
  velmor::testing::write_file(ref, "\x89PNG reference");
  const std::vector<std::string> typed = {"--image", ref, "--param", "seed=5"};
  emu_.inject_fault("Submit", EmulatorFault::drop().after_processing());
  auto lost = gen(image(typed));
  ASSERT_EQ(lost.exit_code, 9) << lost.out;
  const std::string earlier = doc(lost)["client_request_id"];
  const json at_risk = doc(lost)["error"]["points_at_risk"];
  // The body as the service received it. It holds what the command line left open, the default
  // model's id and the URL of the uploaded file, and the cases below use both to write the same
  // request in another way.
  const json sent = requests_for("Submit")[0]["body"];

  // The same submit however it is written, under whatever id: never sent again.
  const std::string model = sent["model_id"];
  const std::string uploaded = sent["images"][0];
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // The guard has to compare what would be sent, not what was typed: naming the default model,
  // giving 5 as JSON or passing the uploaded URL changes the flags but not the request. A new id
  // does not get round it either.
  const std::vector<Case> cases = {
      {"again, no id", typed},
      {"a new id", {"--image", ref, "--param", "seed=5", "--client-request-id", "fresh-attempt-1"}},
      {"the default model named", {"--image", ref, "--param", "seed=5", "-m", model}},
      {"the parameter as JSON", {"--image", ref, "--param-json", "seed=5", "--client-request-id", "fresh-002"}},
      {"the uploaded URL for the file", {"--image", uploaded, "--param", "seed=5", "--client-request-id", "fresh-003"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto again = gen(image(c.args));
    EXPECT_EQ(again.exit_code, 9) << again.out;
    const json e = doc(again);
    EXPECT_EQ(e["earlier_client_request_id"], earlier);
    // The refused run reports an id of its own, given or generated, beside the earlier one, so the
    // two cannot be mixed up.
    EXPECT_NE(e["client_request_id"], earlier);
    EXPECT_EQ(e["error"]["points_at_risk"], at_risk);
    EXPECT_EQ(e["error"]["message"], "an identical request (client request id " + earlier +
                                         ") has an unknown outcome: it may have been created and charged, so this "
                                         "one was not sent");
    EXPECT_TRUE(has(e["error"]["next_step"], "`velmor task resolve " + earlier + " --abandon`")) << e;
  }
  // An id chosen by the user is echoed as it was given, although nothing was sent under it.
  EXPECT_EQ(doc(gen(image({"--image", ref, "--param", "seed=5", "--client-request-id", "fresh-attempt-1"})))
                ["client_request_id"],
            "fresh-attempt-1");
  EXPECT_EQ(submits(), 1u);

  // resolve finds no task id to ask about: the outcome stays unknown, and so does the guard.
  velmor_.run_here({"task", "resolve", earlier});
  EXPECT_EQ(gen(image(typed)).exit_code, 9);
  EXPECT_EQ(submits(), 1u);

  // Another request goes ahead; --allow-duplicate sends this one anyway.
  EXPECT_EQ(gen(image({}, "another lighthouse")).exit_code, 0);
  EXPECT_EQ(submits(), 2u);
  auto anyway = gen(image({"--image", ref, "--param", "seed=5", "--allow-duplicate", "--client-request-id",
                           "fresh-anyway"}));
  EXPECT_EQ(anyway.exit_code, 0) << anyway.err;
  EXPECT_EQ(submits(), 3u);
  // The duplicate's outcome is known, the first one's is not: still guarded.
  EXPECT_EQ(gen(image(typed)).exit_code, 9);
  EXPECT_EQ(submits(), 3u);
}

// An agent has no override: an identical generate under a new id is refused
// while the first is in flight (it can collect that one) and while the first
// one's outcome is unknown (only the user can clear it, from a terminal).
TEST_F(RequestId, AnAgentIsRefusedAnIdenticalGenerateUnderAnotherId) {
  auto server = velmor_.start({"mcp"}, (velmor_.workdir() / "server.log").string());
  server->write_stdin(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n" R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  // Reads the answer to initialize. The notification after it gets none, so from here on each line
  // read belongs to a tool call.
  ASSERT_TRUE(server->read_line(std::chrono::seconds(30)));
  // Only writes the call and does not wait, so that a second call can be sent while the first is
  // still open.
  auto call = [&](int rpc_id, const std::string& prompt, const std::string& id) {
    server->write_stdin(json{{"jsonrpc", "2.0"},
                             {"id", rpc_id},
                             {"method", "tools/call"},
                             {"params",
                              {{"name", "generate"},
                               {"arguments", {{"type", "image"}, {"prompt", prompt}, {"client_request_id", id}}}}}}
                            .dump() +
                        "\n");
  };
  // Takes the next line, whichever call it answers; the id tells which. If no line comes in time
  // the result is a null JSON value, and the checks on it fail.
  auto answer = [&] {
    const auto line = server->read_line(std::chrono::seconds(60));
    return line ? json::parse(*line) : json();
  };

  emu_.inject_fault("Submit", EmulatorFault::delay(60000));
  call(1, "a heron", "agent-call-001");
  // The first call has to be at the service before the second is sent, or the second might be the
  // one that gets submitted.
  ASSERT_TRUE(velmor::testing::eventually([&] { return submits() == 1; }));
  call(2, "a heron", "agent-call-002");
  const json refused = answer();
  // The refusal overtakes the first call, whose submit the emulator still holds.
  ASSERT_EQ(refused["id"], 2) << refused;
  const json r = refused["result"]["structuredContent"];
  EXPECT_EQ(refused["result"]["isError"], true);
  EXPECT_EQ(r["error"]["cli_code"], "dispatch_unknown");
  EXPECT_EQ(r["earlier_client_request_id"], "agent-call-001");
  EXPECT_TRUE(has(r["error"]["next_step"], "call generate again with client_request_id \"agent-call-001\"")) << r;
  // Lets the held submit finish, so the next line read is the answer to call 1.
  emu_.release();
  EXPECT_EQ(answer()["result"]["structuredContent"]["status"], "submitted");

  // The delay is removed first, so that the crane's submit meets the dropped connection alone.
  emu_.clear_faults();
  emu_.inject_fault("Submit", EmulatorFault::drop().after_processing());
  call(3, "a crane", "agent-call-003");
  EXPECT_EQ(answer()["result"]["structuredContent"]["error"]["cli_code"], "dispatch_unknown");
  call(4, "a crane", "agent-call-004");
  const json unknown = answer()["result"]["structuredContent"];
  EXPECT_EQ(unknown["earlier_client_request_id"], "agent-call-003") << unknown;
  const std::string next = unknown["error"]["next_step"];
  EXPECT_TRUE(has(next, "ask the user")) << next;
  EXPECT_TRUE(has(next, "`velmor task resolve agent-call-003 --abandon`")) << next;
  EXPECT_TRUE(has(next, "`velmor task resolve agent-call-003 --attach <task_id>`")) << next;
  // One submit for the heron and one for the crane; calls 2 and 4 were refused before sending.
  EXPECT_EQ(submits(), 2u);
  server->close_stdin();
  EXPECT_EQ(server->wait(), 0);
}

TEST_F(RequestId, ConcurrentRunsWithOneIdSubmitOnce) {
  // The first submit's answer takes a while: the others arrive meanwhile.
  emu_.inject_fault("Submit", EmulatorFault::delay(700));
  std::vector<std::future<ProcessResult>> runs;
  for (int i = 0; i < 8; ++i) {
    // Each run is a process of its own, so the runs can meet only through the files in the shared
    // home folder, not through memory.
    runs.push_back(std::async(std::launch::async, [this] {
      std::vector<std::string> args = image({"--client-request-id", "job-together"});
      args.insert(args.begin(), "gen");
      return velmor_.run(args);
    }));
  }
  std::vector<json> docs;
  for (auto& r : runs) {
    const ProcessResult p = r.get();
    // The runs that did not submit must succeed as well: they get the recorded answer, not a
    // conflict, and the same task ids as the one that did.
    ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
    docs.push_back(json::parse(p.out));
  }
  EXPECT_EQ(submits(), 1u);
  for (const auto& d : docs) EXPECT_EQ(d["task_ids"], docs.front()["task_ids"]);
  // The folder is there but holds no file, so no run left a lock behind.
  EXPECT_TRUE(std::filesystem::is_empty(home_file("locks")));
}

// A run answered from the ledger submits nothing, so it does not keep the
// id from others while it follows the recorded tasks.
TEST_F(RequestId, ARunFollowingRecordedTasksLeavesTheIdFree) {
  auto first = gen(image({"--client-request-id", "job-followed"}));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Done at the first look, so that following them takes no poll.
  const json first_doc = doc(first);
  for (const auto& id : first_doc["task_ids"]) emu_.set_task_script(id, json::array({"succeeded"}));
  emu_.inject_fault("Query", EmulatorFault::delay(60000));
  // Run as a separate process because it will be held at its first look, while this thread has to
  // go on and make the second run.
  std::vector<std::string> args = {VELMOR_BIN, "gen"};
  for (const auto& a : image({"--client-request-id", "job-followed", "--wait", "--no-download"})) args.push_back(a);
  velmor::testing::ProcessOptions opts;
  opts.args = args;
  opts.env = velmor_.env();
  opts.cwd = velmor_.workdir().string();
  // The lambda refers to opts, so opts must outlive the run. It does on an early return too: the
  // future is declared later, is destroyed first, and its destructor waits for the run to end.
  auto following = std::async(std::launch::async, [&] { return velmor::testing::run_process(opts); });
  // Held by the service in its first look at the tasks.
  for (int i = 0; i < 6000 && requests_for("Query").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(requests_for("Query").empty());

  // Without --wait this run has no tasks to follow, so it can return while the first one is still
  // held.
  auto second = gen(image({"--client-request-id", "job-followed"}));
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(doc(second)["task_ids"], doc(first)["task_ids"]);
  EXPECT_FALSE(has(second.err, "another run is submitting")) << second.err;

  // Has to come before get(), which would otherwise sit out the delay.
  emu_.release();
  const ProcessResult followed = following.get();
  EXPECT_EQ(followed.exit_code, 0) << followed.out << followed.err;
  EXPECT_EQ(submits(), 1u);
}

TEST_F(RequestId, ARunKilledWhileSubmittingLeavesItsIdUnknown) {
  // The first round repeats the chosen id; the second gives none, so the identical request itself
  // has to be recognised. Its prompt differs, or the unknown outcome left by the first round would
  // stop it before it could submit.
  for (const bool chosen : {true, false}) {
    SCOPED_TRACE(chosen ? "chosen id" : "fresh id");
    // Makes submits() count this round alone, and keeps wait_for_submit from being satisfied by
    // the submit of the round before.
    emu_.clear_requests();
    emu_.inject_fault("Submit", EmulatorFault::delay(60000));
    std::vector<std::string> args = {VELMOR_BIN, "gen"};
    for (const auto& a :
         image(chosen ? std::vector<std::string>{"--client-request-id", "job-killed"} : std::vector<std::string>{},
               chosen ? "a lighthouse" : "a killed lighthouse")) {
      args.push_back(a);
    }
    velmor::testing::ProcessOptions opts;
    opts.args = args;
    opts.env = velmor_.env();
    opts.cwd = velmor_.workdir().string();
    {
      velmor::testing::BackgroundProcess p(opts);
      wait_for_submit();
      // SIGKILL cannot be caught, so the run gets no chance to write anything more. What the next
      // run knows of it must have been on disk before the submit went out.
      p.stop(SIGKILL);
    }
    emu_.release();
    auto again = gen(chosen ? image({"--client-request-id", "job-killed"}) : image({}, "a killed lighthouse"));
    EXPECT_EQ(again.exit_code, 9) << again.out;
    // Only the killed run's submit: the one after it was stopped before sending.
    EXPECT_EQ(submits(), 1u);
    EXPECT_EQ(doc(again)["error"]["cli_code"], "dispatch_unknown");
  }
}

}  // namespace
