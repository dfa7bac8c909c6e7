#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmor::cli {

// How many positional words a command takes; checked after parsing with
// the facility's messages.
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

// The tree: owns the facility's root and the nodes hanging from it.
class CommandTree {
 public:
  CommandTree();
  CLI::App& root_cli() { return root_cli_; }
  Command& root() { return *nodes_.front(); }

  // Adds a subcommand under `parent` (a node's facility app).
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

// Option declarations with the type word shown in help.
CLI::Option* add_string_flag(CLI::App& app, const std::string& names, std::string& target, const std::string& help);
CLI::Option* add_bool_flag(CLI::App& app, const std::string& names, bool& target, const std::string& help);
CLI::Option* add_int_flag(CLI::App& app, const std::string& names, int& target, const std::string& help);
// Each occurrence takes exactly one value; values are never split at commas.
CLI::Option* add_string_array_flag(CLI::App& app, const std::string& names, std::vector<std::string>& target,
                                   const std::string& help);

}  // namespace velmor::cli
