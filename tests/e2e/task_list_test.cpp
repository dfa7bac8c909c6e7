// `task list` over a ledger written beforehand: its document, streamed, must
// be the one built whole from the folded records.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ledger/ledger.hpp"
#include "output/output.hpp"
#include "support/velmor.hpp"
#include "util/json.hpp"
#include "util/record.hpp"
#include "util/secrets.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"

namespace velmor {
namespace {

const std::string kEndpoint = "https://api.velmor.ai";
// Set as the run's token and also placed in a prompt, so the listing has something to mask.
const std::string kToken = "vt-secret-token-0123456789";

class TaskList : public ::testing::Test {
 protected:
  TaskList() {
    v_.env()["VELMOR_ENDPOINT"] = kEndpoint;
    v_.env()["VELMOR_TOKEN"] = kToken;
  }
  std::filesystem::path ledger_file() const { return v_.home() / ".velmor" / "tasks.jsonl"; }

  // Items of both endpoints, in several states, with texts that need
  // escapes and one that holds the run's token.
  void write_ledger() {
    int64_t second = 0;
    // The clock reads `second` by reference, so each increment below moves the time the ledger
    // sees. An item takes two seconds, one per line: item 0 uses 0 and 1, item 1 uses 2 and 3.
    ledger::Ledger l(ledger_file(), [&] { return util::WallTime(std::chrono::seconds(1797328800 + second)); },
                     util::Context());
    const std::vector<std::string> prompts = {
        "a lighthouse at dusk",
        "quote \" back\\slash\nnew line <b>&amp; caf\xC3\xA9 \xF0\x9F\x90\x88 \xE9\xA2\xA8\xE6\x99\xAF\xE6\x99\xAF",
        "the token " + kToken + " leaked into a prompt",
        std::string(60, 'p') + "\xC3\xA9",
        "",
    };
    for (int i = 0; i < 9; ++i) {
      ledger::Record r;
      // Item 4 belongs to the other endpoint and must never be listed, which leaves eight of the
      // nine.
      r.endpoint = i == 4 ? "https://api.velmor.cn" : kEndpoint;
      r.client_request_id = "cli-" + std::to_string(i);
      r.state = ledger::kPendingSubmit;
      r.model_id = i % 2 ? "flux-2/pro" : "kling/v2-master";
      // The five prompts repeat, so the one with the token belongs to items 2 and 7 and the one
      // too long for its column to items 3 and 8.
      r.prompt = prompts[static_cast<size_t>(i) % prompts.size()];
      r.created_at.clear();
      l.append(r);
      // Computed before the clock moves on, so the item's second line carries the creation time of
      // its first.
      r.created_at = util::format_rfc3339_utc(util::WallTime(std::chrono::seconds(1797328800 + second)));
      ++second;
      if (i == 7) continue;  // never submitted
      r.task_id = "task_" + std::to_string(i);
      // Items 0, 3 and 6 fail; 1, 2, 5 and 8 succeed on the listed endpoint, and item 7 stays
      // pending.
      r.state = i % 3 == 0 ? ledger::kFailed : ledger::kSucceeded;
      if (r.state == ledger::kFailed) r.error = "refused: \"content\"";
      if (r.state == ledger::kSucceeded) r.outputs = {{0, "https://cdn/" + r.task_id + ".png", ""}};
      l.append(r);
      ++second;
    }
  }

  // What `task list` wrote when it built its document whole.
  std::string built_whole(bool json, const std::string& state, int limit) const {
    // The expected text comes from the ledger and output code itself, not from a stored copy. This
    // checks that streaming agrees with building whole; the fixed values at the end of the test
    // check the content.
    std::vector<ledger::Record> records = ledger::Ledger(ledger_file(), {}, util::Context()).for_endpoint(kEndpoint);
    if (!state.empty()) {
      const auto states = ledger::states_named(state);
      std::erase_if(records, [&](const ledger::Record& r) {
        return std::find(states.begin(), states.end(), r.state) == states.end();
      });
    }
    // Taken after the state filter but before the limit, so "total" counts all matches, not just
    // the rows written.
    const size_t total = records.size();
    if (limit > 0 && static_cast<size_t>(limit) < records.size()) {
      // Records run from oldest to newest, so dropping from the front keeps the newest. A limit of
      // 0 stands for no limit.
      records.erase(records.begin(), records.end() - limit);
    }
    util::Secrets secrets;
    secrets.add(kToken);
    output::StringWriter out, err;
    output::Output o(out, err, json, false, &secrets);
    // Both forms are filled in: members for the JSON document, lines for the human one. The
    // secrets given to the output mask the token, as the real run must.
    output::Document doc;
    doc.members["endpoint"] = kEndpoint;
    doc.members["tasks"] = util::Json::array();
    for (const auto& r : records) doc.members["tasks"].push_back(util::write_record(r));
    doc.members["total"] = total;
    doc.bare = true;
    for (const auto& r : records) {
      doc.lines.push_back(util::format("%-19s %-18s %-34s %-44s %s", r.created_at, r.state,
                                       r.task_id.empty() ? std::string("(no task id)") : r.task_id, r.model_id,
                                       util::cut_with_ellipsis(r.prompt, 48)));
    }
    doc.lines.push_back(util::format("%zu record(s) for %s", total, kEndpoint));
    o.emit_document(std::move(doc));
    return out.text();
  }

