/*
 * Builds shell completion scripts from the command tree and registers the `completion` and `help`
 * commands. Bash, zsh and PowerShell scripts carry a table from command path to candidate words,
 * which a small function inside the script searches at completion time; fish instead gets one
 * `complete` rule per subcommand or flag. `walk` supplies the paths and `candidates` the words, so
 * the table-based shells offer the same set. A script is a snapshot: it is built from the tree
 * when the command runs, and later changes to the commands need a newly generated script.
 */
#include "cli/completion.hpp"

#include <algorithm>
#include <functional>

#include "cli/app.hpp"
#include "cli/help.hpp"
#include "errors/errors.hpp"
#include "util/strings.hpp"

namespace velmor::cli {

namespace {

// CLI11 keeps long names without their dashes, so the comparison is with "help", and `candidates`
// has to put the "--" back.
bool is_help_flag(const CLI::Option* opt) {
  const auto& names = opt->get_lnames();
  return std::find(names.begin(), names.end(), "help") != names.end();
}

// Every node with its path below the root ("" for the root, "task get", ...).
std::vector<std::pair<std::string, const Command*>> walk(const CommandTree& tree) {
  std::vector<std::pair<std::string, const Command*>> out;
  // Held in a std::function so that the lambda can call itself by name. The visit is pre-order: a
  // command is recorded before its children, and siblings follow the order of `sorted_children`,
  // which keeps the output the same for the same tree.
  std::function<void(const Command*, const std::string&)> visit = [&](const Command* c, const std::string& path) {
    out.emplace_back(path, c);
    for (const Command* k : tree.sorted_children(*c)) visit(k, path.empty() ? k->name() : path + " " + k->name());
  };
  // The first node is taken as the root, so it must be the first one in the tree. Its path stays
  // empty, and its children's paths therefore start without a leading space: "config", then
  // "config show".
  visit(tree.nodes().front().get(), "");
  return out;
}

struct Candidate {
  std::string word;
  std::string help;
};

// What may follow the words of command `c`: its subcommands, its own flags,
// then the global flags, each once.
std::vector<Candidate> candidates(const CommandTree& tree, const Command& c) {
  std::vector<Candidate> out;
  for (const Command* k : tree.sorted_children(c)) out.push_back({k->name(), k->short_help});
  auto add_flags = [&out](const CLI::App& app) {
    for (const CLI::Option* opt : app.get_options()) {
      for (const auto& l : opt->get_lnames()) {
        std::string word = "--" + l;
        auto same = [&word](const Candidate& k) { return k.word == word; };
        // The first entry for a word wins. A command's own --help is added before the root's, so
        // its description is kept and the root's copy is dropped.
        if (std::none_of(out.begin(), out.end(), same)) out.push_back({word, opt->get_description()});
      }
    }
  };
  add_flags(*c.cli);
  // For the root command this is the same CLI::App as in the line above, and the duplicate check
  // makes the second pass add nothing.
  add_flags(*tree.nodes().front()->cli);
  return out;
}

// POSIX shells and fish: the text in single quotes.
std::string single_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A quote cannot be escaped inside single quotes in a POSIX shell, so the string is closed, an
    // escaped quote is added and the string is reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// PowerShell ends a single-quoted string at any of the typographic single
// quotes as well; each is escaped by doubling it.
std::string powershell_quote(const std::string& s) {
  std::string out = "'";
  for (size_t i = 0; i < s.size(); ++i) {
    // The typographic quotes U+2018 to U+201B are the UTF-8 bytes E2 80 98 to E2 80 9B. The cast
    // to unsigned char matters because a plain char may be signed, and then 0x98 would compare as
    // a negative number.
    if (s[i] == '\'') {
      out += "''";
    } else if (s.compare(i, 2, "\xE2\x80") == 0 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
      out += s.substr(i, 3) + s.substr(i, 3);
      // The loop adds one more, so all three bytes of the quote are passed. U+2019, for example,
      // comes out as E2 80 99 E2 80 99.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out + "'";
}

// A word table per command path; the function walks the words typed so far
// (skipping flags, stopping at "--") to find the path, then offers its words.
// Bash shows no descriptions, so the table holds words only.
std::string bash_script(const CommandTree& tree) {
  std::string table;
  for (const auto& [path, c] : walk(tree)) {
    std::vector<std::string> words;
    for (const auto& k : candidates(tree, *c)) words.push_back(k.word);
    // Each entry is one branch of a shell `case`, such as 'config show') words='...' ;; and the
    // root's branch has the pattern ''. The quotes make the path a literal pattern. Words are
    // separated by spaces, so a candidate cannot contain one.
    table += "    " + single_quote(path) + ") words=" + single_quote(util::join(words, " ")) + " ;;\n";
  }
  // For `velmor config sh`, the loop stops before the word under the cursor, so only "config" is
  // looked up. It is among the root's words, the path becomes "config", and compgen filters that
  // command's words by "sh". The spaces around both sides of the match make it a whole-word test.
  // A word not offered at the current path leaves the path as it is. With no match, or after "--",
  // `-o default` falls back to the shell's usual filename completion.
  return "# bash completion for velmor\n"
         "_velmor_words() {\n"
         "  local words=''\n"
         "  case \"$1\" in\n" +
         table +
         "  esac\n"
         "  printf '%s' \"$words\"\n"
         "}\n"
         "_velmor() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" path='' i w\n"
         "  COMPREPLY=()\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    w=\"${COMP_WORDS[i]}\"\n"
         "    [[ \"$w\" == -- ]] && return 0\n"
         "    [[ \"$w\" == -* ]] && continue\n"
         "    local next=\"${path:+$path }$w\"\n"
         "    [[ \" $(_velmor_words \"$path\") \" == *\" $w \"* ]] && path=\"$next\"\n"
         "  done\n"
         "  COMPREPLY=($(compgen -W \"$(_velmor_words \"$path\")\" -- \"$cur\"))\n"
         "}\n"
         "complete -o default -F _velmor velmor\n";
}

std::string zsh_script(const CommandTree& tree) {
  // The #compdef tag has to be the first line for compinit to pick the file up from fpath.
  // bashcompinit must run before the bash script, because it defines the `complete` and `compgen`
  // that the script calls.
  return "#compdef velmor\n"
         "# zsh completion for velmor, through zsh's bash completion layer\n"
         "autoload -U +X bashcompinit && bashcompinit\n" +
         bash_script(tree);
}

std::string fish_script(const CommandTree& tree, bool descriptions) {
  auto described = [descriptions](const std::string& help) {
    return descriptions ? " -d " + single_quote(help) : std::string();
  };
  std::string out = "# fish completion for velmor\n";
  for (const auto& [path, c] : walk(tree)) {
    // Conditions are evaluated by fish at completion time: the first holds while no subcommand has
    // been typed, the second once this command's name appears on the line. Only the last word of
    // the path is tested, not the whole path.
    const std::string cond =
        path.empty() ? "__fish_use_subcommand" : "__fish_seen_subcommand_from " + c->name();
    for (const Command* k : tree.sorted_children(*c)) {
      // `-f` keeps file names out of the list where a subcommand is expected. The flag rules below
      // leave it out.
      out += "complete -c velmor -f -n " + single_quote(cond) + " -a " + k->name() + described(k->short_help) + "\n";
    }
    for (const CLI::Option* opt : c->cli->get_options()) {
      // The root's flags other than its help apply everywhere; every command
      // has a help flag of its own.
      const bool everywhere = path.empty() && !is_help_flag(opt);
      for (const auto& l : opt->get_lnames()) {
        out += "complete -c velmor" + (everywhere ? std::string() : " -n " + single_quote(cond)) + " -l " + l +
               described(opt->get_description()) + "\n";
      }
    }
  }
  return out;
}

// Registers a completer that finds the command path among the typed words
// as the bash script does and offers the path's candidates; a candidate
// without a description shows its own word as the tooltip, which PowerShell
// requires to be non-empty.
std::string powershell_script(const CommandTree& tree, bool descriptions) {
  std::string table;
  // Each path becomes a key of a PowerShell hashtable literal, which rejects duplicate keys, so
  // the paths from `walk` must be distinct.
  for (const auto& [path, c] : walk(tree)) {
    table += "        " + powershell_quote(path) + " = @(\n";
    for (const auto& k : candidates(tree, *c)) {
      table += "            @{ Word = " + powershell_quote(k.word);
      // Without a Help entry, `$candidate.Help` is null in the script and the tooltip falls back
      // to the word. Turning descriptions off therefore needs no other change to the script.
      if (descriptions && !k.help.empty()) table += "; Help = " + powershell_quote(k.help);
      table += " }\n";
    }
    table += "        )\n";
  }
  // Element 0 is the command itself, so the search starts at 1. An element that ends at or after
  // the cursor is still being typed and is left out of the path: in `velmor config sh` with the
  // cursor at 16, "config" ends at 13 and counts, while "sh" ends at 16 and stops the loop.
  return "# powershell completion for velmor\n"
         "Register-ArgumentCompleter -Native -CommandName 'velmor' -ScriptBlock {\n"
         "    param($wordToComplete, $commandAst, $cursorPosition)\n"
         "    $candidates = @{\n" +
         table +
         "    }\n"
         "    $elements = @($commandAst.CommandElements)\n"
         "    $path = ''\n"
         "    for ($i = 1; $i -lt $elements.Count; $i++) {\n"
         "        if ($elements[$i].Extent.EndOffset -ge $cursorPosition) { break }\n"
         "        $word = $elements[$i].ToString()\n"
         "        if ($word -eq '--') { return }\n"
         "        if ($word.StartsWith('-')) { continue }\n"
         "        $next = if ($path) { \"$path $word\" } else { $word }\n"
         "        if ($candidates.ContainsKey($next)) { $path = $next }\n"
         "    }\n"
         "    foreach ($candidate in $candidates[$path]) {\n"
         "        if (-not $candidate.Word.StartsWith([string]$wordToComplete, [StringComparison]::Ordinal)) { continue }\n"
         "        $kind = if ($candidate.Word.StartsWith('-')) { 'ParameterName' } else { 'ParameterValue' }\n"
         "        $tip = if ($candidate.Help) { $candidate.Help } else { $candidate.Word }\n"
         "        [System.Management.Automation.CompletionResult]::new($candidate.Word, $candidate.Word, $kind, $tip)\n"
         "    }\n"
         "}\n";
}

struct Shell {
  const char* name;
  const char* load;  // how to load the script, for the help text
};

// Each name becomes a subcommand and is later passed to `completion_script`, so a new entry here
// also needs a branch there; otherwise the command is listed but throws when run.
const Shell kShells[] = {
    {"bash",
     "To load completions in the current shell:\n\n"
     "  source <(velmor completion bash 2>&1)\n\n"
     "To load them in every new shell, add that line to ~/.bashrc. Bash lists\n"
     "candidates without descriptions, so --no-descriptions changes nothing here."},
    {"fish",
     "To load completions in the current shell:\n\n"
     "  velmor completion fish 2>&1 | source\n\n"
     "To load them in every new shell:\n\n"
     "  velmor completion fish 2> ~/.config/fish/completions/velmor.fish"},
    {"powershell",
     "To load completions in the current shell:\n\n"
     "  velmor completion powershell 2> velmor-completion.ps1\n"
     "  . ./velmor-completion.ps1\n\n"
     "To load them in every new shell, dot-source that file from your profile."},
    {"zsh",
     "To load completions in the current shell (after compinit has run):\n\n"
     "  source <(velmor completion zsh 2>&1)\n\n"
     "To load them in every new shell, add that line to ~/.zshrc after compinit.\n"
     "The script goes through zsh's bash completion layer, which lists candidates\n"
     "without descriptions, so --no-descriptions changes nothing here."},
};

}  // namespace

std::string completion_script(const CommandTree& tree, const std::string& shell, bool descriptions) {
  // Bash and zsh ignore `descriptions`, since their scripts hold words only.
  if (shell == "bash") return bash_script(tree);
  if (shell == "zsh") return zsh_script(tree);
  if (shell == "fish") return fish_script(tree, descriptions);
  if (shell == "powershell") return powershell_script(tree, descriptions);
  throw util::Error("no completion script for the shell " + util::quote(shell));
}

void add_completion(CLI::App& parent, App& app) {
  Command& group = app.commands().add(
      parent, "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for velmor for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.\n\n"
      "The script is written to standard error, like all of the command line's own output:\n"
      "  source <(velmor completion bash 2>&1)",
      ArgsRule::none());
  for (const Shell& shell : kShells) {
    // The flag is bound to a field of this object and the command runs long after this function
    // returns, so the run lambda shares ownership. Each shell gets its own object, and `app` is
    // captured by reference and must outlive the commands.
    auto opts = std::make_shared<CompletionOptions>();
    opts->shell = shell.name;
    Command& cmd = app.commands().add(*group.cli, shell.name, "Generate the autocompletion script for " + opts->shell,
                                      "Generate the autocompletion script for the " + opts->shell +
                                          " shell, on standard error.\n\n" + shell.load,
                                      ArgsRule::none());
    add_bool_flag(*cmd.cli, "--no-descriptions", opts->no_descriptions, "disable completion descriptions");
    cmd.run = [&app, opts](const std::vector<std::string>&) { run_completion(app, *opts); };
  }
}

// The flag is negative and the parameter positive, hence the negation. The tree is read here, at
// run time, so commands registered after `completion` are included too.
void run_completion(App& app, const CompletionOptions& opts) {
  app.out().prompt(completion_script(app.commands(), opts.shell, !opts.no_descriptions));
}

void add_help(CLI::App& parent, App& app) {
  Command& cmd = app.commands().add(parent, "help [command]", "Help about any command",
                                    "Help provides help for any command in the application.\n"
                                    "Simply type velmor help [path to command] for full details.",
                                    ArgsRule::any());
  cmd.run = [&app](const std::vector<std::string>& args) {
    CommandTree& tree = app.commands();
    // Each word moves one level down: `help config show` goes from the root to config and then to
    // show. With no words the target stays the root, which gives the general help.
    Command* target = &tree.root();
    for (const auto& word : args) {
      Command* next = nullptr;
      for (Command* k : target->children) {
        if (k->name() == word) next = k;
      }
      if (!next) {
        // An unknown word at any level names the whole topic as typed and shows the root's help.
        // The command then returns normally instead of throwing.
        app.out().prompt("Unknown help topic " + util::quote(util::join(args, " ")) + "\n" +
                         render_help(tree, tree.root()));
        return;
      }
      target = next;
    }
    app.out().prompt(render_help(tree, *target));
  };
}

}  // namespace velmor::cli
