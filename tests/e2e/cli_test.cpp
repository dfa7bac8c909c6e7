/*
 * Exercises the command-line shell around the real commands: help, version output, argument errors
 * and completion scripts. Tests start with a fresh VelmorRunner, hand it an argument list and
 * compare the exit code, stdout and stderr that come back. Help text and completion scripts are
 * expected on stderr with stdout left empty, while version output and JSON error documents belong
 * on stdout. The last test goes one step further and runs the generated bash script in a real
 * shell.
 */
#include <gtest/gtest.h>

#include "support/velmor.hpp"
#include "util/json.hpp"

using velmor::testing::VelmorRunner;

TEST(CliShell, NoArgumentsPrintsRootHelpOnStderr) {
  VelmorRunner v;
  auto r = v.run({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("velmor drives Velmor's image, video and audio generation from the shell."), std::string::npos);
  EXPECT_NE(r.err.find("Available Commands:"), std::string::npos);
  EXPECT_NE(r.err.find("--timeout duration"), std::string::npos);
}

TEST(CliShell, VersionInBothForms) {
  VelmorRunner v;
  auto human = v.run({"version"});
  EXPECT_EQ(human.exit_code, 0);
  // Searching backwards from position 0 can match only at index 0, so this is a prefix test; the
  // rest of the line varies with the build.
  EXPECT_TRUE(human.out.rfind("velmor 0.1.2 (", 0) == 0) << human.out;
  EXPECT_NE(human.out.find(", linux/"), std::string::npos);
  EXPECT_EQ(human.err, "");

  auto json = v.run({"--json", "version"});
  EXPECT_EQ(json.exit_code, 0);
  auto doc = nlohmann::ordered_json::parse(json.out);
  // An ordered_json keeps keys in the order they were printed. A plain json would sort them while
  // parsing, and this alphabetical list would then match whatever order was printed.
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"built_at", "commit", "platform", "schema_version", "version"}));
  EXPECT_EQ(doc["schema_version"], "velmor.cli.v1");
  EXPECT_EQ(json.out.substr(0, 4), "{\n  ");
  // Nothing is created in the home folder by a command that needs no settings.
  EXPECT_FALSE(std::filesystem::exists(v.home() / ".velmor"));
}

TEST(CliShell, ExtraArgumentIsRefusedHonouringJson) {
  VelmorRunner v;
  auto human = v.run({"version", "extra"});
  EXPECT_EQ(human.exit_code, 1);
  EXPECT_EQ(human.out, "");
  EXPECT_EQ(human.err, "error: unknown command \"extra\" for \"velmor version\"\n");

  // The flag stands after the offending word here, so it has to take effect even though the
  // arguments are refused.
  auto json = v.run({"version", "extra", "--json"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(json.err, "");
  auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["status"], "failed");
  EXPECT_EQ(doc["error"]["cli_code"], "internal_error");
  EXPECT_EQ(doc["error"]["message"], "unknown command \"extra\" for \"velmor version\"");
  EXPECT_FALSE(doc["error"].contains("next_step"));
  EXPECT_FALSE(doc.contains("task_id"));
}

TEST(CliShell, UnknownCommandIsHumanEvenWithJsonAndSuggests) {
  VelmorRunner v;
  auto r = v.run({"--json", "verison"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: unknown command \"verison\" for \"velmor\"\n\nDid you mean this?\n\tversion\n");
}

TEST(CliShell, GroupWithoutSubcommandPrintsItsHelp) {
  VelmorRunner v;
  // An unknown word after a group gives the group's help and exit code 0, unlike an unknown word
  // at the top level, which is an error.
  for (const auto& args : std::vector<std::vector<std::string>>{{"completion"}, {"completion", "nope"}}) {
    auto r = v.run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Available Commands:\n  bash"), std::string::npos);
  }
  auto help = v.run({"help", "version"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.err.find("Usage:\n  velmor version"), std::string::npos);
  auto flag = v.run({"version", "-h"});
  EXPECT_EQ(flag.err, help.err);
}

TEST(CliShell, CompletionScriptsComeFromTheCommandTree) {
  VelmorRunner v;
  auto bash = v.run({"completion", "bash"});
  EXPECT_EQ(bash.exit_code, 0);
  EXPECT_EQ(bash.out, "");
  EXPECT_NE(bash.err.find("complete -o default -F _velmor velmor"), std::string::npos);
  EXPECT_NE(bash.err.find("'completion') words='bash fish powershell zsh"), std::string::npos);
  auto fish = v.run({"completion", "fish"});
  EXPECT_NE(fish.err.find("-a version -d 'Print the CLI version'"), std::string::npos);
  auto zsh = v.run({"completion", "zsh"});
  EXPECT_EQ(zsh.err.rfind("#compdef velmor", 0), 0u);
}

TEST(CliShell, BashCompletionFollowsTheCommandWords) {
  VelmorRunner v;
  // The script is read from stderr and saved in the folder that later becomes the shell's working
  // directory, because the shell sources it by its relative name.
  velmor::testing::write_file(v.workdir() / "c.bash", v.run({"completion", "bash"}).err);
  struct Case {
    std::string words;  // as typed; the last one is being completed
    std::string offered;
  };
  const std::vector<Case> cases = {
      {"velmor completion f", "fish"},
      {"velmor --json completion p", "powershell"},
      {"velmor config set-team --c", "--clear"},
      {"velmor version --no-c", "--no-color"},
      // Past "--" only file names are offered, which bash does by itself.
      {"velmor -- comp", ""},
  };
  for (const auto& c : cases) {
    velmor::testing::ProcessOptions opts;
    // The shell splits the typed words itself. "velmor completion f" makes three words, so
    // COMP_CWORD is 2 and "f" is the word to complete.
    opts.args = {"/bin/bash", "-c",
                 "source c.bash; COMP_WORDS=(" + c.words +
                     "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _velmor; echo \"${COMPREPLY[@]}\""};
    opts.env = {{"PATH", "/usr/bin:/bin"}};
    opts.cwd = v.workdir().string();
    auto r = velmor::testing::run_process(opts);
    // Echo prints a bare newline when COMPREPLY is empty, which is what the case that offers
    // nothing expects.
    EXPECT_EQ(r.out, c.offered + "\n") << c.words << "\n" << r.err;
  }
}