  testing::VelmorRunner v_;
};

TEST_F(TaskList, WritesTheDocumentItBuiltWhole) {
  struct Case {
    std::string state;
    int limit;
  };
  // Covers a state that no item has ("abandoned"), limits above the number of matches, and limits
  // that cut a filtered list.
  const std::vector<Case> cases = {
      {"", 0},          {"failed", 0},         {"abandoned", 0},  {"", 2},           {"", 100},
      {"succeeded", 1}, {"pending_submit", 5}, {"unfinished", 0}, {"unfinished", 1},
  };
  // The empty pass must come first, since nothing removes the ledger once it is written. A missing
  // ledger has to list as zero records with exit code 0.
  for (bool empty : {true, false}) {
    if (!empty) write_ledger();
    for (const auto& c : cases) {
      for (bool json : {true, false}) {
        std::vector<std::string> args = {"task", "list"};
        if (json) args.insert(args.begin(), "--json");
        if (!c.state.empty()) args.insert(args.end(), {"--state", c.state});
        if (c.limit > 0) args.insert(args.end(), {"--limit", std::to_string(c.limit)});
        const auto r = v_.run_here(args);
        const std::string name = util::join(args, " ") + (empty ? " (no ledger)" : "");
        ASSERT_EQ(r.exit_code, 0) << name << ": " << r.err;
        EXPECT_EQ(r.out, built_whole(json, c.state, c.limit)) << name;
        // Checked separately, because the comparison above would still hold if both sides leaked
        // the token.
        EXPECT_EQ(r.out.find(kToken), std::string::npos) << name;
      }
    }
  }
  // The limit keeps the newest matches and the count of all of them.
  const auto two = util::Value::parse(v_.run_here({"--json", "task", "list", "--limit", "2"}).out);
  ASSERT_EQ(two["tasks"].size(), 2u);
  EXPECT_EQ(two["tasks"][0]["client_request_id"], "cli-7");
  EXPECT_EQ(two["tasks"][1]["client_request_id"], "cli-8");
  // Nine items less the one of the other endpoint.
  EXPECT_EQ(two["total"], 8);
  const auto failed = util::Value::parse(v_.run_here({"--json", "task", "list", "--state", "failed", "--limit", "1"}).out);
  ASSERT_EQ(failed["tasks"].size(), 1u);
  EXPECT_EQ(failed["tasks"][0]["task_id"], "task_6");
  EXPECT_EQ(failed["total"], 3) << "task_0, task_3 and task_6";
}

TEST_F(TaskList, StateNamesAKnownStateOrTheUnfinishedOnes) {
  write_ledger();
  // This clock is later than any time write_ledger() uses, so the three open records follow its
  // items.
  ledger::Ledger l(ledger_file(), [] { return util::WallTime(std::chrono::seconds(1797400000)); }, util::Context());
  for (const char* state : {ledger::kSubmitted, ledger::kPolling, ledger::kDispatchUnknown}) {
    ledger::Record r;
    r.endpoint = kEndpoint;
    r.client_request_id = std::string("open-") + state;
    r.state = state;
    l.append(r);
  }
  const auto open = util::Value::parse(v_.run_here({"--json", "task", "list", "--state", "unfinished"}).out);
  std::vector<std::string> ids;
  for (const auto& t : open["tasks"]) ids.push_back(t["client_request_id"].get<std::string>());
  // The pending item 7 counts as unfinished, and so does a submit whose outcome is unknown. The
  // order is that of recording, oldest first.
  EXPECT_EQ(ids, (std::vector<std::string>{"cli-7", "open-submitted", "open-polling", "open-dispatch_unknown"}));

  // An unknown word, a known state in the wrong case and a comma-separated list: the flag takes
  // exactly one name, spelled as listed.
  for (const std::string bad : {"running", "Succeeded", "unfinished,failed"}) {
    const auto r = v_.run_here({"--json", "task", "list", "--state", bad});
    EXPECT_EQ(r.exit_code, 2) << bad;
    const auto d = util::Value::parse(r.out);
    EXPECT_EQ(d["error"]["cli_code"], "invalid_argument") << bad;
    EXPECT_EQ(d["error"]["message"], "unknown --state \"" + bad + "\"") << r.out;
    // The full list is compared, so a new state or a changed order must be repeated here.
    EXPECT_EQ(d["error"]["next_step"],
              "use one of: pending_submit, submitted, polling, succeeded, failed, dispatch_unknown, abandoned, "
              "unfinished");
  }
}

TEST_F(TaskList, LimitBelowOneIsABadFlagValue) {
  // "0" and "-3" are numbers out of range, while "x" is no number at all; all three must give the
  // same opening words.
  for (const std::string value : {"0", "-3", "x"}) {
    const auto r = v_.run_here({"task", "list", "--limit", value});
    // A rejected flag value exits with 1, unlike an unknown state name, which exits with 2.
    EXPECT_EQ(r.exit_code, 1) << value;
    EXPECT_EQ(r.out, "") << value;
    EXPECT_TRUE(util::starts_with(r.err, "error: invalid argument \"" + value + "\" for \"--limit\" flag: ")) << r.err;
  }
  EXPECT_NE(v_.run_here({"task", "list", "--limit", "0"}).err.find("must be at least 1"), std::string::npos);
}

}  // namespace
}  // namespace velmor
