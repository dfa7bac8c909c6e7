/*
 * Turns one command line into a run command and an exit code. build_tree registers the global
 * flags and commands on the app's CommandTree; run then parses the words, walks to the chosen
 * command, checks flags and arguments, and either prints help or calls the command. Usage errors
 * are thrown as UsageError, and execute_with catches whatever escapes, rewrites it for its reader
 * and emits it once. Flags live in the App, so its output is made only after parsing has filled
 * them or, on failure, after the output switches were picked out by hand.
 */
#include "cli/root.hpp"

#include <algorithm>

#include "cli/advice.hpp"
#include "cli/app.hpp"
#include "cli/auth.hpp"
#include "cli/batch.hpp"
#include "cli/completion.hpp"
#include "cli/config.hpp"
#include "cli/gen.hpp"
#include "cli/help.hpp"
#include "cli/mcp.hpp"
#include "cli/models.hpp"
#include "cli/profile.hpp"
#include "cli/task.hpp"
#include "cli/version.hpp"
#include "errors/errors.hpp"
#include "transport/errors.hpp"
#include "util/build_info.hpp"
#include "util/strings.hpp"

namespace velmor::cli {

namespace {

const char* kRootShort = "Generate images, video and audio with Velmor from the shell";
const char* kRootLong =
    "velmor drives Velmor's image, video and audio generation from the shell.\n"
    "\n"
    "It is built for agents: stdout carries a single result document, progress and\n"
    "warnings go to stderr, and the exit code says what happened. Exit 4 means the\n"
    "account is out of credits (stop and ask the user); exit 5 means the generation\n"
    "itself failed (change parameters and try again); exit 9 means the submit outcome\n"
    "is unknown and must NOT be retried automatically.\n"
    "\n"
    "v0 does not touch canvases. Reference material is passed as an https:// URL,\n"
    "task:<task_id> (an artifact from an earlier run) or a local file path.";

void add_global_flags(CLI::App& root, GlobalFlags& flags) {
  add_bool_flag(root, "--json", flags.json, "emit a single JSON document on stdout");
  add_bool_flag(root, "--quiet", flags.quiet, "suppress progress lines on stderr");
  add_bool_flag(root, "--no-color", flags.no_color, "disable colored output");
  add_duration_flag(root, "--timeout", flags.timeout, "per-request timeout (default 60s)");
  add_string_flag(root, "--endpoint", flags.endpoint,
                  std::string("Velmor site: `ai`, `cn`, or any absolute URL (default $VELMOR_ENDPOINT or ") +
                      build::kSiteAI + ")");
}

}  // namespace

// The flags write straight into app.flags(), and the commands keep references to app, so app must
// stay alive and in place as long as its tree is used. The tree must be built before run parses
// anything.
void build_tree(App& app) {
  CommandTree& tree = app.commands();
  Command& root = tree.root();
  root.short_help = kRootShort;
  root.long_help = kRootLong;
  add_global_flags(tree.root_cli(), app.flags());
  CLI::App& r = tree.root_cli();
  add_gen(r, app);
  add_batch(r, app);
  add_login(r, app);
  add_logout(r, app);
  add_whoami(r, app);
  add_profile(r, app);
  add_config(r, app);
  add_models(r, app);
  add_task(r, app);
  add_mcp(r, app);
  add_version(r, app);
  add_completion(r, app);
  add_help(r, app);
}

namespace {

// Follows the parsed children down from the root until a command has none: for `task get ID` the
// path is root, task, get. When nothing was parsed the root itself is returned. Should several
// children of one command be parsed, the last in child order wins.
Command& chosen_command(CommandTree& tree) {
  Command* cur = &tree.root();
  for (;;) {
    Command* next = nullptr;
    for (Command* k : cur->children) {
      if (k->cli->parsed()) next = k;
    }
    if (!next) return *cur;
    cur = next;
  }
}

// A lone "-" is an argument (standard input, by custom), not a flag.
bool is_flag_word(const std::string& w) { return w.size() >= 2 && w[0] == '-'; }

// Reports the first flag left over by the parser. A long one is named without its value, so
// `--foo=1` gives "unknown flag: --foo"; a short one names its first letter, so `-x5` gives 'x' in
// -x5.
void check_unknown_flags(const std::vector<std::string>& words) {
  for (const auto& w : words) {
    if (!is_flag_word(w)) continue;
    if (w[1] == '-') throw UsageError("unknown flag: " + w.substr(0, w.find('=')));
    throw UsageError(util::format("unknown shorthand flag: '%c' in %s", w[1], w));
  }
}

// Must pass before a command runs, since the run closures read args.at(0) on the strength of their
// exact(1) rule.
void check_args(const Command& cmd, const std::vector<std::string>& args) {
  const int n = static_cast<int>(args.size());
  switch (cmd.args.kind) {
    case ArgsRule::kNone:
      // A command that takes no arguments reports the first extra word as an unknown command,
      // because for a group such a word is most likely a mistyped subcommand.
      if (n > 0) throw UsageError("unknown command " + util::quote(args[0]) + " for " + util::quote(cmd.path()));
      break;
    case ArgsRule::kExact:
      if (n != cmd.args.n) throw UsageError(util::format("accepts %d arg(s), received %d", cmd.args.n, n));
      break;
    case ArgsRule::kMax:
      if (n > cmd.args.n) throw UsageError(util::format("accepts at most %d arg(s), received %d", cmd.args.n, n));
      break;
    case ArgsRule::kAny:
      break;
  }
}

std::string unknown_command_message(const CommandTree& tree, const Command& cmd, const std::string& word) {
  std::string msg = "unknown command " + util::quote(word) + " for " + util::quote(cmd.path());
  auto near = suggestions_for(tree, cmd, word);
  if (!near.empty()) {
    msg += "\n\nDid you mean this?";
    for (const auto& s : near) msg += "\n\t" + s;
  }
  return msg;
}

// The parser's own complaint, worded as the other usage errors are.
std::string parse_error_message(const CLI::ParseError& e) {
  std::string message = e.what();
  // This leans on the parser's wording: only a mismatch whose text contains " required " is
  // reworded, and the flag's name is taken as the part before the first colon. Any other text
  // passes through unchanged.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) && message.find(" required ") != std::string::npos) {
    return "flag needs an argument: " + message.substr(0, message.find(':'));
  }
  return message;
}

// Flags are stored only once the whole line parsed; when it did not, the
// output switches typed before the failure still choose the form of the
// error.
void read_output_switches(const std::vector<std::string>& words, GlobalFlags& flags) {
  // Words are taken from left to right and the last one wins, so `--json --json=false` ends with
  // false. A value that parse_bool cannot read leaves the target as it was.
  for (const auto& w : words) {
    for (auto [name, target] : {std::pair{std::string_view("--json"), &flags.json},
                                std::pair{std::string_view("--quiet"), &flags.quiet}}) {
      if (w == name) *target = true;
      if (w.size() > name.size() && util::starts_with(w, name) && w[name.size()] == '=') {
        if (auto b = parse_bool(std::string_view(w).substr(name.size() + 1))) *target = *b;
      }
    }
  }
}

// Parses the command line and runs the chosen command.
void run(App& app, const std::vector<std::string>& args) {
  CommandTree& tree = app.commands();
  // Past "--" every word is an argument: the parser never sees those words,
  // so none of them is read as a flag or a command name.
  const auto dashes = std::find(args.begin(), args.end(), "--");
  // One copy of the words for the parser, which uses them up: a word may be
  // a prompt of many megabytes. Only a failed parse needs them again.
  std::vector<std::string> reversed = mark_empty_values({args.begin(), dashes});
  // CLI11's vector overload of parse takes words from the back, so the first word must come last.
  std::reverse(reversed.begin(), reversed.end());
  try {
    tree.root_cli().parse(reversed);
  } catch (const CLI::ParseError& e) {
    // The words are marked afresh from args because the parser has used up its copy. This has to
    // happen before the throw, as execute_with builds the error's output from these flags.
    read_output_switches(mark_empty_values({args.begin(), dashes}), app.flags());
    throw UsageError(parse_error_message(e));
  } catch (const UsageError&) {
    read_output_switches(mark_empty_values({args.begin(), dashes}), app.flags());
    throw;
  }
  Command& cmd = chosen_command(tree);
  const std::vector<std::string> leftover = tree.root_cli().remaining();
  std::vector<std::string> words = leftover;
  // Words after "--" join only now, behind the parser's leftovers. The flag check below looks at
  // leftover alone, so `task get -- -x` passes "-x" on as the task id.
  if (dashes != args.end()) words.insert(words.end(), dashes + 1, args.end());

  // Applies to a bare root only: a stray word there is a mistyped command and gets suggestions. It
  // is tested before the flags, so in `velmor lst --foo` the unknown command is what gets
  // reported. The true argument marks the error as human_only for execute_with.
  if (!cmd.parent && cmd.is_group() && !cmd.help_flag) {
    auto first = std::find_if_not(leftover.begin(), leftover.end(), is_flag_word);
    if (first != leftover.end()) throw UsageError(unknown_command_message(tree, cmd, *first), true);
    if (dashes != args.end() && dashes + 1 != args.end()) {
      throw UsageError(unknown_command_message(tree, cmd, *(dashes + 1)), true);
    }
  }
  check_unknown_flags(leftover);
  // A group has nothing to run, so naming it alone prints its help, just as the help flag does.
  // The argument count is not checked on this path.
  if (cmd.help_flag || cmd.is_group()) {
    app.make_output();
    app.out().prompt(render_help(tree, cmd));
    return;
  }
  check_args(cmd, words);
  // The output depends on the parsed flags, so it is made here and not earlier; commands use
  // app.out() freely from now on.
  app.make_output();
  cmd.run(words);
}

}  // namespace

