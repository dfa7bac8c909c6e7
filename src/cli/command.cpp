#include "cli/command.hpp"

#include <algorithm>
#include <charconv>
#include <climits>

#include "util/strings.hpp"

namespace velmor::cli {

namespace {

// The parser reads `--name=` as a flag given without a value and lets a
// value flag take the next word instead. Words of a command line never hold
// a NUL byte, so a value of exactly one NUL carries "explicitly empty"
// through the parser to the flag's own reader.
const std::string kEmptyValue(1, '\0');

// What a bad value is reported against: "--json", or "-h, --help" for a flag
// with a one-letter form.
std::string flag_label(const std::string& names) {
  std::string shorts, longs;
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(',', start);
    if (end == std::string::npos) end = names.size();
    std::string name = util::trim(std::string_view(names).substr(start, end - start));
    if (util::starts_with(name, "--")) {
      if (longs.empty()) longs = name;
    } else if (util::starts_with(name, "-") && shorts.empty()) {
      shorts = name;
    }
    start = end + 1;
  }
  if (shorts.empty()) return longs;
  if (longs.empty()) return shorts;
  return shorts + ", " + longs;
}

// Reads one value into the flag's target; throws util::Error with the
// reason when the value is not of the flag's type.
using Reader = std::function<void(const std::string& value)>;

CLI::Option* add_flag_of(CLI::App& app, const std::string& names, const std::string& help, const std::string& type,
                         bool takes_value, Reader read) {
  auto callback = [label = flag_label(names), read = std::move(read)](const CLI::results_t& results) {
    static const std::string kNoValue;
    for (const std::string& raw : results) {
      const std::string& value = raw == kEmptyValue ? kNoValue : raw;
      try {
        read(value);
      } catch (const util::Error& e) {
        throw UsageError("invalid argument " + util::quote(value) + " for " + util::quote(label) +
                         " flag: " + e.message());
      }
    }
    return true;
  };
  CLI::Option* opt = app.add_option(names, std::move(callback), help);
  // Every occurrence reaches the reader in order, so each is checked and the
  // last one wins.
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  opt->expected(takes_value ? 1 : 0);
  opt->type_name(type);
  return opt;
}

int parse_int(const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  long long v = 0;
  auto [end, ec] = std::from_chars(first, last, v);
  if (text.empty() || end != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    throw util::Error("strconv.ParseInt: parsing " + util::quote(text) + ": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range || v < INT_MIN || v > INT_MAX) {
    throw util::Error("strconv.ParseInt: parsing " + util::quote(text) + ": value out of range");
  }
  return static_cast<int>(v);
}

}  // namespace

std::string Command::path() const { return parent ? parent->path() + " " + name() : name(); }

CommandTree::CommandTree() : root_cli_("", "velmor") {
  root_cli_.set_help_flag();
  root_cli_.allow_extras();
  root_cli_.require_subcommand(0, 1);
  auto node = std::make_unique<Command>();
  node->cli = &root_cli_;
  node->use = "velmor";
  add_bool_flag(root_cli_, "-h,--help", node->help_flag, "help for velmor");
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
  add_bool_flag(*sub, "-h,--help", node->help_flag, "help for " + name);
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

std::optional<bool> parse_bool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

std::vector<std::string> mark_empty_values(std::vector<std::string> words) {
  for (std::string& w : words) {
    if (w.size() > 3 && util::starts_with(w, "--") && w.find('=') == w.size() - 1) w += kEmptyValue;
  }
  return words;
}

CLI::Option* add_string_flag(CLI::App& app, const std::string& names, std::string& target, const std::string& help) {
  return add_flag_of(app, names, help, "string", true, [&target](const std::string& v) { target = v; });
}

CLI::Option* add_bool_flag(CLI::App& app, const std::string& names, bool& target, const std::string& help) {
  // A bare switch reaches the reader as "true".
  return add_flag_of(app, names, help, "", false, [&target](const std::string& v) {
    auto b = parse_bool(v);
    if (!b) throw util::Error("strconv.ParseBool: parsing " + util::quote(v) + ": invalid syntax");
    target = *b;
  });
}

CLI::Option* add_int_flag(CLI::App& app, const std::string& names, int& target, const std::string& help) {
  return add_flag_of(app, names, help, "int", true, [&target](const std::string& v) { target = parse_int(v); });
}

CLI::Option* add_int_flag(CLI::App& app, const std::string& names, int& target, const std::string& help, int min) {
  return add_flag_of(app, names, help, "int", true, [&target, min](const std::string& v) {
    const int n = parse_int(v);
    if (n < min) throw util::Error(util::format("must be at least %d", min));
    target = n;
  });
}

CLI::Option* add_duration_flag(CLI::App& app, const std::string& names, util::Duration& target,
                               const std::string& help) {
  return add_flag_of(app, names, help, "duration", true,
                     [&target](const std::string& v) { target = util::parse_duration(v); });
}

CLI::Option* add_optional_duration_flag(CLI::App& app, const std::string& names, util::Duration& target, bool& given,
                                       util::Duration bare, const std::string& help) {
  CLI::Option* opt = add_flag_of(app, names, help, "duration", true, [&target, &given](const std::string& v) {
    target = util::parse_duration(v);
    given = true;
  });
  // The value must be attached with "=": a bare flag takes `bare`, and the
  // next word stays a word of its own.
  opt->expected(0, 0);
  opt->default_str(util::format_duration(bare));
  return opt;
}

CLI::Option* add_string_array_flag(CLI::App& app, const std::string& names, std::vector<std::string>& target,
                                   const std::string& help) {
  return add_flag_of(app, names, help, "stringArray", true,
                     [&target](const std::string& v) { target.push_back(v); });
}

}  // namespace velmor::cli
