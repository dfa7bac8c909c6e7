#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/duration.hpp"
#include "util/error.hpp"

namespace velmor::cli {

// A mistake in the command line itself: an unknown command or flag, a bad
// flag value, a wrong number of arguments. `human_only` marks errors found
// before the global flags were read, which therefore ignore --json.
class UsageError : public util::ErrorBase<UsageError> {
 public:
  explicit UsageError(std::string message, bool human_only = false)
      : ErrorBase(std::move(message)), human_only_(human_only) {}
  bool human_only() const { return human_only_; }

 private:
  bool human_only_;
};

// How many positional words a command takes; checked after parsing, with
// messages of the form "accepts 1 arg(s), received 0".
struct ArgsRule {
  enum Kind { kNone, kExact, kMax, kAny } kind = kNone;
  int n = 0;
  static ArgsRule none() { return {kNone, 0}; }
  static ArgsRule exact(int n) { return {kExact, n}; }
  static ArgsRule at_most(int n) { return {kMax, n}; }
  static ArgsRule any() { return {kAny, 0}; }
};

// One node of the command tree: its words for help, its argument rule and
// its action. A group has no action: it prints its help.
struct Command {
  CLI::App* cli = nullptr;
  Command* parent = nullptr;
  std::string use;  // "use <ai|cn|url>": the name and its argument words
  std::string short_help;
  std::string long_help;
  ArgsRule args;
  bool help_flag = false;  // -h/--help given
  std::function<void(const std::vector<std::string>& args)> run;

  std::string name() const { return cli->get_name(); }
  std::string path() const;  // "velmor task get"
  bool is_group() const { return !run; }
  std::vector<Command*> children;
};

// The tree: owns the parser's root and the nodes hanging from it. Every
// subcommand falls through to the root, so the global flags may come before
// or after the command words.
class CommandTree {
 public:
  CommandTree();
  CLI::App& root_cli() { return root_cli_; }
  Command& root() { return *nodes_.front(); }

  // Adds a subcommand under `parent`, the parser node of an existing command.
  Command& add(CLI::App& parent, const std::string& use, const std::string& short_help,
               const std::string& long_help, ArgsRule args);
  Command* find(const CLI::App* cli);
  const std::vector<std::unique_ptr<Command>>& nodes() const { return nodes_; }
  // Children of a node sorted by name (the order help and completion use).
  std::vector<Command*> sorted_children(const Command& c) const;

 private:
  CLI::App root_cli_;
  std::vector<std::unique_ptr<Command>> nodes_;
};

// Flag declarations. Every flag may be given more than once and the last
// value wins; each value is checked as it is read, and a bad one fails with
// `invalid argument "<value>" for "--<name>" flag: <reason>`. The type word
// is the one help shows after the flag name.
CLI::Option* add_string_flag(CLI::App& app, const std::string& names, std::string& target, const std::string& help);
// A switch: bare it means true; `--name=<bool>` sets it explicitly.
CLI::Option* add_bool_flag(CLI::App& app, const std::string& names, bool& target, const std::string& help);
CLI::Option* add_int_flag(CLI::App& app, const std::string& names, int& target, const std::string& help);
// The same for a value that must be at least `min`; a smaller one is refused
// as a bad value of the flag.
CLI::Option* add_int_flag(CLI::App& app, const std::string& names, int& target, const std::string& help, int min);
CLI::Option* add_duration_flag(CLI::App& app, const std::string& names, util::Duration& target,
                               const std::string& help);
// A duration whose value is optional and attached with "=" only: bare it
// means `bare`; `given` tells whether the flag appeared at all.
CLI::Option* add_optional_duration_flag(CLI::App& app, const std::string& names, util::Duration& target, bool& given,
                                       util::Duration bare, const std::string& help);
// Each occurrence adds exactly one value; values are never split at commas.
CLI::Option* add_string_array_flag(CLI::App& app, const std::string& names, std::vector<std::string>& target,
                                   const std::string& help);

// The boolean spellings a flag accepts: 1, t, T, true, TRUE, True and their
// false counterparts.
std::optional<bool> parse_bool(std::string_view text);

// Prepares the words before "--" for the parser: a `--name=` word keeps its
// empty value instead of taking the next word as the value.
std::vector<std::string> mark_empty_values(std::vector<std::string> words);

}  // namespace velmor::cli
