/*
 * Drives the gen command against an emulated service and checks three records of each outcome: the
 * printed document, the requests the service received and the task ledger. The Gen fixture
 * supplies the runner and the emulator, which can be told to drop, delay or alter answers. The
 * ledger gets a pending line for an item before the submit and an outcome line after it, and many
 * tests compare that sequence. The central rule is that a submit whose outcome is unclear is
 * reported as dispatch_unknown and not sent again, because a repeat could charge twice. Tests that
 * loop over cases give each round its own home folder where the ledger is compared, so that lines
 * of different rounds do not mix.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "support/harness.hpp"

using velmor::testing::EmulatorFault;
using velmor::testing::ProcessResult;
using nlohmann::json;

namespace {

using velmor::testing::has;

// Shared setup and shorthands for the tests below. Runs use the runner's environment, so a test
// that changes VELMOR_HOME moves the ledger for its later runs too, and must then read that folder
// with states_in instead of states.
class Gen : public velmor::testing::ServiceTest {
 protected:
  // With the token in the environment a run needs no stored credential. A test about renewing the
  // session has to erase this variable first.
  Gen() { velmor_.env()["VELMOR_TOKEN"] = emu_.token(); }

  // In this process: quick, and no waiting for real.
  ProcessResult gen(std::vector<std::string> args) {
    args.insert(args.begin(), "gen");
    return velmor_.run_here(args);
  }
  // Meant for runs with --json; human output is not a JSON document and makes the parse throw.
  json doc(const ProcessResult& r) { return json::parse(r.out); }

  std::vector<std::string> states() const { return states_in(velmor_.home() / ".velmor"); }
  // "<index>:<state>" of each ledger line in that home folder, in file order.
  static std::vector<std::string> states_in(const std::filesystem::path& home) {
    // A ledger that does not exist gives an empty list, because the stream fails to open and the
    // loop never starts.
    std::vector<std::string> out;
    std::ifstream in(home / "tasks.jsonl");
    for (std::string line; std::getline(in, line);) {
      const json l = json::parse(line);
      // A line without an index counts as item 0, so a line for item 2 that failed reads
      // "2:failed" and one without the field reads "0:failed".
      out.push_back(std::to_string(l.value("index", 0)) + ":" + l["state"].get<std::string>());
    }
    return out;
  }
  // For runs of a single item, where the index adds nothing.
  std::vector<std::string> states_without_index() const {
    std::vector<std::string> out;
    for (const auto& l : ledger_lines()) out.push_back(l["state"]);
    return out;
  }
  // Counts what the emulator has recorded since its requests were last cleared, so tests with
  // several runs clear them between rounds.
  size_t submits() const { return requests_for("Submit").size(); }
};

TEST_F(Gen, SubmitsOnceAndRecordsEveryStep) {
  auto r = gen({"--json", "--type", "image", "-p", "a lighthouse at dusk"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json d = doc(r);
  EXPECT_EQ(d["schema_version"], "velmor.cli.v1");
  EXPECT_EQ(d["status"], "submitted");
  EXPECT_EQ(d["model_id"], "bytedance/seedream-v5.0-lite");
  EXPECT_EQ(d["request_type"], "image");
  // For a single item, task_id and the one entry of task_ids must be the same id.
  EXPECT_EQ(d["task_ids"], json::array({d["task_id"]}));
  // The whole object is compared, so an extra field, such as a consumed amount that is not known
  // yet, would fail the test.
  EXPECT_EQ(d["usage"], json({{"points_estimated", 4}, {"balance_before", 10000}}));
  EXPECT_TRUE(has(r.err, "using the built-in default model for image: bytedance/seedream-v5.0-lite\n")) << r.err;
  EXPECT_TRUE(has(r.err, "estimated 4 point(s), balance 10000\n"));
  EXPECT_TRUE(has(r.err, "the estimate is indicative; the charged amount is usage.points_consumed"));
  EXPECT_TRUE(has(r.err, "submitted task_id=" + d["task_id"].get<std::string>() + "\n"));
  EXPECT_EQ(submits(), 1u);

  const auto lines = ledger_lines();
  // One item leaves two lines. The first is written before the service has answered and so has no
  // task id; the second adds the id and does not replace the first.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["state"], "pending_submit");
  EXPECT_FALSE(lines[0].contains("task_id"));
  EXPECT_EQ(lines[1]["state"], "submitted");
  EXPECT_EQ(lines[1]["task_id"], d["task_id"]);
  // Both lines repeat the full request, so either can be understood alone, and the shared
  // client_request_id ties them together.
  for (const auto& l : lines) {
    EXPECT_EQ(l["endpoint"], endpoint());
    EXPECT_EQ(l["client_request_id"], lines[0]["client_request_id"]);
    EXPECT_EQ(l["model_id"], "bytedance/seedream-v5.0-lite");
    EXPECT_EQ(l["request_type"], "image");
    EXPECT_EQ(l["prompt"], "a lighthouse at dusk");
    EXPECT_EQ(l["quantity"], 1);
    EXPECT_EQ(l["points_estimated"], 4);
  }
  EXPECT_EQ(lines[0]["client_request_id"].get<std::string>().size(), 28u);

  auto human = gen({"--type", "image", "-p", "a lighthouse"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_TRUE(has(human.out, "status: submitted\ntask_id: ")) << human.out;
  EXPECT_TRUE(has(human.out, "\nnot waiting; run `velmor task get ")) << human.out;
}

TEST_F(Gen, SomeItemsRejected) {
  // The emulator reacts to the prompt: this text makes it refuse the last item of the batch and
  // accept the others.
  auto r = gen({"--json", "--type", "image", "-p", "reject the last one", "-n", "3"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json d = doc(r);
  EXPECT_EQ(d["task_ids"].size(), 2u);
  // The estimate covers all three requested items, 3 x 4 = 12, although only two are accepted.
  EXPECT_EQ(d["usage"]["points_estimated"], 12);
  EXPECT_TRUE(has(r.err, "estimated 12 point(s) (3 x 4), balance 10000\n")) << r.err;
  EXPECT_TRUE(has(r.err, "warning: 1 of 3 items were rejected\n")) << r.err;
  // All pending lines come first, then one outcome line per item in index order. That puts the
  // failure of item 2 in the sixth line, which is read as element 5 below.
  EXPECT_EQ(states(), (std::vector<std::string>{"0:pending_submit", "1:pending_submit", "2:pending_submit",
                                                "0:submitted", "1:submitted", "2:failed"}));
  EXPECT_EQ(ledger_lines()[5]["error"],
            "the upstream queue is full; this item was not started [upstream_busy]");
}

TEST_F(Gen, EveryItemRejected) {
  auto r = gen({"--json", "--type", "image", "-p", "reject it"});
  // With no item accepted the run fails with exit code 5, whereas a partly accepted batch ends
  // with 0 and a warning.
  EXPECT_EQ(r.exit_code, 5) << r.err;
  const json e = doc(r)["error"];
  EXPECT_EQ(e["cli_code"], "generation_failed");
  EXPECT_EQ(e["message"], "submit rejected: the upstream queue is full; this item was not started [upstream_busy]");
  EXPECT_EQ(e["next_step"], "no credits were charged for a rejected submit; try another model or adjust parameters");
  EXPECT_EQ(states(), (std::vector<std::string>{"0:pending_submit", "0:failed"}));
}

TEST_F(Gen, UnknownSubmitOutcomesAreNeverRetried) {
  // A dropped connection and a gateway error have the same effect: neither tells whether the
  // service had already created the task.
  for (const EmulatorFault& fault : {EmulatorFault::drop(), EmulatorFault::http_status(502)}) {
    // A new home for each fault keeps the ledger down to the two lines of this round.
    velmor::testing::TempDir home;
    velmor_.env()["VELMOR_HOME"] = home.str();
    emu_.clear_requests();
    emu_.inject_fault("Submit", fault);
    auto r = gen({"--json", "--type", "image", "-p", "a lighthouse"});
    // This one is an assertion that ends the test, since the checks that follow mean little once a
    // second submit has gone out.
    ASSERT_EQ(submits(), 1u) << fault.kind << ": a submit must never be sent twice";
    EXPECT_EQ(r.exit_code, 9) << fault.kind << r.err;
    const json e = doc(r)["error"];
    EXPECT_EQ(e["cli_code"], "dispatch_unknown");
    EXPECT_TRUE(has(e["message"], "the submit outcome is unknown (")) << e;
    EXPECT_TRUE(has(e["message"], "): the task may or may not have been created and charged"));
    EXPECT_EQ(submits(), 1u) << fault.kind;

    std::ifstream in(home.path() / "tasks.jsonl");
    std::vector<json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["state"], "dispatch_unknown");
    EXPECT_FALSE(lines[1]["error"].get<std::string>().empty());
    // The advice must carry the id from the pending line, because no task id came back and this is
    // the only handle the user has on the request.
    EXPECT_EQ(e["next_step"], "DO NOT retry this command automatically — a replay can generate and charge twice. "
                              "Run `velmor task resolve " +
                                  lines[0]["client_request_id"].get<std::string>() +
                                  "` and check the credit history first");
  }
}

TEST_F(Gen, ServiceRefusalsOfTheSubmit) {
  // The account is not a member of this team: the service's own answer.
  auto team = gen({"--json", "--type", "image", "-p", "a lighthouse", "--team", " team_9 "});
  // The team id was given with blanks around it, and the messages below must show it trimmed.
  EXPECT_EQ(team.exit_code, 2) << team.err;
  const json e = doc(team)["error"];
  EXPECT_EQ(e["cli_code"], "forbidden");
  EXPECT_EQ(e["server_code"], 40301);
  EXPECT_EQ(e["http_status"], 403);
  EXPECT_TRUE(has(e["next_step"], "this account is not a member of team team_9 according to its access token")) << e;
  EXPECT_TRUE(has(team.err, "billing team team_9 (--team); the server rejects a team this account does not belong to"));
  EXPECT_TRUE(has(team.err, "the team's balance is checked server-side"));
  // A team run must not ask for the personal balance, which says nothing about what the team can
  // pay.
  EXPECT_TRUE(requests_for("Balance").empty());
  EXPECT_EQ(states_without_index(), (std::vector<std::string>{"pending_submit", "failed"}));

  // The balance fell short between the check and the submit: the facts, and
  // the same command is the retry to make once topped up.
  emu_.inject_fault("Submit", EmulatorFault::envelope(60001, "not enough points"));
  // Two items cost 2 x 4 = 8 points, so a balance of 500 passes the check made before the submit.
  // The refusal can then only come from the injected answer, and the error still reports the 8 and
  // the 500.
  emu_.set_balance(500);
  auto short_points = gen({"--json", "--type", "image", "-p", "a lighthouse", "-n", "2"});
  EXPECT_EQ(short_points.exit_code, 4) << short_points.out;
  const json s = doc(short_points)["error"];
  EXPECT_EQ(s["cli_code"], "points_insufficient");
  EXPECT_EQ(s["points_required"], 8);
  EXPECT_EQ(s["points_available"], 500);
  EXPECT_EQ(s["next_step"],
            "nothing was created or charged: top up (`velmor whoami` shows the balance), then run the same command "
            "again — once topped up it is the safe retry");
}

// The body of a submit answer the service accepted, with these task entries.
std::string accepted_answer(const json& tasks) {
  // The quantity is fixed at 3, so use this with runs that ask for three items. The number of task
  // entries may differ from it, which is how an answer with no tasks is made.
  return json{{"code", 0}, {"message", ""}, {"data", {{"tasks", tasks}, {"quantity", 3}}}}.dump();
}

TEST_F(Gen, EveryItemOfAFailedOrUnknownSubmitGetsItsOutcome) {
  // One way for a submit to go wrong, with the exit code, error code and ledger state it must lead
  // to.
  struct Case {
    std::string name;
    EmulatorFault fault;
    int exit_code;
    std::string cli_code;
    std::string state;  // of all three items after the submit
    std::string message;  // a part of it
  };
  // Items 0 and 2 claim success but bring no id to follow, and item 1 is an ordinary refusal, so a
  // single answer has to end in two different states.
  const json no_ids = json::array({{{"index", 0}, {"success", true}},
                                   {{"index", 1}, {"success", false}, {"error", "busy"}},
                                   {{"index", 2}, {"success", true}, {"task_id", ""}}});
  // A clear refusal, or an answer that lists no accepted task, ends as failed. Whatever leaves the
  // result open ends as dispatch_unknown. Code 50001 counts as open even when it arrives with HTTP
  // 200, so the HTTP status alone does not decide.
  const std::vector<Case> cases = {
      {"refused", EmulatorFault::envelope(40001, "bad params"), 2, "invalid_argument", "failed", "bad params"},
      {"no answer", EmulatorFault::drop(), 9, "dispatch_unknown", "dispatch_unknown", "the submit outcome is unknown"},
      // The service failed after it created and froze the task.
      {"server error", EmulatorFault::envelope(50001, "upstream exploded", 500).after_processing(), 9,
       "dispatch_unknown", "dispatch_unknown", "upstream exploded"},
      {"internal error code at 200", EmulatorFault::envelope(50001, "oops", 200), 9, "dispatch_unknown",
       "dispatch_unknown", "oops"},
      {"gateway page", EmulatorFault::http_status(503), 9, "dispatch_unknown", "dispatch_unknown", "HTTP 503"},
      {"accepted no task", EmulatorFault::http_status(200, accepted_answer(json::array())), 5, "generation_failed",
       "failed", "submit rejected: the server accepted no task"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmor::testing::TempDir home;
    velmor_.env()["VELMOR_HOME"] = home.str();
    // Each case starts from a fresh emulator, so that the submit count and the task count below
    // belong to this case alone.
    emu_.reset();
    emu_.inject_fault("Submit", c.fault);
    auto r = gen({"--json", "--type", "image", "-p", "a lighthouse", "-n", "3"});
    EXPECT_EQ(submits(), 1u);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    const json e = doc(r)["error"];
    EXPECT_EQ(e["cli_code"], c.cli_code);
    EXPECT_TRUE(has(e["message"], c.message)) << e;
    // An outcome for the whole request must be written for each item: three pending lines are
    // followed by three lines with the same state.
    EXPECT_EQ(states_in(home.path()), (std::vector<std::string>{"0:pending_submit", "1:pending_submit",
                                                                "2:pending_submit", "0:" + c.state, "1:" + c.state,
                                                                "2:" + c.state}));
    // The fault was applied after the service did its work, so the three tasks really exist. This
    // is why a server error may not be recorded as failed.
    if (c.name == "server error") {
      EXPECT_EQ(emu_.tasks().size(), 3u) << "the tasks exist and may be charged";
    }
  }

  // "Success" without a task id is not a refusal: something may have been charged.
  const std::filesystem::path home = velmor_.home() / "no-ids";
  // The home of the last round went out of scope with its loop, so the variable has to name
  // another folder before the next run.
  velmor_.env()["VELMOR_HOME"] = home.string();
  emu_.inject_fault("Submit", EmulatorFault::http_status(200, accepted_answer(no_ids)));
  auto r = gen({"--json", "--type", "image", "-p", "a lighthouse", "-n", "3"});
  EXPECT_EQ(r.exit_code, 9) << r.err;
  const json e = doc(r)["error"];
  EXPECT_EQ(e["cli_code"], "dispatch_unknown");
  EXPECT_EQ(e["message"], "the submit outcome is unknown (the server accepted the item without a task id): the task "
                          "may or may not have been created and charged");
  EXPECT_TRUE(has(e["next_step"], "DO NOT retry this command automatically")) << e;
  // Two items of 4 points each may have been created.
  EXPECT_EQ(e["points_at_risk"], 8);
  // Item 1 was refused outright and keeps its own state; the doubt about its neighbours must not
  // spread to it.
  EXPECT_EQ(states_in(home), (std::vector<std::string>{"0:pending_submit", "1:pending_submit", "2:pending_submit",
                                                       "0:dispatch_unknown", "1:failed", "2:dispatch_unknown"}));
}

// Error documents must name the request once one has been recorded, and must give the points at
// risk only when the outcome is unknown. The cases run from a lost answer to a run that stops
// before anything is written.
TEST_F(Gen, ErrorDocumentsNameTheRequest) {
  struct Case {
    std::string name;
    // A function and not a ready result, because the loop must first set the home folder and reset
    // the emulator. The faults are then injected inside the call, after that reset.
    std::function<ProcessResult()> run;
    int exit_code;
    bool names_request;             // the run got as far as a client request id
    std::optional<int> at_risk;     // error.points_at_risk
  };
  const std::vector<Case> cases = {
      {"unknown outcome",
       [&] {
         // The lost answer leaves three items of 4 points each in doubt, so 3 x 4 = 12 points are
         // at risk.
         emu_.inject_fault("Submit", EmulatorFault::drop());
         return gen({"--json", "--type", "image", "-p", "a lighthouse", "-n", "3"});
       },
       9, true, 12},
      {"refused", [&] {
         emu_.inject_fault("Submit", EmulatorFault::envelope(40001, "bad params"));
         return gen({"--json", "--type", "image", "-p", "a lighthouse"});
       },
       2, true, std::nullopt},
      {"rejected", [&] { return gen({"--json", "--type", "image", "-p", "reject it"}); }, 5, true, std::nullopt},
      {"timed out", [&] {
         // The task is held in processing, so the wait of three seconds must run out and end with
         // exit code 6. Its outcome is merely late, not unknown, and no points are reported at
         // risk.
         emu_.script_next_tasks(1, "processing");
         return gen({"--json", "--type", "image", "-p", "a lighthouse", "--wait=3s"});
       },
       6, true, std::nullopt},
      {"task get of a recorded task", [&] {
         // The task is first submitted without waiting, which records it. The later "task get" is
         // given only the task id and has to find the request id through the ledger.
         emu_.script_next_tasks(1, "processing");
         auto submitted = gen({"--json", "--type", "image", "-p", "a lighthouse"});
         const std::string task = json::parse(submitted.out)["task_id"];
         return velmor_.run_here({"--json", "task", "get", task, "--wait=3s"});
       },
       6, true, std::nullopt},
      {"short balance: nothing recorded yet", [&] {
         // One point cannot pay for an item of 4, so the run stops before the ledger is written
         // and there is no request id to name.
         emu_.set_balance(1);
         return gen({"--json", "--type", "image", "-p", "a lighthouse"});
       },
       4, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmor::testing::TempDir home;
    velmor_.env()["VELMOR_HOME"] = home.str();
    emu_.reset();
    const ProcessResult r = c.run();
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    const json d = doc(r);
    if (c.names_request) {
      // The request id is expected in the first line already, since pending lines are written
      // before the answer is known.
      std::ifstream in(home.path() / "tasks.jsonl");
      std::string first;
      ASSERT_TRUE(std::getline(in, first));
      EXPECT_EQ(d["client_request_id"], json::parse(first)["client_request_id"]) << r.out;
      // Right after the status, as in a document of success.
      EXPECT_TRUE(has(r.out, "\"status\": \"" + d["status"].get<std::string>() + "\",\n  \"client_request_id\": \"" +
                                 d["client_request_id"].get<std::string>() + "\",\n"))
          << r.out;
    } else {
      EXPECT_FALSE(d.contains("client_request_id")) << r.out;
    }
    if (c.at_risk) {
      EXPECT_EQ(d["error"]["points_at_risk"], *c.at_risk) << r.out;
    } else {
      EXPECT_FALSE(d["error"].contains("points_at_risk")) << r.out;
    }
  }
}

TEST_F(Gen, AnItemAcceptedWithoutATaskIdAmongOthersIsUnknown) {
  emu_.inject_fault("Submit", EmulatorFault::http_status(200, accepted_answer(json::array({
                                                                  {{"index", 0}, {"success", true}, {"task_id", "t_a"}},
                                                                  {{"index", 1}, {"success", true}},
                                                                  {{"index", 2}, {"success", true}, {"task_id", "t_c"}},
                                                              }))));
  auto r = gen({"--json", "--type", "image", "-p", "a lighthouse", "-n", "3"});
  // Two usable ids are enough for exit code 0. Had no item brought an id, as in the test above,
  // the run would have ended with 9.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(doc(r)["task_ids"], json({"t_a", "t_c"}));
  // The doubt stays with item 1, and the ids on both sides of it must still be recorded under
  // their own indexes.
  EXPECT_EQ(states(), (std::vector<std::string>{"0:pending_submit", "1:pending_submit", "2:pending_submit",
                                                "0:submitted", "1:dispatch_unknown", "2:submitted"}));
  // The warning has to name the request, because item 1 has no task id by which it could be looked
  // up.
  const std::string request = ledger_lines()[0]["client_request_id"];
  EXPECT_TRUE(has(r.err, "warning: item 1 was accepted without a task id, so its outcome is unknown — check it with "
                         "`velmor task resolve " +
                             request + "` before submitting it again\n"))
      << r.err;
  auto unfinished = velmor_.run_here({"--json", "task", "list", "--state", "dispatch_unknown"});
  EXPECT_EQ(json::parse(unfinished.out)["total"], 1);
}

TEST_F(Gen, ARefusedSubmitWhoseRenewalFailsIsTheRenewalsFailure) {
  // Without the token variable the run falls back to the stored credential, the kind that can be
  // renewed.
  velmor_.env().erase("VELMOR_TOKEN");
  struct Case {
    std::string name;
    EmulatorFault renewal;
    int exit_code;
    std::string cli_code;
  };
  // The unreachable renewal is dropped ten times, so that repeated attempts fail as well. The
  // error code must come from the renewal in both cases, not from the refused submit that led to
  // it.
  const std::vector<Case> cases = {
      {"renewal unreachable", EmulatorFault::drop().times(10), 10, "network_error"},
      {"renewal refused", EmulatorFault::envelope(40101, "refresh token revoked"), 3, "unauthenticated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmor::testing::TempDir home;
    velmor_.env()["VELMOR_HOME"] = (home.path() / ".velmor").string();
    store_signed_in_credential();
    // store_signed_in_credential writes into the fixture's home.
    std::filesystem::create_directories(home.path() / ".velmor");
    std::filesystem::copy_file(home_file("credentials"), home.path() / ".velmor" / "credentials");
    // The first case may leave some of its ten drops unused, and they would hit the renewal of the
    // second case if they stayed.
    emu_.clear_faults();
    emu_.inject_fault("Submit", EmulatorFault::envelope(40101, "access token expired"));
    emu_.inject_fault("RefreshSession", c.renewal);
    auto r = gen({"--json", "--type", "image", "-p", "a lighthouse", "-n", "2"});
    // The submit would be worth sending again only with a new token, and the renewal brought none,
    // so the count stays at one.
    EXPECT_EQ(submits(), 1u);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_EQ(doc(r)["error"]["cli_code"], c.cli_code);
    EXPECT_FALSE(requests_for("RefreshSession").empty());
    // The items are failed and not dispatch_unknown: the service had refused the submit clearly,
    // and the trouble with the renewal afterwards does not change that.
    EXPECT_EQ(states_in(home.path() / ".velmor"),
              (std::vector<std::string>{"0:pending_submit", "1:pending_submit", "0:failed", "1:failed"}));
    emu_.clear_requests();
  }
}

// Breaks the ledger while the submit is in flight, once without and once with waiting. The run
// must still succeed and print the task ids, since they are then found nowhere else on this
// machine.
TEST_F(Gen, ALedgerThatFailsAfterTheSubmitLosesNoTaskId) {
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "waiting" : "not waiting");
    velmor::testing::TempDir home;
    velmor_.env()["VELMOR_HOME"] = home.str();
    const std::filesystem::path ledger = home.path() / "tasks.jsonl";
    // The answer waits until the test let it go.
    emu_.inject_fault("Submit", EmulatorFault::delay(60000));
    // Two items, so that the warnings have to list more than one id.
    std::vector<std::string> args = {"--json", "--type", "image", "-p", "a lighthouse", "-n", "2"};
    if (wait) args.insert(args.end(), {"--wait", "--output", (velmor_.workdir() / "out").string()});
    ProcessResult r;
    // The run needs its own thread because this one must act while the submit is held. The result
    // is written through a reference, so it may not be read before the join.
    std::thread run([&] { r = gen(args); });
    // Polls for at most 6000 x 5 ms = 30 seconds, which is shorter than the 60 seconds the answer
    // is held. When the loop sees the request, the answer is therefore still pending.
    for (int i = 0; i < 6000 && requests_for("Submit").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // While the submit is in flight the ledger becomes unwritable.
    const std::string written = velmor::testing::read_file(ledger);
    // The request id must be taken now, from the first pending line, because the file is removed
    // next and the warning is checked against this id later.
    const json pending = json::parse(written.substr(0, written.find('\n')));
    std::filesystem::remove(ledger);
    // A folder under the same name makes every attempt to open the ledger for writing fail. Taking
    // away the file's permissions would not stop a run as root.
    std::filesystem::create_directory(ledger);
    emu_.release();
    run.join();
    // Without this the next round would find the old submit at once, leave its polling loop early
    // and read a ledger that may not be written yet.
    emu_.clear_requests();

    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json d = doc(r);
    // Losing the ledger is only a warning; the status must be the one the run would have had
    // anyway.
    EXPECT_EQ(d["status"], wait ? "succeeded" : "submitted");
    ASSERT_EQ(d["task_ids"].size(), 2u);
    if (wait) {
      ASSERT_EQ(d["outputs"].size(), 2u);
      EXPECT_TRUE(std::filesystem::exists(d["outputs"][1]["local_path"].get<std::string>()));
      // The wait's own lines fail too, told once.
      const std::string first = d["task_ids"][0];
      EXPECT_TRUE(has(r.err, "): the state of " + first + " was not recorded; `velmor task get " + first +
                                 "` fetches it again\n"))
          << r.err;
      // The first and the last match are at the same place, so the text occurs once, although two
      // tasks were waited for.
      EXPECT_EQ(r.err.find("was not recorded;"), r.err.rfind("was not recorded;"));
    }
    EXPECT_TRUE(has(r.err, "warning: could not write to the task ledger (")) << r.err;
    // Both task ids and the request id have to be in the warning, so the user can still follow the
    // tasks by hand.
    EXPECT_TRUE(has(r.err, "): task id(s) " + d["task_ids"][0].get<std::string>() + ", " +
                               d["task_ids"][1].get<std::string>() + " of request " +
                               pending["client_request_id"].get<std::string>() + " were not recorded"))
        << r.err;
  }
}

TEST_F(Gen, BalanceAndDryRun) {
  // A balance of 10 lies between the price of two items, 8, and of three, 12, so the same command
  // can be tried on both sides of the limit.
  emu_.set_balance(10);
  auto dry = gen({"--json", "--type", "image", "-p", "a lighthouse", "-n", "3", "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  const json d = doc(dry);
  EXPECT_EQ(d["status"], "estimated");
  // The remaining balance equals the one before, because a dry run spends nothing.
  EXPECT_EQ(d["usage"], json({{"points_estimated", 12}, {"balance_before", 10}, {"balance_remaining", 10}}));
  EXPECT_FALSE(d.contains("task_id"));
  // The dry run succeeds, but says the run it previews would not.
  EXPECT_EQ(d["balance_sufficient"], false);
  // Looks at the raw text to see that the field follows directly after the usage object; the
  // parsed document no longer has the printed order.
  EXPECT_TRUE(has(dry.out, "\n  },\n  \"balance_sufficient\": false")) << dry.out;
  EXPECT_TRUE(has(dry.err, "warning: the estimate (12 point(s)) exceeds the balance (10): this run would stop with "
                           "points_insufficient"))
      << dry.err;
  auto enough = gen({"--json", "--type", "image", "-p", "a lighthouse", "-n", "2", "--dry-run"});
  ASSERT_EQ(enough.exit_code, 0) << enough.err;
  EXPECT_EQ(doc(enough)["balance_sufficient"], true);
  EXPECT_FALSE(has(enough.err, "warning:")) << enough.err;

  // The shortage that was a warning in the dry run is now an error with exit code 4.
  auto poor = gen({"--json", "--type", "image", "-p", "a lighthouse", "-n", "3"});
  EXPECT_EQ(poor.exit_code, 4) << poor.err;
  EXPECT_EQ(doc(poor)["error"]["message"], "insufficient points: estimated 12, available 10");
  EXPECT_EQ(doc(poor)["error"]["points_required"], 12);
  EXPECT_EQ(doc(poor)["error"]["points_available"], 10);
  // The balance check comes before both the submit and the ledger, so neither the dry runs nor the
  // refused run may leave a trace of a task.
  EXPECT_EQ(submits(), 0u);
  EXPECT_FALSE(std::filesystem::exists(home_file("tasks.jsonl")));

  // A team's wallet is not read here, so there is no balance to show or check.
  auto team = gen({"--json", "--type", "image", "-p", "a lighthouse", "--dry-run", "--team", "team_2001"});
  ASSERT_EQ(team.exit_code, 0) << team.err;
  EXPECT_EQ(doc(team)["usage"], json({{"points_estimated", 4}}));
  EXPECT_FALSE(doc(team).contains("balance_sufficient"));

  auto human = gen({"--type", "image", "-p", "a lighthouse", "--dry-run"});
  EXPECT_TRUE(has(human.out, "status: estimated\n")) << human.out;
  EXPECT_TRUE(has(human.out, "dry run: nothing was submitted, so no credits were spent\n"));
}

TEST_F(Gen, AParameterTheModelDoesNotDeclareIsNamedAndStillSent) {
  const std::vector<std::string> args = {
      "--json",  "--type", "image",   "-p",          "a lighthouse", "-m",  "bytedance/seedream-v5.0-lite",
      "--param", "seed=3", "--param", "styel=vivid", "--param-json", "zz=1"};
  // The %s is a plain marker that the helper below replaces with the parameter name; nothing
  // formats this string.
  const std::string line =
      "parameter \"%s\" is not in the parameter schema of bytedance/seedream-v5.0-lite; it is sent as given and the "
      "service decides (`velmor models show bytedance/seedream-v5.0-lite` lists the declared ones)";
  auto warning = [&](const std::string& key) {
    std::string text = line;
    // Works on a copy, so the pattern keeps its marker for the next name.
    return text.replace(text.find("%s"), 2, key);
  };
  for (bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry run" : "submit");
    // The shared arguments stay without --dry-run, because the second round and the run without
    // the registry use them again.
    std::vector<std::string> a = args;
    if (dry_run) a.push_back("--dry-run");
    auto r = gen(a);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Comparing the whole list also shows that "seed", a declared parameter, gives no warning.
    EXPECT_EQ(doc(r)["warnings"], json::array({warning("styel"), warning("zz")})) << r.out;
    EXPECT_TRUE(has(r.err, "warning: " + warning("styel") + "\n")) << r.err;
    EXPECT_FALSE(has(r.err, "\"seed\"")) << r.err;
  }
  // Values of --param travel as text, while --param-json keeps the JSON type, so zz arrives as a
  // number. A misspelled name is passed on as it is and not dropped.
  const json sent = requests_for("Submit").back()["body"]["params"];
  EXPECT_EQ(sent["styel"], "vivid");
  EXPECT_EQ(sent["zz"], 1.0);

  // Declared parameters only: no list at all.
  auto clean = gen({"--json", "--type", "image", "-p", "x", "-m", "bytedance/seedream-v5.0-lite", "--param",
                    "strength=0.5", "--dry-run"});
  EXPECT_FALSE(doc(clean).contains("warnings")) << clean.out;

  // Without the registry the check says nothing at all.
  for (const auto& entry : std::filesystem::directory_iterator(home_file("credentials").parent_path())) {
    // Earlier runs have left registry files in the home folder. With them in place the next run
    // could still check the names, and the fault injected below would not matter.
    if (entry.path().filename().string().rfind("models-", 0) == 0) std::filesystem::remove(entry.path());
  }
  // The fault is repeated so that further attempts to fetch the registry fail too.
  emu_.inject_fault("EndpointModels", EmulatorFault::http_status(503).times(5));
  auto blind = gen(args);
  // The check on names is an extra: without the registry the run must go on as usual and not
  // mention what it could not check.
  ASSERT_EQ(blind.exit_code, 0) << blind.err;
  EXPECT_FALSE(doc(blind).contains("warnings")) << blind.out;
  EXPECT_FALSE(has(blind.err, "parameter")) << blind.err;
  EXPECT_FALSE(has(blind.err, "catalog")) << blind.err;
}

TEST_F(Gen, UnusableModelFallsBackUnlessStrict) {
  auto r = gen({"--json", "--type", "image", "-p", "a lighthouse", "-m", "velmor-labs/legacy-diffusion"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The run succeeds with another model, so the document, the ledger and the request sent must all
  // name the model really used.
  EXPECT_EQ(doc(r)["model_id"], "bytedance/seedream-v5.0-lite");
  EXPECT_TRUE(has(r.err, "warning: velmor-labs/legacy-diffusion is not registered in this environment (")) << r.err;
  EXPECT_TRUE(has(r.err, "warning: continuing with bytedance/seedream-v5.0-lite (Seedream 5.0 Lite) at 4 point(s) "
                         "instead — a substitute is not chosen for price"));
  // The model was chosen with -m: what is left to choose is refusing a substitute.
  EXPECT_TRUE(has(r.err, "; pass --strict-model to refuse substitutes\n")) << r.err;
  EXPECT_FALSE(has(r.err, "pass -m to choose one yourself")) << r.err;
  EXPECT_EQ(ledger_lines().back()["model_id"], "bytedance/seedream-v5.0-lite");
  EXPECT_EQ(requests_for("Submit")[0]["body"]["model_id"], "bytedance/seedream-v5.0-lite");

  // The swap is in the document too, dry run or not, next to the model used.
  struct Swap {
    std::string asked;
    std::string type;
    bool dry_run;
  };
  // One swap is really submitted and the other only previewed, and each has a different request
  // type, so both paths must report the change.
  for (const Swap& c : {Swap{"velmor-labs/legacy-diffusion", "image", false},
                        Swap{"velmor-labs/studio-ultra", "video", true}}) {
    SCOPED_TRACE(c.asked);
    std::vector<std::string> args = {"--json", "--type", c.type, "-p", "a lighthouse", "-m", c.asked};
    if (c.dry_run) args.push_back("--dry-run");
    auto swapped = gen(args);
    ASSERT_EQ(swapped.exit_code, 0) << swapped.err;
    const json d = doc(swapped);
    EXPECT_EQ(d["requested_model_id"], c.asked);
    const std::string reason = d["fallback_reason"];
    // The reason must open with the model that was asked for and be the same text as the warning
    // on stderr.
    EXPECT_TRUE(reason.rfind(c.asked + " is ", 0) == 0) << reason;
    EXPECT_TRUE(has(swapped.err, "warning: " + reason + "\n")) << swapped.err;
    // Compares the raw text because the order of the three fields matters here, and this json type
    // sorts keys when it parses.
    EXPECT_TRUE(has(swapped.out, "\"model_id\": \"" + d["model_id"].get<std::string>() +
                                     "\",\n  \"requested_model_id\": \"" + c.asked + "\",\n  \"fallback_reason\": "))
        << swapped.out;
  }
  // When the requested model is used there was no swap, and both fields must be absent, not empty.
  auto kept = gen({"--json", "--type", "image", "-p", "a lighthouse", "-m", "bytedance/seedream-v5.0-lite", "--dry-run"});
  EXPECT_FALSE(doc(kept).contains("requested_model_id")) << kept.out;
  EXPECT_FALSE(doc(kept).contains("fallback_reason"));

  // The runs above may have fetched the model list. It is cleared so that the check below speaks
  // for the strict run alone, which has no reason to look for a substitute.
  emu_.clear_requests();
  auto strict = gen({"--json", "--type", "image", "-p", "x", "-m", "velmor-labs/legacy-diffusion", "--strict-model"});
  EXPECT_EQ(strict.exit_code, 2);
  const json e = doc(strict)["error"];
  EXPECT_EQ(e["cli_code"], "not_found");
  EXPECT_EQ(e["next_step"],
            "velmor-labs/legacy-diffusion does not exist in this environment — run `velmor models` and pick another");
  EXPECT_TRUE(requests_for("EndpointModels").empty());

  // Every other video model fails too: the built-in default is refused by a
  // fault, the next candidate by the same fault, the last by the service.
  emu_.inject_fault("Quote", EmulatorFault::envelope(40401, "no such model").times(2));
  auto none = gen({"--json", "--type", "video", "-p", "waves"});
  EXPECT_EQ(none.exit_code, 2) << none.err;
  // The error speaks of the other 2 models, which with the default makes three candidates tried:
  // two refused by the fault and the last by the service itself.
  const json n = doc(none)["error"];
  EXPECT_EQ(n["cli_code"], "not_found");
  EXPECT_EQ(n["next_step"],
            "doubao-seedance-2-0-260128 is unusable and none of the other 2 model(s) of this type could be priced "
            "for this account either — run `velmor models --type <type>` and `velmor gen -m <model_id> --dry-run` to "
            "find one that works");
  EXPECT_TRUE(has(none.err, "warning: doubao-seedance-2-0-260128 came from the built-in default and is not "
                            "registered in this environment (no such model)"))
      << none.err;
}

TEST_F(Gen, TextRequestsAndTheirReferenceKey) {
  // Arguments added to a text dry run, with the request type and the params the quote must then
  // contain.
  struct Case {
    std::vector<std::string> args;
    std::string request_type;
    json params;
  };
  // The request type follows from the reference: none gives llm, an image gives image-to-text and
  // a video gives video-to-text. The URL is trimmed and also placed under the params key. In the
  // last case that key is given by hand, and its value X must win over the URL from --image.
  const std::vector<Case> cases = {
      {{"-p", "a haiku"}, "llm", nullptr},
      {{"-m", "wavespeed-ai/any-llm", "--image", " https://example.com/cat.png "}, "image-to-text",
       {{"image_url", "https://example.com/cat.png"}}},
      {{"-m", "wavespeed-ai/any-llm", "--video", "https://example.com/v.mp4", "-p", "what happens?"}, "video-to-text",
       {{"video_url", "https://example.com/v.mp4"}}},
      {{"-m", "wavespeed-ai/any-llm", "--image", "https://example.com/cat.png", "--param", "image_url=X"},
       "image-to-text", {{"image_url", "X"}}},
  };
  for (const auto& c : cases) {
    emu_.clear_requests();
    std::vector<std::string> args = {"--json", "--type", "text", "--dry-run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = gen(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json body = requests_for("Quote").at(0)["body"];
    EXPECT_EQ(body["request_type"], c.request_type);
    // A body without params yields null here, which equals the null expected for the plain prompt.
    EXPECT_EQ(body.value("params", json()), c.params) << body;
    // Even when image_url was set by hand, the image itself must still be listed in images.
    if (c.request_type == "image-to-text") {
      EXPECT_EQ(body["images"], json({"https://example.com/cat.png"}));
    }
  }
}

TEST_F(Gen, TaskReferencesFromTheLedgerAndTheService) {
  auto first = gen({"--json", "--type", "image", "-p", "a cat"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string task = doc(first)["task_id"];

  // In the ledger without outputs yet: asked from the service, which still works on it.
  auto early = gen({"--json", "--type", "image", "-p", "again", "--image", "task:" + task, "--dry-run"});
  // An unfinished task is reported as a mistake in the arguments, with exit code 2; the run does
  // not wait for it.
  EXPECT_EQ(early.exit_code, 2) << early.err;
  EXPECT_EQ(doc(early)["error"]["message"], "task " + task + " has not finished yet");
  EXPECT_TRUE(has(early.err, "resolving task:" + task + " from the server (the local ledger has no output 0 for it)"))
      << early.err;

  // Once it succeeded the service hands out its output.
  auto later = gen({"--json", "--type", "image", "-p", "again", "--image", "task:" + task, "--dry-run"});
  ASSERT_EQ(later.exit_code, 0) << later.err;
  const json images = requests_for("Quote").back()["body"]["images"];
  // The count is asserted first because the next line reads element 0.
  ASSERT_EQ(images.size(), 1u);
  EXPECT_TRUE(has(images[0], task)) << images;

  // A task recorded with outputs resolves without asking anyone.
  json line = {{"record_version", 1}, {"endpoint", endpoint()}, {"client_request_id", "cli-x"},
               {"task_id", "t_local"}, {"state", "succeeded"}, {"index", 0},
               {"outputs", {{{"index", 0}, {"url", "https://cdn.example/a.png"}}, {{"index", 1}, {"url", "https://cdn.example/b.png"}}}},
               {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}};
  {
    // Opened for appending so the earlier lines survive. The inner block closes the stream, which
    // writes the line out before the next run reads the file.
    std::ofstream out(home_file("tasks.jsonl"), std::ios::app);
    out << line.dump() << "\n";
  }
  emu_.clear_requests();
  // The number after the second colon selects the output, so ":1" must give b.png. Without it
  // output 0 is used, as the message checked above shows.
  auto local = gen({"--json", "--type", "image", "-p", "again", "--image", "task:t_local:1", "--dry-run"});
  ASSERT_EQ(local.exit_code, 0) << local.err;
  EXPECT_TRUE(requests_for("Query").empty());
  EXPECT_EQ(requests_for("Quote").at(0)["body"]["images"], json({"https://cdn.example/b.png"}));

  auto missing = gen({"--json", "--type", "image", "-p", "x", "--image", "./no-such-cat.png"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(doc(missing)["error"]["message"], "local file not found: ./no-such-cat.png");

  // A task the service does not know is a wrong reference, never a generation to pay for again.
  auto unknown = gen({"--json", "--type", "image", "-p", "x", "--image", "task:tsk_nobody", "--dry-run"});
  EXPECT_EQ(unknown.exit_code, 2) << unknown.out;
  EXPECT_EQ(doc(unknown)["error"]["cli_code"], "not_found") << unknown.out;
  EXPECT_EQ(doc(unknown)["error"]["message"], "unknown task tsk_nobody");
}

TEST_F(Gen, OptionErrorsComeBeforeAnyRequest) {
  // Each entry pairs a set of arguments with the exact message it must cause.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-p", "x"}, "--type is required"},
      {{"--type", "image", "-p", "x", "-n", "0"}, "-n must be between 1 and 9, got 0"},
      {{"--type", "image", "-p", " "}, "nothing to generate from: give a prompt or at least one reference"},
      {{"--type", "image", "-p", "x", "--param", "=5"}, "malformed --param \"=5\""},
      {{"--type", "text", "-p", "x", "--image", "https://x/a.png"},
       "reference material was given for --type text without -m"},
  };
  for (const auto& [args, message] : cases) {
    std::vector<std::string> full = {"--json"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = gen(full);
    EXPECT_EQ(r.exit_code, 2) << message;
    EXPECT_EQ(doc(r)["error"]["message"], message);
  }
  // Checked once after the loop: none of the wrong command lines may have reached the service, not
  // even for a price.
  EXPECT_TRUE(emu_.requests().empty());

  // --wait takes its value only after "="; a separate word is an argument.
  auto apart = gen({"--type", "image", "-p", "x", "--wait", "90s"});
  // The stray word is a usage error with exit code 1, unlike the bad option values above, which
  // end with 2.
  EXPECT_EQ(apart.exit_code, 1);
  EXPECT_TRUE(has(apart.err, "90s")) << apart.err;
  // The longer command name is accepted as well, with the type as a plain word in place of --type,
  // and "--wait=90s" is parsed without trouble.
  auto alias = velmor_.run_here({"--json", "generate", "video", "-p", "waves", "--dry-run", "--wait=90s"});
  ASSERT_EQ(alias.exit_code, 0) << alias.err;
  EXPECT_EQ(doc(alias)["request_type"], "video");
}

TEST_F(Gen, OverridesAreReported) {
  auto r = gen({"--json", "--type", "video", "-p", "waves", "--param", "ratio=21:9"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The service does not accept the ratio as given and changes it. The run still succeeds, so the
  // document has to show the old and the new value for the user to notice.
  EXPECT_EQ(doc(r)["overrides"], json({{"ratio", {{"from", "21:9"}, {"to", "16:9"}}}}));
  EXPECT_TRUE(has(r.err, "warning: the server rewrote ratio: 21:9 -> 16:9\n")) << r.err;
}

}  // namespace
