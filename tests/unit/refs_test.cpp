/*
 * Checks how a media reference becomes a URL: it is trimmed and classified, then passed through,
 * uploaded as a local file, or looked up as a task output. A task reference goes to the ledger
 * first and to the service when the ledger has no usable output. The resolver tests use callbacks
 * that record their calls, so they check which source was asked as well as the answer. The last
 * two tests put the real lookups in place of those callbacks, one over a ledger file and one over
 * a client that talks to an emulator.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "errors/errors.hpp"
#include "ledger/ledger.hpp"
#include "refs/resolver.hpp"
#include "support/clock.hpp"
#include "support/emulator.hpp"
#include "support/velmor.hpp"
#include "transport/errors.hpp"
#include "transport/http.hpp"
#include "unit/transport_local_server.hpp"
#include "util/error.hpp"

namespace velmor::refs {
namespace {

using namespace std::chrono_literals;

TEST(Refs, ClassifyLooksAtTheTrimmedStart) {
  struct Case {
    const char* ref;
    Kind kind;
  };
  for (const auto& c : std::vector<Case>{{"https://x/a.png", Kind::kUrl},
                                         {"  https://x/a.png \t", Kind::kUrl},
                                         {"http://x", Kind::kUrl},
                                         {"HTTPS://X", Kind::kUrl},
                                         {"HtTp://x", Kind::kUrl},
                                         {"ftp://x/a.png", Kind::kLocal},
                                         {"https:/x", Kind::kLocal},
                                         {"task:abc", Kind::kTask},
                                         {" task:abc:1", Kind::kTask},
                                         {"Task:abc", Kind::kLocal},
                                         {"TASK:abc", Kind::kLocal},
                                         {"./task:abc", Kind::kLocal},
                                         {"photo.png", Kind::kLocal},
                                         {"", Kind::kLocal}}) {
    EXPECT_EQ(classify(c.ref), c.kind) << c.ref;
  }
}

// What follows the last colon is an index if it reads as a whole number; otherwise it stays part
// of the id and the index is 0. So task:a:b:1 gives a:b and 1, while task:a:b gives a:b and 0.
TEST(Refs, ParseTaskRefSplitsAtTheLastColon) {
  struct Case {
    const char* ref;
    const char* id;
    int64_t index;
  };
  // In task::3 a split would leave an empty id, so :3 is kept as the id. Signs and leading zeros
  // are accepted, as in +4, -0 and 007, but not two signs or a space. The twenty nines do not fit
  // int64_t and so stay in the id instead of overflowing.
  for (const auto& c : std::vector<Case>{{"task:abc", "abc", 0},
                                         {"task:abc:2", "abc", 2},
                                         {"task:a:b:1", "a:b", 1},
                                         {"task:a:b", "a:b", 0},
                                         {"task::3", ":3", 0},
                                         {"task:abc:", "abc:", 0},
                                         {"task:abc:+4", "abc", 4},
                                         {"task:abc:-0", "abc", 0},
                                         {"task:abc:007", "abc", 7},
                                         {"task:abc:1x", "abc:1x", 0},
                                         {"task:abc:+-1", "abc:+-1", 0},
                                         {"task:abc: 1", "abc: 1", 0},
                                         {"task:abc:99999999999999999999", "abc:99999999999999999999", 0}}) {
    TaskRef r = parse_task_ref(c.ref);
    EXPECT_EQ(r.task_id, c.id) << c.ref;
    EXPECT_EQ(r.index, c.index) << c.ref;
  }
  EXPECT_EQ(testing::error_of([] { parse_task_ref("task:"); }), "missing task id");
  // -1 does read as a number, so it is refused as an index and not taken into the id as 1x is.
  EXPECT_EQ(testing::error_of([] { parse_task_ref("task:abc:-1"); }), "output index must not be negative");
}

// A resolver whose callbacks record what they were asked.
struct Fakes {
  // The callbacks hold a pointer to this object, so it must outlive the resolvers it makes. They
  // look at its members when called, which lets a test change outputs or failures after building
  // the resolver.
  std::map<std::string, std::vector<std::string>> ledger_outputs;  // task id -> URLs (absent: not found)
  std::map<std::string, std::vector<std::string>> remote_outputs;
  // Called after the call is recorded; it is expected to throw. Empty means that the service
  // answers.
  std::function<void()> remote_fails;
  std::vector<std::string> ledger_calls, remote_calls, uploads, notes;

  // A false flag leaves that callback unset, which the resolver must take as the source not being
  // there.
  Resolver resolver(bool with_ledger = true, bool with_remote = true, bool with_upload = true) {
    Resolver r;
    if (with_ledger) {
      r.ledger = [this](const std::string& id) {
        ledger_calls.push_back(id);
        LedgerHit hit;
        if (auto it = ledger_outputs.find(id); it != ledger_outputs.end()) {
          hit.urls = it->second;
          // Set even when the list of URLs is empty: a task known without outputs differs from an
          // unknown one.
          hit.found = true;
        }
        return hit;
      };
    }
    if (with_remote) {
      r.remote = [this](const util::Context&, const std::string& id) {
        remote_calls.push_back(id);
        if (remote_fails) remote_fails();
        // For an unknown id operator[] adds an empty list, so the fake service answers with no
        // outputs instead of failing.
        return remote_outputs[id];
      };
    }
    if (with_upload) {
      r.upload = [this](const util::Context&, const std::string& path, const util::Notify&) {
        uploads.push_back(path);
        // The path was recorded just before, so a failed upload still shows in uploads.
        if (path == "missing.png") throw errors::CLIError(errors::code::kInvalidArgument, "no such file");
        return "https://store/" + path;
      };
    }
    r.notify = [this](const std::string& line) { notes.push_back(line); };
    return r;
  }
};

// Returns the CLIError that f throws. If f throws nothing, the stand-by error with code "none"
// makes the caller's comparisons fail. Other exceptions are not caught and fail the test
// themselves.
errors::CLIError cli_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::CLIError& e) {
    return e;
  }
  return errors::CLIError("none", "no CLIError");
}

TEST(Refs, ResolvePassesUrlsAndUploadsLocalFiles) {
  Fakes f;
  Resolver r = f.resolver();
  util::Context ctx;
  EXPECT_EQ(r.resolve(ctx, "  https://x/a.png\n"), "https://x/a.png");
  EXPECT_EQ(r.resolve(ctx, "HTTP://X/B"), "HTTP://X/B");
  // A scheme that classify does not know makes a local path, so the trimmed text goes to upload.
  EXPECT_EQ(r.resolve(ctx, " ftp://x/a.png "), "https://store/ftp://x/a.png");
  EXPECT_EQ(r.resolve(ctx, "Task:abc"), "https://store/Task:abc");
  EXPECT_EQ(f.uploads, (std::vector<std::string>{"ftp://x/a.png", "Task:abc"}));
  EXPECT_TRUE(f.ledger_calls.empty());
  EXPECT_TRUE(f.remote_calls.empty());

  // Nothing is left after trimming. classify would call this local, so the resolver has to refuse
  // it before the upload.
  auto empty = cli_error_of([&] { r.resolve(ctx, " \t "); });
  EXPECT_EQ(empty.code(), "invalid_argument");
  EXPECT_EQ(empty.exit_code(), 2);
  EXPECT_EQ(empty.message(), "empty media reference");
  EXPECT_EQ(empty.next_step(), "pass a local path, an https:// URL, or task:<task_id>");

  // Without an upload callback a local path has its own error code, and the message shows the
  // trimmed path.
  Resolver no_upload = f.resolver(true, true, false);
  auto local = cli_error_of([&] { no_upload.resolve(ctx, " photo.png "); });
  EXPECT_EQ(local.code(), "not_implemented");
  EXPECT_EQ(local.exit_code(), 2);
  EXPECT_EQ(local.message(), "local file references are not supported here: photo.png");
  EXPECT_EQ(local.next_step(), "pass an https:// URL or task:<task_id> instead");
}

TEST(Refs, TaskReferencesTryTheLedgerThenTheService) {
  struct Case {
    const char* name;
    std::string ref;
    bool with_ledger, with_remote;
    std::string url;           // empty: fails
    std::string message;       // of the failure
    size_t remote_calls;
    std::string why;  // why the service was asked; empty: it was not
  };
  const std::string kMissing = "not in the local ledger";
  // A ledger hit is enough when the URL at that index exists and is not empty; in all other cases
  // the service is asked if there is one. For task:gap:1 the ledger holds an empty string at
  // position 1, so the service is asked, and it knows no output of gap. An index beyond both lists
  // fails with the service's count: three outputs for abc, not the ledger's two. The last two rows
  // are refused while parsing, before either source is asked.
  const std::vector<Case> cases = {
      {"ledger has the output", "task:abc:1", true, true, "https://l/1", "", 0, ""},
      {"ledger, first output", "task:abc", true, true, "https://l/0", "", 0, ""},
      {"index past the ledger, service has it", "task:abc:2", true, true, "https://r/2", "", 1,
       "the local ledger has no output 2 for it"},
      {"index past both", "task:abc:5", true, true, "", "cannot resolve task:abc:5 — the task has 3 output(s)", 1,
       "the local ledger has no output 5 for it"},
      {"empty URL in the ledger", "task:gap:1", true, true, "", "cannot resolve task:gap:1 — the task has 0 output(s)",
       1, "the local ledger has no output 1 for it"},
      {"ledger lists no output", "task:none", true, true, "https://r/none", "", 1,
       "the local ledger has no output 0 for it"},
      {"unknown to the ledger", "task:remote:1", true, true, "https://r/remote/1", "", 1, kMissing},
      {"no ledger", "task:abc", false, true, "https://r/0", "", 1, kMissing},
      {"no service, ledger has it", "task:abc:1", true, false, "https://l/1", "", 0, ""},
      {"no service, not in the ledger", "task:remote", true, false, "",
       "cannot resolve task:remote:0 — no local record and no server lookup available", 0, ""},
      {"neither", "task:abc", false, false, "",
       "cannot resolve task:abc:0 — no local record and no server lookup available", 0, ""},
      {"negative index", "task:abc:-1", true, true, "",
       "invalid reference \"task:abc:-1\": output index must not be negative", 0, ""},
      {"no id", "task:", true, true, "", "invalid reference \"task:\": missing task id", 0, ""},
  };
  util::Context ctx;
  for (const auto& c : cases) {
    Fakes f;
    f.ledger_outputs = {{"abc", {"https://l/0", "https://l/1"}}, {"gap", {"https://l/0", ""}}, {"none", {}}};
    f.remote_outputs = {{"abc", {"https://r/0", "https://r/1", "https://r/2"}},
                        {"none", {"https://r/none"}},
                        {"remote", {"https://r/remote/0", "https://r/remote/1"}}};
    Resolver r = f.resolver(c.with_ledger, c.with_remote);
    if (!c.url.empty()) {
      // The added spaces must not show in the result, nor in the note checked below.
      EXPECT_EQ(r.resolve(ctx, "  " + c.ref + " "), c.url) << c.name;
    } else {
      auto err = cli_error_of([&] { r.resolve(ctx, "  " + c.ref + " "); });
      EXPECT_EQ(err.code(), "invalid_argument") << c.name;
      EXPECT_EQ(err.exit_code(), 2) << c.name;
      EXPECT_EQ(err.message(), c.message) << c.name;
    }
    EXPECT_EQ(f.remote_calls.size(), c.remote_calls) << c.name;
    if (!c.why.empty()) {
      // The one note repeats the reference as typed, so task:abc stays without an index. The
      // failure messages above spell the index out, as in task:abc:0.
      EXPECT_EQ(f.notes, std::vector<std::string>{"resolving " + c.ref + " from the server (" + c.why + ")"}) << c.name;
    } else {
      EXPECT_TRUE(f.notes.empty()) << c.name;
    }
    EXPECT_TRUE(f.uploads.empty()) << c.name;
  }
}

TEST(Refs, FailuresNameTheNextStepAndCallbackErrorsPassThrough) {
  auto e = task_unresolved("abc", 5, "the task has 2 output(s)");
  EXPECT_EQ(e.code(), "invalid_argument");
  EXPECT_EQ(e.exit_code(), 2);
  EXPECT_EQ(e.message(), "cannot resolve task:abc:5 — the task has 2 output(s)");
  EXPECT_EQ(e.next_step(), "run `velmor task get abc` to check the task, or pass an https:// URL instead");

  util::Context ctx;
  Fakes f;
  Resolver r = f.resolver();
  // The negative index stops the call before the ledger is read. The quote inside the reference is
  // escaped in the message, so the quoted part keeps a clear end.
  auto bad = cli_error_of([&] { r.resolve(ctx, "task:a\"b:-2"); });
  EXPECT_EQ(bad.message(), R"(invalid reference "task:a\"b:-2": output index must not be negative)");
  EXPECT_EQ(bad.next_step(), "use task:<task_id> or task:<task_id>:<index>");
  EXPECT_TRUE(f.ledger_calls.empty());

  // Set after the resolver was built; its callback sees the change. The CLIError must keep its own
  // code instead of becoming the general invalid_argument.
  f.remote_fails = [] { throw errors::CLIError(errors::code::kGenerationFailed, "task x failed: boom"); };
  auto failed = cli_error_of([&] { r.resolve(ctx, "task:x"); });
  EXPECT_EQ(failed.code(), "generation_failed");
  EXPECT_EQ(failed.message(), "task x failed: boom");

  // A plain Error must come out with its own text too, not wrapped as an unresolved task.
  f.remote_fails = [] { throw util::Error("connection refused"); };
  EXPECT_EQ(testing::error_of([&] { r.resolve(ctx, "task:x"); }), "connection refused");

  // An unreadable ledger is not the same as a missing task. remote_fails still throws "connection
  // refused", so this text also shows that the service was not asked.
  r.ledger = [](const std::string&) -> LedgerHit { throw util::Error("read tasks.jsonl: denied"); };
  EXPECT_EQ(testing::error_of([&] { r.resolve(ctx, "task:abc"); }), "read tasks.jsonl: denied");
}

// Results stand in the order of the references, with URLs and uploaded files mixed.
TEST(Refs, ResolveAllStopsAtTheFirstFailure) {
  util::Context ctx;
  Fakes f;
  Resolver r = f.resolver();
  EXPECT_TRUE(r.resolve_all(ctx, {}).empty());
  EXPECT_EQ(r.resolve_all(ctx, {"a.png", " https://x ", "b.png"}),
            (std::vector<std::string>{"https://store/a.png", "https://x", "https://store/b.png"}));
  // Drops the uploads of the call above, so the list below holds those of the failing call alone.
  f.uploads.clear();
  auto err = cli_error_of([&] { r.resolve_all(ctx, {"a.png", "missing.png", "b.png"}); });
  EXPECT_EQ(err.message(), "no such file");
  EXPECT_EQ(f.uploads, (std::vector<std::string>{"a.png", "missing.png"})) << "b.png is never uploaded";
}

TEST(Refs, LedgerLookupReadsTheOutputsOfTheEndpointsTask) {
  testing::TempDir tmp;
  // The ledger lies in a temporary directory and its clock returns one fixed time, so the test
  // does not depend on the real time.
  ledger::Ledger l(tmp.path() / "tasks.jsonl", [] { return util::WallTime(std::chrono::seconds(1797328800)); },
                   util::Context());
  auto rec = [](std::string endpoint, std::string id, std::string state, std::vector<ledger::Output> outs) {
    ledger::Record r;
    r.endpoint = std::move(endpoint);
    r.client_request_id = "cli-" + id;
    r.task_id = id;
    r.state = std::move(state);
    r.outputs = std::move(outs);
    return r;
  };
  // Stored order counts, not the entries' own index.
  l.append(rec("https://e", "abc", ledger::kSucceeded, {{1, "https://o/b", ""}, {0, "https://o/a", "/x/a.png"}}));
  // Submitted and still without outputs: the lookup must report it as found with an empty list.
  l.append(rec("https://e", "run", ledger::kSubmitted, {}));
  l.append(rec("https://other", "far", ledger::kSucceeded, {{0, "https://o/far", ""}}));

  LedgerLookup lookup = ledger_lookup(l, "https://e");
  LedgerHit abc = lookup("abc");
  EXPECT_TRUE(abc.found);
  EXPECT_EQ(abc.urls, (std::vector<std::string>{"https://o/b", "https://o/a"}));
  const LedgerHit run = lookup("run");
  EXPECT_TRUE(run.found) << "a record without outputs is still the ledger's";
  EXPECT_TRUE(run.urls.empty());
  EXPECT_FALSE(lookup("far").found) << "another endpoint's task";
  // Task ids are compared with case.
  EXPECT_FALSE(lookup("ABC").found);

  Resolver r;
  r.ledger = lookup;
  util::Context ctx;
  EXPECT_EQ(r.resolve(ctx, "task:abc:1"), "https://o/a");
}

TEST(Refs, RemoteLookupFollowsTheTaskState) {
  // Proxy settings of the machine running the tests could otherwise send the requests somewhere
  // other than the emulator.
  testing::clear_proxy_environment();
  velmor::testing::Emulator emu;
  testing::FakeTokens tokens;
  // The client has to send the token the emulator hands out, so it is copied into the fake token
  // source.
  tokens.current = emu.token();
  velmor::testing::CountedClock clock;
  api::Client client(transport::Client({.base_url = emu.base_url(),
                                        .http = std::make_shared<transport::HttpClient>(30s),
                                        .tokens = &tokens,
                                        .sleep = clock.sleeper()}));
  RemoteLookup lookup = remote_lookup(client);
  util::Context ctx = clock.context();

  emu.set_task_script("t-done", nlohmann::json::array(
                                    {{{"state", "succeeded"}, {"data", {"https://o/0.png", "https://o/1.png"}}}}));
  // The URLs come back in the order of the service's list, which is what an index in a reference
  // counts by.
  EXPECT_EQ(lookup(ctx, "t-done"), (std::vector<std::string>{"https://o/0.png", "https://o/1.png"}));

  struct Case {
    const char* task;
    nlohmann::json script;  // null: none
    const char* code;
    int exit_code;
    std::string message, next_step;
  };
  // processing and moderation_retry both count as unfinished: the lookup does not wait but tells
  // the user how to. A failed task has its own code and exit code 5. For t-gone the answer carries
  // another task's id, so the id asked for counts as unknown even though the state is succeeded.
  const std::vector<Case> cases = {
      {"t-run", "processing", "invalid_argument", 2, "task t-run has not finished yet",
       "wait for it with `velmor task get t-run --wait`"},
      {"t-retry", "moderation_retry", "invalid_argument", 2, "task t-retry has not finished yet",
       "wait for it with `velmor task get t-retry --wait`"},
      {"t-bad", "failed", "generation_failed", 5,
       "task t-bad failed: the upstream provider could not generate this item",
       "the referenced task failed; generate the input again"},
      {"t-gone", {{{"state", "succeeded"}, {"task_id", "t-other"}}}, "not_found", 2, "unknown task t-gone",
       "check the task id with `velmor task list`"},
  };
  for (const auto& c : cases) {
    // The script is either a bare state name or a list of answers.
    emu.set_task_script(c.task, c.script);
    auto err = cli_error_of([&] { lookup(ctx, c.task); });
    EXPECT_EQ(err.code(), c.code) << c.task;
    EXPECT_EQ(err.exit_code(), c.exit_code) << c.task;
    EXPECT_EQ(err.message(), c.message) << c.task;
    EXPECT_EQ(err.next_step(), c.next_step) << c.task;
  }
  // One query for t-done and one for each case, five in all. The count is taken before the fault
  // below, since that lookup sends a request as well.
  EXPECT_EQ(emu.requests_for("Query").size(), 1 + cases.size()) << "one query per lookup";

  // The service's own refusal reaches the caller unchanged.
  emu.inject_fault("Query", velmor::testing::EmulatorFault::envelope(40001, "bad ids", 400));
  try {
    lookup(ctx, "t-done");
    ADD_FAILURE() << "no error";
  } catch (const transport::APIError& e) {
    // Caught as the transport's own type, so the code of the service is still there for the caller
    // to read.
    EXPECT_EQ(e.code(), 40001);
  }
}

}  // namespace
}  // namespace velmor::refs
