#include "cli/command.hpp"

#include <algorithm>

namespace velmor::cli {

std::string Command::path() const { return parent ? parent->path() + " " + name() : name(); }

CommandTree::CommandTree() : root_cli_("", "velmor") {
  root_cli_.set_help_flag();
  root_cli_.allow_extras();
  root_cli_.require_subcommand(0, 1);
  auto node = std::make_unique<Command>();
  node->cli = &root_cli_;
  node->use = "velmor";
  root_cli_.add_flag("-h,--help", node->help_flag, "help for velmor");
  nodes_.push_back(std::move(node));
}

Command& CommandTree::add(CLI::App& parent, const std::string& use, const std::string& short_help,
                          const std::string& long_help, ArgsRule args) {
  std::string name = use.substr(0, use.find(' '));
  CLI::App* sub = parent.add_subcommand(name, short_help);
  sub->set_help_flag();
  sub->fallthrough();
  sub->allow_extras();
  sub->require_subcommand(0, 1);
  auto node = std::make_unique<Command>();
  node->cli = sub;
  node->parent = find(&parent);
  node->use = use;
  node->short_help = short_help;
  node->long_help = long_help;
  node->args = args;
  sub->add_flag("-h,--help", node->help_flag, "help for " + name);
  Command& ref = *node;
  if (ref.parent) ref.parent->children.push_back(&ref);
  nodes_.push_back(std::move(node));
  return ref;
}

Command* CommandTree::find(const CLI::App* cli) {
  for (auto& n : nodes_) {
    if (n->cli == cli) return n.get();
  }
  return nullptr;
}

std::vector<Command*> CommandTree::sorted_children(const Command& c) const {
  auto kids = c.children;
  std::sort(kids.begin(), kids.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return kids;
}

CLI::Option* add_string_flag(CLI::App& app, const std::string& names, std::string& target, const std::string& help) {
  return app.add_option(names, target, help)->type_name("string");
}

CLI::Option* add_bool_flag(CLI::App& app, const std::string& names, bool& target, const std::string& help) {
  return app.add_flag(names, target, help);
}

CLI::Option* add_int_flag(CLI::App& app, const std::string& names, int& target, const std::string& help) {
  return app.add_option(names, target, help)->type_name("int");
}

CLI::Option* add_string_array_flag(CLI::App& app, const std::string& names, std::vector<std::string>& target,
                                   const std::string& help) {
  return app.add_option(names, target, help)->allow_extra_args(false)->type_name("stringArray");
}

}  // namespace velmor::cli
