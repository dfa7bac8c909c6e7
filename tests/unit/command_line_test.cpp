// Whole command lines run in-process, judged by stdout, stderr and the exit
// code.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "support/clock.hpp"
#include "cli/root.hpp"
#include "output/read.hpp"
#include "output/writer.hpp"
#include "util/env.hpp"
#include "support/velmor.hpp"
#include "util/context.hpp"
#include "util/strings.hpp"

using namespace velmor;
using velmor::testing::TempDir;

namespace {

// What one in-process command line left behind. run_line returns it in this field order, so moving
// a field changes what its braced return fills.
struct Run {
  // Starts at -1, a code no table row expects, so an unfilled Run can't pass for a success.
  int exit_code = -1;
  std::string out;
  std::string err;
};

using Env = std::map<std::string, std::string>;

// The one call into execute_with: a fresh home folder and only the
// variables given.
Run run_line(const std::vector<std::string>& args, const Env& env = {}) {
  // Declared first so that it outlives the call below, which gets its path through VELMOR_HOME.
  TempDir home;
  // Env uses the default comparator and this map uses std::less<>, which makes them different
  // types, so the entries are copied over by iterator.
  std::map<std::string, std::string, std::less<>> vars(env.begin(), env.end());
  // Set after the copy, so a VELMOR_HOME given in a row's env would be replaced by the temporary
  // folder.
  vars["VELMOR_HOME"] = home.str();
  cli::Deps deps = velmor::testing::counted_deps(velmor::testing::CountedClock(), std::move(vars));
  output::StringWriter out, err;
  const int code = cli::execute_with(util::Context(), args, out, err, std::move(deps));
  return {code, out.text(), err.text()};
}

// An expected stream: the whole text, or with has() a part of it.
struct Text {
  // The implicit conversion lets a table row write a bare literal: "" demands an empty stream, and
  // "abc" demands exactly those three characters, with no trailing newline.
  Text(const char* s) : text(s) {}  // NOLINT: a plain string means the whole stream
  std::string text;
  bool whole = true;
};
// An empty part is found at position 0 of any string, so has("") accepts whatever the stream
// holds.
Text has(const char* part) {
  Text t(part);
  t.whole = false;
  return t;
}

// Uses EXPECT rather than ASSERT, so a mismatch on stdout still lets stderr be compared and both
// show up in one report.
void expect_stream(const char* name, const std::string& actual, const Text& want) {
  if (want.whole) {
    EXPECT_EQ(actual, want.text) << name;
  } else {
    EXPECT_NE(actual.find(want.text), std::string::npos) << name << " lacks: " << want.text << "\n" << actual;
  }
}

// For failure messages only: nothing is quoted, so an empty argument shows up just as two spaces
// in a row.
std::string line(const std::vector<std::string>& args) { return util::join(args, " "); }

// One row of a table, filled by position. args starts at the first word after the program name,
// and env may be left out, in which case the run gets no variables beyond the home folder.
struct Case {
  std::vector<std::string> args;
  int exit_code;
  Text out;
  Text err;
  Env env = {};
};

// Each row is a separate run_line call with its own home folder, so a setting saved there by one
// row can't reach the next and rows may be reordered freely.
void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("velmor " + line(c.args));
    Run r = run_line(c.args, c.env);
    // Prints stderr when the code differs, since the error text usually tells why.
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    expect_stream("stdout", r.out, c.out);
    expect_stream("stderr", r.err, c.err);
  }
}

// Compared as a whole stream, final newline included. It names the endpoint in both lines, so a
// row using it also pins which endpoint was chosen.
const char* kNotLoggedIn =
    "error: not logged in to https://api.velmor.ai\n"
    "next step: run `velmor login --endpoint https://api.velmor.ai`\n";

}  // namespace

// If "--endpoint=" took the next word, "whoami" would become the endpoint and no command would be
// left. For duration and bool flags the empty value is an error, so "--json=" doesn't count as a
// bare --json.
TEST(CommandLine, EmptyValueAfterEqualsNeverTakesTheNextWord) {
  run_table({
      {{"--endpoint=", "whoami"}, 3, "", kNotLoggedIn},
      {{"config", "show", "--endpoint=", "--json"}, 0, has("\"endpoint\": \"https://api.velmor.ai\""), ""},
      // An empty flag falls through to the next source of the endpoint.
      {{"--endpoint=", "config", "show", "--json"},
       0,
       has("\"endpoint\": \"http://env.example\""),
       "",
       {{"VELMOR_ENDPOINT", "http://env.example"}}},
      {{"--endpoint", "", "config", "show", "--json"}, 0, has("\"endpoint\": \"https://api.velmor.ai\""), ""},
      {{"--timeout=", "version"}, 1, "", "error: invalid argument \"\" for \"--timeout\" flag: time: invalid duration \"\"\n"},
      {{"version", "--json="}, 1, "",
       "error: invalid argument \"\" for \"--json\" flag: strconv.ParseBool: parsing \"\": invalid syntax\n"},
      {{"version", "--bogus="}, 1, "", "error: unknown flag: --bogus\n"},
  });
}

