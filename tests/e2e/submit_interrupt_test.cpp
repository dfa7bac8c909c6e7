// A submit that is on its way when the run is interrupted or cancelled: its
// answer is waited for and recorded, so the task it created is never lost
// from view, and the same client request id collects it without a second
// submit. Only the abort (a second interrupt) leaves its outcome unknown.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.hpp"

using velmor::testing::EmulatorFault;
using velmor::testing::ProcessResult;
using velmor::testing::eventually;
using nlohmann::json;

namespace {

class SubmitInterrupt : public velmor::testing::ServiceTest {
 protected:
  SubmitInterrupt() { velmor_.env()["VELMOR_TOKEN"] = emu_.token(); }
  size_t submits() const { return requests_for("Submit").size(); }
  // The last state the ledger holds for the request's first item, and its task id.
  std::pair<std::string, std::string> recorded(const std::string& id) const {
    std::pair<std::string, std::string> last;
    for (const auto& l : ledger_lines()) {
      if (l.value("client_request_id", "") == id) last = {l["state"], l.value("task_id", "")};
    }
    return last;
  }
  // The same request again, without faults: answered from the record. (The
  // answer the test held is let go first; each case holds one.)
  void replays_without_a_second_submit(const std::string& id, const std::string& task_id) {
    emu_.clear_faults();
    const auto again = velmor_.run_here({"--json", "gen", "--type", "image", "-p", "a heron at dawn",
                                         "--client-request-id", id});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(json::parse(again.out)["task_id"], task_id);
    EXPECT_EQ(submits(), 1u);
  }
};

TEST_F(SubmitInterrupt, OneInterruptWaitsForTheAnswerAndASecondAbandonsIt) {
  struct Case {
    int interrupts;
    int exit_code;
    std::string state;
  };
  for (const Case& c : std::vector<Case>{{1, 6, "submitted"}, {2, 9, "dispatch_unknown"}}) {
    SCOPED_TRACE(c.interrupts);
    emu_.clear_requests();
    emu_.inject_fault("Submit", EmulatorFault::delay(60000));
    const std::string id = "interrupted-" + std::to_string(c.interrupts);
    ProcessResult r;
    std::thread run([&] {
      r = velmor_.run_here({"--json", "gen", "--type", "image", "-p", "a heron at dawn", "--client-request-id", id});
    });
    const bool sent = eventually([&] { return submits() == 1; });
    for (int i = 0; i < c.interrupts; ++i) velmor_.interrupt();
    // The abort does not wait for the answer: it is let go only once the run has ended.
    if (c.interrupts == 1) emu_.release();
    run.join();
    if (c.interrupts == 2) emu_.release();
    ASSERT_TRUE(sent);

    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    const json d = json::parse(r.out);
    EXPECT_EQ(d["client_request_id"], id);
    const auto [state, task_id] = recorded(id);
    EXPECT_EQ(state, c.state);
    if (c.interrupts == 1) {
      EXPECT_EQ(d["error"]["cli_code"], "timeout");
      EXPECT_EQ(d["error"]["interrupted"], true);
      EXPECT_EQ(d["status"], "submitted");
      EXPECT_EQ(d["task_ids"], json::array({task_id}));
      EXPECT_NE(d["error"]["next_step"].get<std::string>().find("velmor task get " + task_id + " --wait"),
                std::string::npos);
      EXPECT_NE(r.err.find("interrupt: waiting up to "), std::string::npos) << r.err;
      replays_without_a_second_submit(id, task_id);
    } else {
      EXPECT_EQ(d["error"]["cli_code"], "dispatch_unknown");
      EXPECT_TRUE(task_id.empty());
    }
  }
}

// The ways a call of `velmor mcp` can be cut short while its submit is on
// the wire: the client cancels it, the input ends, the server is told to
// terminate. Each time the task is on record under the call's id.
TEST_F(SubmitInterrupt, AnAgentServerRecordsTheTaskOfACallCutShort) {
  const std::string init =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n";
  for (const std::string how : {"cancelled", "end of input", "terminated"}) {
    SCOPED_TRACE(how);
    emu_.clear_requests();
    emu_.inject_fault("Submit", EmulatorFault::delay(60000));
    const std::string id = "mcp-" + std::to_string(how.size()) + "-call";
    const auto log = velmor_.workdir() / "server.log";
    auto server = velmor_.start({"mcp"}, log.string());
    server->write_stdin(init + R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"generate",)"
                        R"("arguments":{"type":"image","prompt":"a heron at dawn","client_request_id":")" +
                        id + R"("}}})" "\n");
    ASSERT_TRUE(eventually([&] { return submits() == 1; }));
    if (how == "cancelled") {
      server->write_stdin(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})" "\n");
    } else if (how == "end of input") {
      server->close_stdin();
    } else {
      server->signal(SIGTERM);
    }
    // The answer comes only once the call knows it was cut short.
    ASSERT_TRUE(eventually([&] {
      return velmor::testing::read_file(log).find("interrupt: waiting up to ") != std::string::npos;
    }));
    emu_.release();
    ASSERT_TRUE(eventually([&] { return recorded(id).first == "submitted"; })) << recorded(id).first;
    server->close_stdin();
    std::vector<std::string> out;
    while (auto line = server->read_line(std::chrono::seconds(30))) out.push_back(*line);
    EXPECT_EQ(server->wait(), 0);
    const std::string task_id = recorded(id).second;
    // A call the client cancelled is never answered; one the server wound
    // down may be, with its task.
    ASSERT_EQ(out.size(), how == "cancelled" ? 1u : 2u) << out.back();
    if (out.size() == 2) {
      const json doc = json::parse(out[1]).value("/result/structuredContent"_json_pointer, json());
      EXPECT_EQ(doc["task_ids"], json::array({task_id})) << doc;
      EXPECT_EQ(doc.value("status", ""), "processing") << doc;
    }
    replays_without_a_second_submit(id, task_id);
  }
}

}  // namespace
