/*
 * Drives cli::App through injected dependencies and checks how it picks the endpoint, the request
 * timeout and the home folder, what it warns about, and how it behaves once threads share it.
 * AppFixture joins a temporary home folder, two string writers and an App; a test sets flags or
 * writes the settings file, calls the App, then compares the whole text that reached err. The
 * environment is fixed when the App is constructed, whereas flags and the settings file may still
 * change until the call that reads them.
 */
#include "cli/app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "errors/errors.hpp"
#include "support/clock.hpp"
#include "support/velmor.hpp"

using namespace velmor;
using velmor::testing::TempDir;

namespace {

// The clock is a temporary the caller gets no handle on, so time cannot be moved in tests built
// this way. A test that has to advance time passes its own CountedClock to counted_deps instead.
cli::Deps with_env(std::map<std::string, std::string, std::less<>> vars) {
  return velmor::testing::counted_deps(velmor::testing::CountedClock(), std::move(vars));
}

using Vars = std::map<std::string, std::string, std::less<>>;

struct AppFixture {
  // The initializer of app calls with_home, which reads home, and takes out and err, so those
  // three must stay declared above app: members are constructed in declaration order, whatever the
  // order written here.
  explicit AppFixture(Vars vars = {}) : app{util::Context(), out, err, with_env(with_home(std::move(vars)))} {
    app.make_output();
  }
  Vars with_home(Vars vars) {
    vars["VELMOR_HOME"] = home.str();
    return vars;
  }
  TempDir home;
  output::StringWriter out, err;
  cli::App app;
  // The text is written as given, so a test can also store malformed JSON. Write it before the
  // first endpoint() call, which reads it.
  void write_settings(const std::string& text) { velmor::testing::write_file(home.path() / "config", text); }
};

// Hands back a copy of the error so that a test can check several of its fields; an exception of
// another type passes through. FAIL() returns void and cannot be used in a function with a result,
// hence ADD_FAILURE and a blank error.
errors::CLIError endpoint_error(cli::App& app) {
  try {
    app.endpoint();
  } catch (const errors::CLIError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return errors::CLIError("", "");
}

}  // namespace

TEST(AppEndpoint, InvalidFlagIsAnInvalidArgument) {
  AppFixture f;
  f.app.flags().endpoint = "ftp://x";
  auto e = endpoint_error(f.app);
  EXPECT_EQ(e.code(), "invalid_argument");
  EXPECT_EQ(e.exit_code(), 2);
  EXPECT_EQ(e.message(), "invalid endpoint: endpoint must be an absolute http or https URL");
  EXPECT_EQ(e.next_step(), "pass an absolute URL, e.g. --endpoint https://dev.velmor.ai");
}

TEST(AppEndpoint, InvalidEnvironmentFailsEvenWithValidSettings) {
  AppFixture f(Vars{{"VELMOR_ENDPOINT", "ftp://nope"}});
  // A bad value in the environment is reported, not skipped in favour of the next source, even
  // though this lower-ranking one is valid.
  f.write_settings(R"({"version":1,"endpoint":"https://ok.example"})");
  EXPECT_EQ(endpoint_error(f.app).code(), "invalid_argument");
}

TEST(AppEndpoint, SettingsEndpointWarnsOncePerRun) {
  AppFixture f;
  f.write_settings(R"({"version":1,"endpoint":"http://localhost:8080"})");
  EXPECT_EQ(f.app.endpoint(), "http://localhost:8080");
  EXPECT_EQ(f.app.endpoint(), "http://localhost:8080");
  // The whole of err is compared, so a second warning from the second call would fail here.
  EXPECT_EQ(f.err.text(),
            "warning: using http://localhost:8080 from config, not the built-in default https://api.velmor.ai — "
            "pass --endpoint to override for one command, or `velmor profile use https://api.velmor.ai` to change "
            "it\n");
}

TEST(AppEndpoint, FlagAndEnvironmentDoNotWarnAndWinOverSettings) {
  AppFixture f;
  f.write_settings(R"({"version":1,"endpoint":"http://localhost:8080"})");
  {
    output::StringWriter out, err;
    // The fixture's environment can no longer change, so a second App is built on the same home
    // folder and still sees the settings file. The short name cn resolves to a full URL.
    cli::App app{util::Context(), out, err, with_env({{"VELMOR_ENDPOINT", "cn"}, {"VELMOR_HOME", f.home.str()}})};
    app.make_output();
    EXPECT_EQ(app.endpoint(), "https://api.velmor.cn");
    EXPECT_EQ(err.text(), "");
  }
  f.app.flags().endpoint = "HTTP://LocalHost:9/api/";
  EXPECT_EQ(f.app.endpoint(), "http://localhost:9/api");
  EXPECT_EQ(f.err.text(), "");
}

TEST(AppEndpoint, MalformedSettingsFailAsInternalError) {
  AppFixture f;
  f.write_settings("{not json");
  // The flag is valid and outranks the settings, yet the broken file still fails the call: it is
  // parsed even when its endpoint would not be used.
  f.app.flags().endpoint = "ai";
  try {
    f.app.endpoint();
    FAIL() << "no error";
  } catch (const util::Error& e) {
    EXPECT_EQ(errors::as_cli_error(e).code(), "internal_error");
    EXPECT_EQ(errors::exit_code_of(std::make_exception_ptr(e)), 1);
  }
}

TEST(AppTimeout, ZeroOrNegativeMeansSixtySeconds) {
  AppFixture f;
  EXPECT_EQ(f.app.request_timeout(), std::chrono::seconds(60));
  // The first check leaves the flag unset; a negative value ends in the same 60 seconds, while
  // five minutes are taken as given.
  f.app.flags().timeout = std::chrono::seconds(-5);
  EXPECT_EQ(f.app.request_timeout(), std::chrono::seconds(60));
  f.app.flags().timeout = std::chrono::minutes(5);
  EXPECT_EQ(f.app.request_timeout(), std::chrono::minutes(5));
}

TEST(AppHome, AFolderOthersCouldChangeWarnsOncePerRunAndKeepsItsMode) {
  const std::string tail = "; anyone who can write there can redirect velmor's credentials\n";
  struct Case {
    unsigned mode;
    bool other_owner;
    std::string warning;  // after the folder's path; empty: none
  };
  // Group write is enough to warn (0770), and the sticky bit earns no exemption (01777). With 0700
  // the mode alone is quiet, so the owner is what triggers that warning. Read access for others
  // (0755) is accepted.
  const std::vector<Case> cases = {
      {0777, false, " is writable by others (mode 0777)" + tail},
      {0770, false, " is writable by others (mode 0770)" + tail},
      {01777, false, " is writable by others (mode 1777)" + tail},
      {0700, true, " is owned by another user (uid 65534)" + tail},
      {0755, false, ""},
      {0700, false, ""},
  };
  for (const auto& c : cases) {
    // The warning comes once per run, so each case needs an App and a folder of its own.
    AppFixture f;
    SCOPED_TRACE(c.warning);
    ASSERT_EQ(::chmod(f.home.path().c_str(), c.mode), 0);
    if (c.other_owner) {
      if (::geteuid() != 0) continue;  // only the superuser can give a folder away
      ASSERT_EQ(::chown(f.home.path().c_str(), 65534, 65534), 0);
    }
    f.app.flags().endpoint = "ai";
    // Three calls that use the home folder, one of them through the settings file, must together
    // give a single warning.
    f.app.endpoint();
    f.app.home_file("tasks.jsonl");
    f.app.home_file("credentials");
    EXPECT_EQ(f.err.text(), c.warning.empty() ? "" : "warning: " + f.home.str() + c.warning);
    EXPECT_EQ(velmor::testing::file_mode(f.home.path()), c.mode) << "the folder keeps its mode";
  }
}

// A dependency a test forgot must fail the run at once, never stand in as
// the real clock, sleeper or network.
TEST(AppDeps, AMissingDependencyIsAProgrammingErrorNotARealOne) {
  struct Case {
    const char* name;
    std::function<void(cli::Deps&)> drop;
  };
  const std::vector<Case> cases = {
      {"env", [](cli::Deps& d) { d.env = nullptr; }},
      {"now", [](cli::Deps& d) { d.now = nullptr; }},
      {"monotonic", [](cli::Deps& d) { d.monotonic = nullptr; }},
      {"jitter", [](cli::Deps& d) { d.jitter = nullptr; }},
      {"sleep", [](cli::Deps& d) { d.sleep = nullptr; }},
      {"http", [](cli::Deps& d) { d.http = nullptr; }},
      {"open_browser", [](cli::Deps& d) { d.open_browser = nullptr; }},
      {"input", [](cli::Deps& d) { d.input = nullptr; }},
      {"spawner", [](cli::Deps& d) { d.spawner = nullptr; }},
      {"google_flow", [](cli::Deps& d) { d.google_flow = nullptr; }},
      {"interactive", [](cli::Deps& d) { d.interactive = nullptr; }},
  };
  for (const auto& c : cases) {
    // The App takes the dependencies by move, so each case starts from a full set and drops just
    // one; the message can then name exactly that one.
    cli::Deps deps = with_env({});
    c.drop(deps);
    output::StringWriter out, err;
    try {
      cli::App app(util::Context(), out, err, std::move(deps));
      ADD_FAILURE() << c.name << " missing was accepted";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("the run is missing dependencies: ") + c.name);
    }
  }

  // The parts below the App refuse the same way.
  velmor::testing::CountedClock clock;
  EXPECT_THROW(transport::Client({.base_url = "http://127.0.0.1:9", .http = nullptr, .sleep = clock.sleeper()}),
               std::logic_error);
  EXPECT_THROW(transport::Client({.base_url = "http://127.0.0.1:9",
                                  .http = std::make_shared<transport::HttpClient>(std::chrono::seconds(1))}),
               std::logic_error);
  EXPECT_THROW(auth::Store("credentials", nullptr, util::Context()), std::logic_error);
  // The store gets a working clock here, so the refusal is left to the Session with its null now.
  EXPECT_THROW(auth::Session({.endpoint = "https://x",
                              .store = auth::Store("credentials", clock.wall(), util::Context()),
                              .env_token = {},
                              .env_key = {},
                              .refresh_fn = {},
                              .exchange_fn = {},
                              .notify = {},
                              .now = nullptr,
                              .secrets = nullptr,
                              .share = nullptr}),
               std::logic_error);
  EXPECT_THROW(util::system_spawner(nullptr), std::logic_error);

  // And the run's context measures time on the run's clock.
  output::StringWriter out, err;
  cli::App app(util::Context(), out, err, velmor::testing::counted_deps(clock));
  EXPECT_EQ(app.ctx().now(), clock.mono_now());
  clock.advance(std::chrono::seconds(3));
  EXPECT_EQ(app.ctx().now(), clock.mono_now());
}

// Once shared by threads, the App hands out what it built to any of them and
// builds nothing more: a collaborator first asked for then is a programming
// error, not a race.
TEST(AppThreads, WorkersTakeWhatTheSharedAppBuiltAndNothingIsBuiltLater) {
  AppFixture f(Vars{{"VELMOR_TOKEN", "emu_at_0123456789abcdef"}, {"VELMOR_ENDPOINT", "http://127.0.0.1:9"}});
  // Has to come before the first thread starts, because the App builds nothing after it.
  f.app.share_with_threads();
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&f] {
      // Each worker owns its client and downloader, while the ledger comes from the shared App.
      // Both locals are declared before the resolver made from them and so outlive it.
      std::unique_ptr<api::Client> client = f.app.worker_client();
      std::unique_ptr<transfer::Downloader> downloader = f.app.worker_downloader({});
      refs::Resolver r = f.app.resolver(f.app.ledger(), *client, *downloader, f.app.endpoint());
      EXPECT_TRUE(static_cast<bool>(r.upload));
      EXPECT_FALSE(f.app.network_hint().empty());
      f.app.warn_once("said once by all the workers");
    });
  }
  // Joining first keeps the read of err below from racing with the workers' warnings, and f alive
  // while they use it.
  for (auto& w : workers) w.join();
  EXPECT_EQ(f.err.text(), "warning: said once by all the workers\n");

  // The App's own downloader serves one thread at a time: no worker takes it.
  EXPECT_THROW(f.app.downloader(), std::logic_error);
}