// Position among the command words doesn't matter: the first row sets --endpoint before "config"
// and again between "config" and "show", and the second value wins. The same holds for bools,
// where "--json --json=false" prints plain text.
TEST(CommandLine, RepeatedFlagTakesTheLastValue) {
  run_table({
      {{"--endpoint", "https://a.example", "config", "--endpoint", "https://b.example", "show", "--json"},
       0,
       has("\"endpoint\": \"https://b.example\""),
       ""},
      {{"version", "--timeout", "5s", "--timeout", "6s"}, 0, has("velmor 0.1.2 ("), ""},
      // Every value is still checked, not only the last.
      {{"version", "--timeout", "abc", "--timeout", "6s"}, 1, "",
       "error: invalid argument \"abc\" for \"--timeout\" flag: time: invalid duration \"abc\"\n"},
      {{"version", "--json", "--json=false"}, 0, has("velmor 0.1.2 ("), ""},
      {{"--json=false", "version", "--json"}, 0, has("\"schema_version\": \"velmor.cli.v1\""), ""},
      {{"--quiet", "--quiet", "version"}, 0, has("velmor 0.1.2 ("), ""},
  });
}

// "-x" serves as a team id here, while without "--" it would be read as a shorthand flag. A
// trailing "--" adds no argument, and a word after a leading "--" isn't run as a command even when
// it names one.
TEST(CommandLine, DoubleDashEndsTheFlags) {
  run_table({
      {{"config", "set-team", "--", "-x"}, 0, has("gen now bills team -x on https://api.velmor.ai\n"), ""},
      {{"config", "set-team", "--clear", "--"}, 0, has("gen now bills the personal account"), ""},
      {{"version", "--"}, 0, has("velmor 0.1.2 ("), ""},
      // Past "--" even a known flag is an argument, so --json does not apply.
      {{"version", "--", "--json"}, 1, "", "error: unknown command \"--json\" for \"velmor version\"\n"},
      {{"--", "version"}, 1, "", "error: unknown command \"version\" for \"velmor\"\n\nDid you mean this?\n\tversion\n"},
      {{"profile", "use", "--", "https://x.example"}, 0, has("default endpoint: https://x.example\n"), has("")},
  });
}

// The shared form is the value, then the flag, then the parser's reason. "5" fails for lack of a
// unit, where "5s" would pass. With --json already read, the error moves to stdout and stderr must
// stay empty.
TEST(CommandLine, BadFlagValuesShareOneForm) {
  run_table({
      {{"--json=maybe", "version"}, 1, "",
       "error: invalid argument \"maybe\" for \"--json\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax\n"},
      {{"config", "set-team", "--clear=yes"}, 1, "",
       "error: invalid argument \"yes\" for \"--clear\" flag: strconv.ParseBool: parsing \"yes\": invalid syntax\n"},
      {{"--timeout", "5", "version"}, 1, "",
       "error: invalid argument \"5\" for \"--timeout\" flag: time: missing unit in duration \"5\"\n"},
      {{"version", "--help=maybe"}, 1, "",
       "error: invalid argument \"maybe\" for \"-h, --help\" flag: strconv.ParseBool: parsing \"maybe\": invalid "
       "syntax\n"},
      // --json typed before the bad value chooses the form of the error.
      {{"--json", "version", "--quiet=maybe"}, 1,
       has("\"message\": \"invalid argument \\\"maybe\\\" for \\\"--quiet\\\" flag: strconv.ParseBool: parsing "
           "\\\"maybe\\\": invalid syntax\""),
       ""},
      {{"--json=1", "version"}, 0, has("\"schema_version\": \"velmor.cli.v1\""), ""},
      {{"--json=F", "version"}, 0, has("velmor 0.1.2 ("), ""},
      {{"version", "--bogus"}, 1, "", "error: unknown flag: --bogus\n"},
      {{"version", "-x"}, 1, "", "error: unknown shorthand flag: 'x' in -x\n"},
      {{"version", "--endpoint"}, 1, "", "error: flag needs an argument: --endpoint\n"},
      {{"--json", "version", "--timeout"}, 1, has("\"message\": \"flag needs an argument: --timeout\""), ""},
  });
}

// Scripts and the command list are expected on stderr, with stdout empty. A Text holds a single
// part, so checking two parts of one output takes two rows with the same args.
TEST(CommandLine, CompletionOffersEveryShellWithAndWithoutDescriptions) {
  run_table({
      {{"completion", "powershell"}, 0, "", has("Register-ArgumentCompleter -Native -CommandName 'velmor'")},
      {{"completion", "bash", "--no-descriptions"}, 0, "", has("complete -o default -F _velmor velmor\n")},
      {{"completion", "zsh", "--no-descriptions"}, 0, "", has("#compdef velmor\n")},
      {{"completion"}, 0, "", has("Available Commands:\n  bash ")},
      {{"completion"}, 0, "", has("\n  powershell ")},
  });
}

