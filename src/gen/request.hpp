#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gen/options.hpp"

// The fields of a generation request, declared once. The command line's
// flags, a batch line's keys and the agent tools' arguments are derived
// from this list: each field says what it is called on each surface (empty:
// the surface lacks it), how it is typed, its limits and its help.
namespace velmor::gen {

enum class FieldType {
  kText,        // one string
  kTexts,       // a repeatable flag, a list of strings
  kCount,       // an integer between min and max
  kSwitch,      // a flag without a value, true or false elsewhere
  kParamsJson,  // repeatable key=<json> on the command line, an object elsewhere
  kWait,        // a duration on the command line, whole seconds for agents
};

// Where an agent tool takes a field.
enum class AgentTools {
  kNone,
  kQuoteAndGenerate,
  kGenerate,
};

struct RequestField {
  using Member = std::variant<std::string GenOptions::*, std::vector<std::string> GenOptions::*, int GenOptions::*,
                              bool GenOptions::*, util::Duration GenOptions::*>;

  std::string flag;       // "-p,--prompt"; empty: no flag
  std::string batch_key;  // empty: not a key of a batch line
  std::string argument;   // the agent tools' argument; empty: none
  FieldType type = FieldType::kText;
  Member member;
  std::string help;           // the flag's help
  std::string argument_help;  // the argument's description
  std::string quote_help;     // its description in quote, when it differs
  AgentTools tools = AgentTools::kNone;
  int min = 0, max = 0;            // of a count (and of an agent's wait)
  size_t argument_min_length = 0;  // of a text argument
  size_t argument_max_length = 0;  // 0: no limit
  std::string argument_pattern;    // what a text argument must match, whole
  bool argument_required = false;
  bool reference = false;             // a reference: a URL, task:<id> or a local file
  std::vector<std::string> choices;   // the values a text may take, when listed
  bool GenOptions::*given = nullptr;  // set when the field was given (a text may be given empty)

  // A field declared in one statement: the flag, then what other surfaces call it.
  RequestField(std::string flag_names, FieldType t, Member m, std::string flag_help)
      : flag(std::move(flag_names)), type(t), member(m), help(std::move(flag_help)) {}
  RequestField&& in_batch(std::string key) && {
    batch_key = std::move(key);
    return std::move(*this);
  }
  RequestField&& for_agents(std::string name, std::string description, AgentTools where) && {
    argument = std::move(name);
    argument_help = std::move(description);
    tools = where;
    return std::move(*this);
  }
  RequestField&& in_quote(std::string description) && {
    quote_help = std::move(description);
    return std::move(*this);
  }
  RequestField&& between(int lo, int hi) && {
    min = lo;
    max = hi;
    return std::move(*this);
  }
  RequestField&& min_length(size_t n) && {
    argument_min_length = n;
    return std::move(*this);
  }
  RequestField&& max_length(size_t n) && {
    argument_max_length = n;
    return std::move(*this);
  }
  RequestField&& matching(std::string pattern) && {
    argument_pattern = std::move(pattern);
    return std::move(*this);
  }
  RequestField&& required() && {
    argument_required = true;
    return std::move(*this);
  }
  RequestField&& a_reference() && {
    reference = true;
    return std::move(*this);
  }
  RequestField&& one_of(std::vector<std::string> values) && {
    choices = std::move(values);
    return std::move(*this);
  }
  RequestField&& marks(bool GenOptions::*flag_given) && {
    given = flag_given;
    return std::move(*this);
  }
};

// Every field, in the order the agent tools list their arguments.
const std::vector<RequestField>& request_fields();

// The long flag of a field ("--prompt" of "-p,--prompt").
std::string long_flag(const RequestField& f);

// The field a batch key or agent argument names; null when none does.
const RequestField* field_for_batch_key(const std::string& key);
const RequestField* field_for_argument(const std::string& name);

}  // namespace velmor::gen
