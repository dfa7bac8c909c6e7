#include "cli/completion.hpp"

#include "cli/app.hpp"
#include "cli/help.hpp"
#include "output/error.hpp"
#include "util/strings.hpp"

namespace velmor::cli {

namespace {

std::vector<std::string> long_flags(const CLI::App& app) {
  std::vector<std::string> out;
  for (const CLI::Option* opt : app.get_options()) {
    for (const auto& l : opt->get_lnames()) out.push_back("--" + l);
  }
  return out;
}

// Every node with its path below the root ("" for the root, "task get", ...).
std::vector<std::pair<std::string, const Command*>> walk(const CommandTree& tree) {
  std::vector<std::pair<std::string, const Command*>> out;
  std::function<void(const Command*, const std::string&)> visit = [&](const Command* c, const std::string& path) {
    out.emplace_back(path, c);
    for (const Command* k : tree.sorted_children(*c)) visit(k, path.empty() ? k->name() : path + " " + k->name());
  };
  visit(tree.nodes().front().get(), "");
  return out;
}

std::string single_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string bash_script(const CommandTree& tree) {
  const auto globals = long_flags(*tree.nodes().front()->cli);
  std::string table;
  for (const auto& [path, c] : walk(tree)) {
    std::vector<std::string> words;
    for (const Command* k : tree.sorted_children(*c)) words.push_back(k->name());
    auto flags = long_flags(*c->cli);
    if (c->parent) flags.insert(flags.end(), globals.begin(), globals.end());
    words.insert(words.end(), flags.begin(), flags.end());
    table += "    " + single_quote(path) + ") words=" + single_quote(util::join(words, " ")) + " ;;\n";
  }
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
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    w=\"${COMP_WORDS[i]}\"\n"
         "    [[ \"$w\" == -* ]] && continue\n"
         "    local next=\"${path:+$path }$w\"\n"
         "    [[ \" $(_velmor_words \"$path\") \" == *\" $w \"* ]] && path=\"$next\"\n"
         "  done\n"
         "  COMPREPLY=($(compgen -W \"$(_velmor_words \"$path\")\" -- \"$cur\"))\n"
         "}\n"
         "complete -o default -F _velmor velmor\n";
}

std::string fish_script(const CommandTree& tree) {
  std::string out = "# fish completion for velmor\n";
  for (const auto& [path, c] : walk(tree)) {
    std::string cond;
    if (path.empty()) {
      cond = "__fish_use_subcommand";
    } else {
      cond = "__fish_seen_subcommand_from " + c->name();
    }
    for (const Command* k : tree.sorted_children(*c)) {
      out += "complete -c velmor -f -n " + single_quote(cond) + " -a " + k->name() + " -d " +
             single_quote(k->short_help) + "\n";
    }
    for (const CLI::Option* opt : c->cli->get_options()) {
      for (const auto& l : opt->get_lnames()) {
        out += "complete -c velmor" + (path.empty() ? std::string() : " -n " + single_quote(cond)) + " -l " + l +
               " -d " + single_quote(opt->get_description()) + "\n";
      }
    }
  }
  return out;
}

void print_completion(App& app, const std::string& shell) {
  app.out().prompt(completion_script(app.commands(), shell));
}

}  // namespace

std::string completion_script(const CommandTree& tree, const std::string& shell) {
  if (shell == "bash") return bash_script(tree);
  if (shell == "zsh") {
    return "#compdef velmor\n# zsh completion for velmor, through zsh's bash completion layer\n"
           "autoload -U +X bashcompinit && bashcompinit\n" +
           bash_script(tree);
  }
  return fish_script(tree);
}

void add_completion(CLI::App& parent, App& app) {
  Command& group = app.commands().add(
      parent, "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for velmor for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.\n\n"
      "The script is written to standard error, like all of the command line's own output:\n"
      "  source <(velmor completion bash 2>&1)",
      ArgsRule::none());
  for (const char* shell : {"bash", "zsh", "fish"}) {
    std::string name = shell;
    Command& cmd = app.commands().add(*group.cli, name, "Generate the autocompletion script for " + name,
                                      "Generate the autocompletion script for the " + name + " shell.",
                                      ArgsRule::none());
    cmd.run = [&app, name](const std::vector<std::string>&) { print_completion(app, name); };
  }
}

void add_help(CLI::App& parent, App& app) {
  Command& cmd = app.commands().add(parent, "help [command]", "Help about any command",
                                    "Help provides help for any command in the application.\n"
                                    "Simply type velmor help [path to command] for full details.",
                                    ArgsRule::any());
  cmd.run = [&app](const std::vector<std::string>& args) {
    CommandTree& tree = app.commands();
    Command* target = &tree.root();
    for (const auto& word : args) {
      Command* next = nullptr;
      for (Command* k : target->children) {
        if (k->name() == word) next = k;
      }
      if (!next) {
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