// Each expected part runs through the newline after "[flags]", so extra text at the end of a usage
// line fails. The group row ends in a blank line, which proves that no second usage line follows.
TEST(CommandLine, EveryRunnableUsageLineTakesFlags) {
  run_table({
      {{"help", "whoami"}, 0, "", has("Usage:\n  velmor whoami [flags]\n")},
      {{"version", "-h"}, 0, "", has("Usage:\n  velmor version [flags]\n")},
      {{"profile", "list", "--help"}, 0, "", has("Usage:\n  velmor profile list [flags]\n")},
      {{"help", "profile", "use"}, 0, "", has("Usage:\n  velmor profile use <ai|cn|url> [flags]\n")},
      {{"help", "config", "show"}, 0, "", has("Usage:\n  velmor config show [flags]\n")},
      {{"help", "config", "set-team"}, 0, "", has("Usage:\n  velmor config set-team [team_id] [flags]\n")},
      {{"help", "completion", "fish"}, 0, "", has("Usage:\n  velmor completion fish [flags]\n")},
      {{"help", "help"}, 0, "", has("Usage:\n  velmor help [command] [flags]\n")},
      // A group has no usage line of its own, only its subcommands'.
      {{"profile"}, 0, "", has("Usage:\n  velmor profile [command]\n\n")},
  });
}

namespace {

const char* const kShells[] = {"bash", "zsh", "fish", "powershell"};

// Returns stderr, where the script is printed. ASSERT can't be used in a function that returns a
// value, so after a failed run the caller still gets the text, which may be an error message.
std::string script(const std::string& shell, bool descriptions) {
  std::vector<std::string> args = {"completion", shell};
  if (!descriptions) args.push_back("--no-descriptions");
  Run r = run_line(args);
  EXPECT_EQ(r.exit_code, 0) << shell;
  EXPECT_EQ(r.out, "") << shell;
  return r.err;
}

bool bash_present() { return std::filesystem::exists("/bin/bash"); }

}  // namespace

TEST(CompletionScript, DescriptionsAppearOnlyWhenWanted) {
  for (const char* shell : kShells) {
    SCOPED_TRACE(shell);
    const std::string with = script(shell, true);
    const std::string without = script(shell, false);
    // Two empty scripts would compare equal in the else branch below, so emptiness has to stop the
    // test first.
    ASSERT_FALSE(with.empty());
    ASSERT_FALSE(without.empty());
    const std::string described = "Print the CLI version";
    // Wrapped in std::string because comparing the bare pointers would compare addresses, not
    // text.
    if (std::string(shell) == "fish" || std::string(shell) == "powershell") {
      EXPECT_NE(with.find(described), std::string::npos);
      EXPECT_EQ(without.find(described), std::string::npos);
      EXPECT_NE(without.find("version"), std::string::npos);
    } else {
      // These scripts list words only.
      EXPECT_EQ(with, without);
    }
  }
}

// Reads the script line by line and treats each line holding the marker ") words='" as a table
// row.
TEST(CompletionScript, BashTableListsEachWordOnce) {
  const std::string bash = script("bash", true);
  std::istringstream lines(bash);
  int rows = 0;
  for (std::string row; std::getline(lines, row);) {
    const auto start = row.find(") words='");
    if (start == std::string::npos) continue;
    ++rows;
    // The marker is 9 characters long. In "  x) words='a b'" start is 3, so the list begins at 12;
    // the last quote is at 15, giving a length of 15 - 3 - 9 = 3, which is "a b".
    std::istringstream words(row.substr(start + 9, row.rfind('\'') - start - 9));
    std::set<std::string> seen;
    // insert returns false in second when the word is already in the set.
    for (std::string w; words >> w;) EXPECT_TRUE(seen.insert(w).second) << w << " twice in: " << row;
    EXPECT_TRUE(seen.count("--help") && seen.count("--json") && seen.count("--endpoint")) << row;
  }
  // Without this, a change to the marker's spelling would match no line and the test would pass
  // having checked nothing.
  EXPECT_GT(rows, 10);
}

TEST(CompletionScript, BashAndZshScriptsParse) {
  // Looks for the same path that is run below, and returns from the test when it is absent.
  if (!bash_present()) GTEST_SKIP() << "no bash";
  TempDir dir;
  for (const char* shell : {"bash", "zsh"}) {
    for (bool descriptions : {true, false}) {
      SCOPED_TRACE(std::string(shell) + (descriptions ? "" : " --no-descriptions"));
      velmor::testing::write_file(dir.path() / "c.sh", script(shell, descriptions));
      velmor::testing::ProcessOptions opts;
      // With -n bash reads the script and reports syntax errors without running it. The zsh script
      // goes through bash too, so it must keep to syntax that bash can parse.
      opts.args = {"/bin/bash", "-n", (dir.path() / "c.sh").string()};
      auto r = velmor::testing::run_process(opts);
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
  }
}
