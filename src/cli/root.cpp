#include "cli/root.hpp"

#include <algorithm>

#include "cli/app.hpp"
#include "cli/auth.hpp"
#include "cli/completion.hpp"
#include "cli/config.hpp"
#include "cli/help.hpp"
#include "cli/models.hpp"
#include "cli/profile.hpp"
#include "cli/version.hpp"
#include "output/error.hpp"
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
    "v0 does not touch canvases. Reference material is passed as an https:// URL or\n"
    "as task:<task_id> to reuse an artifact from an earlier run.";

// A usage error found while reading the command line; reported in the
// human form even with --json when the flags were not read yet.
class UsageError : public util::ErrorBase<UsageError> {
 public:
  UsageError(std::string message, bool human_only) : ErrorBase(std::move(message)), human_only_(human_only) {}
  bool human_only() const { return human_only_; }

 private:
  bool human_only_;
};

void add_global_flags(CLI::App& root, GlobalFlags& flags) {
  add_bool_flag(root, "--json", flags.json, "emit a single JSON document on stdout");
  add_bool_flag(root, "--quiet", flags.quiet, "suppress progress lines on stderr");
  add_bool_flag(root, "--no-color", flags.no_color, "disable colored output");
  root.add_option("--timeout", flags.timeout_text, "per-request timeout (default 60s)")->type_name("duration");
  add_string_flag(root, "--endpoint", flags.endpoint,
                  std::string("Velmor site: `ai`, `cn`, or any absolute URL (default $VELMOR_ENDPOINT or ") +
                      build::kSiteAI + ")");
}

void build_tree(App& app) {
  CommandTree& tree = app.commands();
  Command& root = tree.root();
  root.short_help = kRootShort;
  root.long_help = kRootLong;
  add_global_flags(tree.root_cli(), app.flags());
  CLI::App& r = tree.root_cli();
  add_whoami(r, app);
  add_profile(r, app);
  add_config(r, app);
  add_models(r, app);
  add_version(r, app);
  add_completion(r, app);
  add_help(r, app);
}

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

void check_unknown_flags(const std::vector<std::string>& words) {
  for (const auto& w : words) {
    if (w.size() < 2 || w[0] != '-') continue;
    if (w[1] == '-') throw UsageError("unknown flag: " + w.substr(0, w.find('=')), false);
    throw UsageError(util::format("unknown shorthand flag: '%c' in %s", w[1], w), false);
  }
}

void check_args(const Command& cmd, const std::vector<std::string>& args) {
  const int n = static_cast<int>(args.size());
  switch (cmd.args.kind) {
    case ArgsRule::kNone:
      if (n > 0) throw UsageError("unknown command " + util::quote(args[0]) + " for " + util::quote(cmd.path()), false);
      break;
    case ArgsRule::kExact:
      if (n != cmd.args.n) throw UsageError(util::format("accepts %d arg(s), received %d", cmd.args.n, n), false);
      break;
    case ArgsRule::kMax:
      if (n > cmd.args.n) throw UsageError(util::format("accepts at most %d arg(s), received %d", cmd.args.n, n), false);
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

// Parses the command line and runs the chosen command.
void run(App& app, const std::vector<std::string>& args) {
  CommandTree& tree = app.commands();
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    tree.root_cli().parse(reversed);
  } catch (const CLI::ParseError& e) {
    // The facility sets flags only once parsing is over; the output flags
    // typed before the failure still choose the form of the error.
    for (const auto& a : args) {
      if (a == "--") break;
      if (a == "--json" || a == "--json=true") app.flags().json = true;
      if (a == "--json=false") app.flags().json = false;
      if (a == "--quiet" || a == "--quiet=true") app.flags().quiet = true;
    }
    std::string message = e.what();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) && message.find(" required ") != std::string::npos) {
      message = "flag needs an argument: " + message.substr(0, message.find(':'));
    }
    throw UsageError(message, false);
  }
  Command& cmd = chosen_command(tree);
  std::vector<std::string> words = tree.root_cli().remaining();

  if (cmd.is_group()) {
    if (!cmd.parent && !words.empty() && words[0][0] != '-' && !cmd.help_flag) {
      throw UsageError(unknown_command_message(tree, cmd, words[0]), true);
    }
  }
  check_unknown_flags(words);
  if (!app.flags().timeout_text.empty()) {
    try {
      app.flags().timeout = util::parse_duration(app.flags().timeout_text);
    } catch (const util::Error& e) {
      throw UsageError("invalid argument " + util::quote(app.flags().timeout_text) +
                           " for \"--timeout\" flag: " + e.message(), false);
    }
  }
  if (cmd.help_flag || cmd.is_group()) {
    app.make_output();
    app.out().prompt(render_help(tree, cmd));
    return;
  }
  check_args(cmd, words);
  app.make_output();
  cmd.run(words);
}

}  // namespace

int execute_with(const util::Context& ctx, const std::vector<std::string>& args, output::Writer& out,
                 output::Writer& err) {
  App app(ctx, out, err);
  std::exception_ptr failure;
  try {
    build_tree(app);
    run(app, args);
    return 0;
  } catch (...) {
    failure = std::current_exception();
  }
  bool human_only = false;
  try {
    std::rethrow_exception(failure);
  } catch (const UsageError& e) {
    human_only = e.human_only();
  } catch (...) {
  }
  if (human_only) {
    output::Output fallback(out, err, false, app.flags().quiet);
    fallback.emit_error(failure);
  } else {
    app.make_output();
    app.out().emit_error(failure);
  }
  return output::exit_code_of(failure);
}

}  // namespace velmor::cli