int execute_with(const util::Context& ctx, const std::vector<std::string>& args, output::Writer& out,
                 output::Writer& err, Deps deps) {
  App app(ctx, out, err, std::move(deps));
  std::exception_ptr failure;
  try {
    build_tree(app);
    run(app, args);
    return 0;
  } catch (...) {
    // Failures of service calls take their user-facing form here, once.
    failure = transport::to_cli_error(std::current_exception(), app.network_hint());
  }
  // ... and the next step its reader's terms.
  failure = advised(failure, app.deps().agent_call ? Surface::kAgent : Surface::kTerminal);
  // The failure is rethrown just to learn its type; errors other than UsageError keep the default
  // and go through the app's normal output.
  bool human_only = false;
  try {
    std::rethrow_exception(failure);
  } catch (const UsageError& e) {
    human_only = e.human_only();
  } catch (...) {
  }
  if (human_only) {
    // This output is built on the spot instead of through app.make_output(), and quiet is the only
    // flag it takes from the command line, so --json does not shape this error.
    output::Output fallback(out, err, false, app.flags().quiet, &app.secrets());
    fallback.emit_error(failure);
  } else {
    // The failure may have come before run made an output, or after the flags changed, so it is
    // made here in either case.
    app.make_output();
    app.out().emit_error(failure);
  }
  return errors::exit_code_of(failure);
}

}  // namespace velmor::cli
