/*
 * Holds the generated manual pages and the command tree to each other, so that a command, flag or
 * example changed on one side fails here. Tree builds the command tree, pages_by_file renders it
 * with a fixed version and date, and the tests search the page text for fragments. Much of the
 * expected text goes through roff_text itself, so the escaping is pinned separately with literal
 * cases. The example test goes the other way: it splits each example line into words and walks the
 * tree with them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/clock.hpp"
#include "support/harness.hpp"
#include "cli/app.hpp"
#include "cli/help.hpp"
#include "cli/manpage.hpp"
#include "cli/root.hpp"
#include "output/writer.hpp"
#include "util/env.hpp"

using namespace velmor;
using namespace velmor::cli;

namespace {

using velmor::testing::has;

// The tree a run builds.
struct Tree {
  // The App is built from these writers and this clock, so they stand before it and are destroyed
  // after it.
  output::StringWriter out, err;
  velmor::testing::CountedClock clock;
  std::unique_ptr<App> app;
  Tree() {
    app = std::make_unique<App>(util::Context(), out, err, velmor::testing::counted_deps(clock));
    build_tree(*app);
  }
  CommandTree& tree() { return app->commands(); }
};

// Keyed by file name, so two pages of the same name collapse into one entry and the page count at
// the end of the first test comes out short.
std::map<std::string, std::string> pages_by_file(const CommandTree& tree) {
  std::map<std::string, std::string> pages;
  for (auto& p : man_pages(tree, {"9.8.7", "2026-01-02"})) pages[p.file] = p.text;
  return pages;
}

// The words of a command line, quotes removed.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::string cur;
  // Kept apart from cur so that a quoted empty word, as in '', still counts as a word.
  bool in_word = false;
  char quote = 0;
  for (char c : line) {
    // Inside quotes a space or the other kind of quote is plain text: --prompt='a b' gives the
    // single word --prompt=a b. Backslashes have no special meaning here.
    if (quote) {
      if (c == quote) quote = 0;
      else cur += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ') {
      if (in_word) words.push_back(cur);
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(cur);
  return words;
}

}  // namespace

// A page per command, named after its words, holding what --help shows:
// its synopsis, long help, every flag with its help text, the global flags.
TEST(ManPages, OnePagePerCommandWithItsFlagsAndTheGlobalOnes) {
  Tree t;
  const auto pages = pages_by_file(t.tree());
  size_t commands = 0;
  for (const auto& node : t.tree().nodes()) {
    const Command& c = *node;
    // This matches a help command directly under the root; one of that name deeper in the tree
    // would be counted and need a page.
    if (c.parent && !c.parent->parent && c.name() == "help") {
      EXPECT_EQ(pages.count("velmor-help.1"), 0u) << "the help command has no page";
      continue;
    }
    ++commands;
    std::string file = c.path();
    std::replace(file.begin(), file.end(), ' ', '-');
    SCOPED_TRACE(file);
    auto it = pages.find(file + ".1");
    ASSERT_NE(it, pages.end());
    const std::string& page = it->second;
    // Upper case is applied before roff_text, because an escape such as \(aq would be spoilt by
    // it. For velmor-task-get the title is VELMOR\-TASK\-GET.
    EXPECT_TRUE(has(page, ".TH \"" + roff_text([&] {
                      std::string u = file;
                      for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                      return u;
                    }()) + "\" 1 \"2026-01-02\" \"velmor 9.8.7\""));
    EXPECT_TRUE(has(page, ".SH NAME\n" + roff_text(file) + " \\- "));
    EXPECT_TRUE(has(page, ".SH SYNOPSIS\n\\fB" + roff_text(c.path()) + "\\fR"));
    for (const auto& f : flag_docs(*c.cli)) {
      EXPECT_TRUE(has(page, roff_text(f.help))) << f.left;
    }
    if (c.parent) {
      EXPECT_TRUE(has(page, ".SH GLOBAL OPTIONS\n"));
      EXPECT_TRUE(has(page, "\\fB\\-\\-json\\fR\nemit a single JSON document on stdout\n"));
      EXPECT_TRUE(has(page, ".BR velmor (1)"));
    }
    for (const char* section : {".SH DESCRIPTION\n", ".SH OPTIONS\n", ".SH EXIT STATUS\n.TP\n.B 0\n"}) {
      EXPECT_TRUE(has(page, section)) << section;
    }
  }
  // The loop proves that each counted command has a page; equal counts prove that there is no page
  // besides those.
  EXPECT_EQ(pages.size(), commands);

  const std::string& root = pages.at("velmor.1");
  for (const char* part : {".SH ENVIRONMENT\n", ".B VELMOR_HOME\n", ".B VELMOR_TOKEN\n", ".B VELMOR_NO_SYSTEM_PROXY\n",
                           ".SH FILES\n", "tasks.jsonl", ".B 9\n(dispatch_unknown)", ".B 4\n(points_insufficient)",
                           ".SH EXAMPLES\n", ".BR velmor\\-task (1)"}) {
    EXPECT_TRUE(has(root, part)) << part;
  }
  const std::string& get = pages.at("velmor-task-get.1");
  EXPECT_TRUE(has(get, "\\fBvelmor task get\\fR \\fI<task_id>\\fR [\\fIflags\\fR]"));
  EXPECT_TRUE(has(get, "\\fB\\-\\-wait\\fR \\fIduration[=10m0s]\\fR\n")) << "the default of a flag";
  EXPECT_TRUE(has(get, ".BR velmor\\-task (1)")) << "its parent";
  EXPECT_TRUE(has(pages.at("velmor-task.1"), ".BR velmor\\-task\\-get (1)")) << "its children";
}

// The root's help and its page say every kind of reference the program takes.
TEST(ManPages, RootHelpNamesEveryKindOfReference) {
  Tree t;
  // Line breaks become spaces, so the sentence is found wherever the text was wrapped.
  auto flat = [](std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
  };
  const std::string said =
      "Reference material is passed as an https:// URL, task:<task_id> (an artifact from an earlier run) or a "
      "local file path.";
  EXPECT_TRUE(has(flat(render_help(t.tree(), t.tree().root())), said));
  EXPECT_TRUE(has(flat(pages_by_file(t.tree()).at("velmor.1")), roff_text(said)));
}

// Help text becomes man input that cannot be read as a request or an
// escape: dashes, backslashes and quotes escaped, a line starting with "."
// guarded, indented lines kept as they are, characters beyond ASCII named.
TEST(ManPages, HelpTextIsEscaped) {
  struct Case {
    const char* text;
    const char* roff;
  };
  // A \x escape swallows all hex digits after it, so each one here is followed by a space, a
  // backslash or the end of the string.
  const Case cases[] = {
      {"--wait", "\\-\\-wait"},
      {"C:\\dir", "C:\\edir"},
      {"don't", "don\\(aqt"},
      {"run `velmor task get` now", "run \\fBvelmor task get\\fR now"},
      {"a lone ` stays", "a lone \\(ga stays"},
      {"image|video", "image|\\:video"},
      {"~/.velmor", "\\(ti/.velmor"},
      {"a \xE2\x80\x94 b", "a \\[u2014] b"},
      {"more\xE2\x80\xA6", "more..."},
      {"bad \xFF byte", "bad ? byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(roff_text(c.text), c.roff) << c.text;

  CommandTree tree;
  Command& cmd = tree.add(tree.root_cli(), "demo <x>", "Do it",
                          ".TH looks like a request\nfirst line\n\n  indented -x\n    deeper\nafter", ArgsRule::exact(1));
  cmd.run = [](const std::vector<std::string>&) {};
  std::string page;
  for (auto& p : man_pages(tree, {"1", "2026-01-02"})) {
    if (p.file == "velmor-demo.1") page = p.text;
  }
  // The blank line becomes .PP. The indented lines share two spaces, which are dropped in favour
  // of .RS 4, so "deeper" keeps two of its four. The unindented line after them closes the block
  // and starts a new paragraph.
  EXPECT_TRUE(has(page, ".PP\n\\&.TH looks like a request\nfirst line\n.PP\n.RS 4\n.nf\nindented \\-x\n  deeper\n.fi\n"
                        ".RE\n.PP\nafter\n"))
      << page;
}

// Every example runs a command that exists with flags that command takes,
// so the examples cannot drift from the tree.
TEST(ManPages, ExamplesUseCommandsAndFlagsThatExist) {
  Tree t;
  const CommandTree& tree = t.tree();
  ASSERT_FALSE(man_examples().empty());
  for (const ManExample& e : man_examples()) {
    SCOPED_TRACE(e.line);
    std::vector<std::string> lines;
    size_t at = 0;
    // The piece after the last newline is added below the loop, so an example ending in a newline
    // yields an empty line and fails.
    for (size_t nl; (nl = e.line.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(e.line.substr(at, nl - at));
    }
    lines.push_back(e.line.substr(at));
    for (const std::string& line : lines) {
      const std::vector<std::string> words = words_of(line);
      ASSERT_FALSE(words.empty());
      ASSERT_EQ(words.front(), "velmor") << "an example is a velmor command line";
      const Command* cmd = tree.nodes().front().get();
      std::vector<std::string> path;
      // The walk goes down one level whenever a word names a child of the current command. Other
      // words are passed over as arguments or flag values. A flag is looked up on the command
      // reached so far and on the root, so it has to follow the name of its command.
      for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w[0] == '-') {
          const std::string name = w.substr(0, w.find('='));
          bool known = false;
          for (const CLI::App* app : {cmd->cli, tree.nodes().front()->cli}) {
            for (const auto& f : flag_docs(*app)) {
              const std::string& left = f.left;
              const size_t at = left.find(name);
              // The name must end where the match ends: --wa is not accepted because --wait
              // exists.
              if (at != std::string::npos &&
                  (at + name.size() == left.size() || left[at + name.size()] == ' ' || left[at + name.size()] == ',')) {
                known = true;
              }
            }
          }
          EXPECT_TRUE(known) << name << " is not a flag of " << cmd->path();
          continue;
        }
        const Command* next = nullptr;
        for (const Command* k : cmd->children) {
          if (k->name() == w) next = k;
        }
        if (next) {
          cmd = next;
          path.push_back(w);
        }
      }
      std::string joined;
      for (const auto& p : path) joined += (joined.empty() ? "" : " ") + p;
      // The joined path leaves out the program name, as in "task get". An example with an empty
      // path skips this comparison.
      if (!e.path.empty()) {
        EXPECT_EQ(joined, e.path) << "an example of " << e.path << " runs " << joined;
      }
      EXPECT_FALSE(cmd->is_group()) << "runs a command, not a group";
    }
  }
}
