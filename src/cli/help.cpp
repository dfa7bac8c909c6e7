/*
 * Renders help text from the command tree and suggests names for mistyped subcommands. `flag_docs`
 * turns the options of one CLI11 app into sorted name and text pairs, and `render_help` lays these
 * out in aligned columns together with the usage lines and subcommands. Nothing is printed here;
 * callers receive strings.
 */
#include "cli/help.hpp"

#include <algorithm>

#include "util/strings.hpp"

namespace velmor::cli {

namespace {

using FlagLine = FlagDoc;

}  // namespace

std::vector<FlagDoc> flag_docs(const CLI::App& app) {
  std::vector<FlagLine> lines;
  for (const CLI::Option* opt : app.get_options()) {
    // Options without a long name, such as positionals, are left out. The sort below depends on
    // this, because it looks for "--" in every entry.
    if (opt->get_lnames().empty()) continue;
    std::string left;
    auto snames = opt->get_snames();
    left = snames.empty() ? "    " : "-" + snames.front() + ", ";
    left += "--" + opt->get_lnames().front();
    if (!opt->get_type_name().empty() && opt->get_type_name() != "BOOLEAN") {
      // A minimum of zero means the flag may stand without a value, so the default is shown as in
      // "--wait duration[=10m0s]". BOOLEAN flags show no type word at all.
      if (opt->get_expected_min() > 0) {
        left += " " + opt->get_type_name();
      } else {
        left += " " + opt->get_type_name() + "[=" + opt->get_default_str() + "]";
      }
    }
    lines.push_back({left, opt->get_description()});
  }
  std::sort(lines.begin(), lines.end(), [](const FlagLine& a, const FlagLine& b) {
    // Comparing from "--" onwards keeps one-letter names out of the order: "-p, --prompt string"
    // sorts as "--prompt string".
    auto key = [](const std::string& l) { return l.substr(l.find("--")); };
    return key(a.left) < key(b.left);
  });
  return lines;
}

namespace {

void append_flags(std::string& out, const std::string& title, const std::vector<FlagLine>& lines) {
  if (lines.empty()) return;
  size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.left.size());
  out += "\n" + title + ":\n";
  for (const auto& l : lines) {
    // The longest entry gets three blanks and shorter ones are padded to match. Beside "    --wait
    // duration[=10m0s]" with 27 characters, "-p, --prompt string" with 19 gets 11 blanks.
    out += "  " + l.left + std::string(width - l.left.size() + 3, ' ') + l.help + "\n";
  }
}

// Edit distance, for suggestions.
size_t distance(const std::string& a, const std::string& b) {
  // Two rows replace the full table: `prev` holds the costs for one letter of `a` fewer than
  // `cur`. After the last swap the result is in `prev`, which also covers an empty `a`, where the
  // cost is the length of `b`.
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace

std::vector<std::string> suggestions_for(const CommandTree& tree, const Command& cmd, const std::string& typed) {
  std::vector<std::string> out;
  std::string lower = util::to_lower(typed);
  for (const Command* c : tree.sorted_children(cmd)) {
    std::string name = c->name();
    // Two edits cover a swapped pair, as in "gne" for "gen". The prefix test catches short
    // beginnings: "comp" is six edits from "completion" but still suggests it.
    if (distance(lower, util::to_lower(name)) <= 2 || util::starts_with(util::to_lower(name), lower)) {
      out.push_back(name);
    }
  }
  return out;
}

std::string render_help(const CommandTree& tree, const Command& cmd) {
  std::string out;
  std::string desc = !cmd.long_help.empty() ? cmd.long_help : cmd.short_help;
  if (!desc.empty()) out += util::trim(desc) + "\n\n";

  // `use` includes the argument placeholders and `path()` serves for the parent part, which gives
  // a line ending in "config set-team [team_id] [flags]". The root has no parent and so no prefix.
  const std::string parent_path = cmd.parent ? cmd.parent->path() + " " : "";
  auto kids = tree.sorted_children(cmd);
  out += "Usage:\n";
  // The global flags apply to every command, so each runnable one takes flags.
  if (!cmd.is_group() || kids.empty()) out += "  " + parent_path + cmd.use + " [flags]\n";
  if (!kids.empty()) out += "  " + cmd.path() + " [command]\n";

  if (!kids.empty()) {
    size_t width = 0;
    for (const Command* k : kids) width = std::max(width, k->name().size());
    out += "\nAvailable Commands:\n";
    for (const Command* k : kids) {
      out += "  " + k->name() + std::string(width - k->name().size() + 2, ' ') + k->short_help + "\n";
    }
  }

  append_flags(out, "Flags", flag_docs(*cmd.cli));
  // The root's own flags are already listed under "Flags", so only commands below it get the
  // global section. Help is filtered out there because it belongs to each command's own flags.
  if (cmd.parent) {
    const Command* root = &cmd;
    while (root->parent) root = root->parent;
    std::vector<FlagLine> globals;
    for (auto& l : flag_docs(*root->cli)) {
      if (l.left.find("--help") == std::string::npos) globals.push_back(l);
    }
    append_flags(out, "Global Flags", globals);
  }
  if (!kids.empty()) {
    out += "\nUse \"" + cmd.path() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

}  // namespace velmor::cli
