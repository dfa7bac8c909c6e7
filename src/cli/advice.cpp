/*
 * Picks the next step to show with an error, worded for a person at a terminal or for an agent
 * calling tools. A table built on first use maps the error's situation to two functions, which
 * read ids and model names from the error when they are called. next_step_for chooses between
 * those wordings and the step the error already carries, and advised applies that choice to a
 * caught exception. An agent wording replaces a carried step, while a terminal wording gives way
 * to it.
 */
#include "cli/advice.hpp"

#include <functional>
#include <map>
#include <utility>

#include "util/strings.hpp"

namespace velmor::cli {

namespace {

namespace s = errors::situation;
using errors::CLIError;

// A fact of the error: a member of its document, inside the error or beside it.
std::string fact(const CLIError& e, const std::string& key) {
  // Members inside the error are searched first and win over those beside it. A value that is not
  // a string is skipped and the search goes on, but an empty string ends it.
  for (const auto* members : {&e.error_members(), &e.members()}) {
    for (const auto& [k, v] : *members) {
      if (k == key && v.is_string()) return v.get<std::string>();
    }
  }
  return {};
}

// The placeholder keeps the suggested command readable when the error carries no id or an empty
// one.
std::string request_id(const CLIError& e) {
  std::string id = fact(e, "client_request_id");
  return id.empty() ? "<client_request_id>" : id;
}

std::string earlier_id(const CLIError& e) { return fact(e, "earlier_client_request_id"); }

std::string task_or_placeholder(const CLIError& e) { return e.task_id().empty() ? "<task_id>" : e.task_id(); }

// What only the user can do about a submit that may have been charged.
std::string ask_user_to_clear(const std::string& id) {
  // Shared by the agent wordings for both unknown outcomes, which pass different ids: the
  // request's own, or that of the earlier identical request. The id stands bare in the shell
  // commands and quoted for the tool call.
  return "Only the user can clear it: ask the user to check the credit history and run `velmor task resolve " + id +
         " --attach <task_id>` in a terminal if they find the task, or `velmor task resolve " + id +
         " --abandon` once sure nothing was charged (task_resolve with id " + util::quote(id) +
         " shows what is on record)";
}

using Render = std::function<std::string(const CLIError&)>;

// An empty function means no wording of that kind, so next_step_for tests it before calling.
struct Wording {
  Render terminal;  // empty: the step the error carries
  Render agent;     // empty: the terminal's
};

// What a submit and its request id lead to.
void add_submit_wordings(std::map<std::string, Wording>& t) {
  // insert leaves an existing key alone, so if a situation were listed in two groups, the group
  // added first in table() would keep its wording.
  t.insert({
      {s::kSubmitUnknown,
       {[](const CLIError& e) {
          // The warning comes before the command because a replay could be charged a second time;
          // the outcome has to be settled first.
          return "DO NOT retry this command automatically — a replay can generate and charge twice. Run `velmor "
                 "task resolve " +
                 request_id(e) + "` and check the credit history first";
        },
        [](const CLIError& e) {
          // A new id would make this a new request, so the agent is told not to use one and to
          // leave the decision to the user.
          return "the submit's outcome is unknown and it may have been charged: do not call generate again with a "
                 "new client_request_id. " +
                 ask_user_to_clear(request_id(e));
        }}},
      {s::kDuplicateUnknown,
       {[](const CLIError& e) {
          // Uses the earlier request's id, not this one's: that is the record with the unknown
          // outcome, and the one to resolve.
          const std::string id = earlier_id(e);
          return "DO NOT run it again blindly, under any id. Run `velmor task resolve " + id +
                 "` and check the credit history; if the task exists, record it with `velmor task resolve " + id +
                 " --attach <task_id>`; once sure nothing was charged, mark it with `velmor task resolve " + id +
                 " --abandon`, or pass --allow-duplicate to submit anyway";
        },
        [](const CLIError& e) {
          // Unlike the terminal wording, this does not mention --allow-duplicate; the agent is
          // sent to the user instead.
          const std::string id = earlier_id(e);
          return "an identical request under client_request_id " + util::quote(id) +
                 " has an unknown outcome and may have been charged, so nothing was sent: do not call generate "
                 "again with a new client_request_id. " +
                 ask_user_to_clear(id);
        }}},
      {s::kDuplicateInFlight,
       {[](const CLIError& e) {
          return "wait for that run to end, then collect it by its id: `velmor task resolve " + earlier_id(e) +
                 "` shows what is on record";
        },
        [](const CLIError& e) {
          // The agent collects the running request by calling generate under the earlier id, so
          // that id is given both as an explanation and as the argument to use.
          const std::string id = util::quote(earlier_id(e));
          return "an identical generate is being submitted under client_request_id " + id +
                 ": call generate again with client_request_id " + id + " to collect it";
        }}},
      {s::kIdInFlight,
       {[](const CLIError& e) {
          // Here the request's own id is the one in flight, so repeating the same command is the
          // way to collect the result, not a risk of a second submit.
          return "run the same command again once that run has ended: under the same id it never submits twice; "
                 "`velmor task resolve " +
                 request_id(e) + "` shows what is on record";
        },
        [](const CLIError&) {
          return std::string("call generate again with the same client_request_id; it never submits twice");
        }}},
      {s::kIdConflict,
       {[](const CLIError& e) {
          // Offers two ways out, since the id already belongs to another request: a fresh id for
          // this one, or a look at the earlier one.
          return "choose a new --client-request-id for a new request, or run `velmor task resolve " + request_id(e) +
                 "` to see the earlier one";
        },
        [](const CLIError& e) {
          return "use a new client_request_id for a new request; task_resolve with id " + util::quote(request_id(e)) +
                 " shows the earlier one";
        }}},
      {s::kRecordedFailure,
       {[](const CLIError& e) {
          // A failure on record is settled, so here a new id is the right way to try again, the
          // opposite of the advice for an unknown outcome.
          return "nothing was submitted: client request id " + request_id(e) +
                 " already ran and failed; to try again, choose a new --client-request-id";
        },
        [](const CLIError& e) {
          return "nothing was submitted: client_request_id " + util::quote(request_id(e)) +
                 " already ran and failed; to try again, call generate with a new client_request_id";
        }}},
  });
}

// What the balance, a wait and the sign-in lead to.
void add_account_wordings(std::map<std::string, Wording>& t) {
  t.insert({
      {s::kBalanceShort,
       {[](const CLIError&) {
          // Changing the request is an option at this point, so a lower count or a cheaper model
          // is offered besides topping up.
          return std::string("top up the account, or lower -n / choose a cheaper model, then retry");
        },
        [](const CLIError&) {
          return std::string(
              "nothing was sent: ask the user to add credits, or lower quantity / choose a cheaper model_id (quote "
              "prices it)");
        }}},
      {s::kShortAtSubmit,
       {[](const CLIError&) {
          // Names the same command on purpose: nothing was created, so repeating it after a top-up
          // cannot charge for the same work twice.
          return std::string(
              "nothing was created or charged: top up (`velmor whoami` shows the balance), then run the same command "
              "again — once topped up it is the safe retry");
        },
        [](const CLIError&) {
          return std::string(
              "nothing was created or charged: ask the user to add credits, then call generate again with the same "
              "arguments");
        }}},
      {s::kWaitTimeout,
       {[](const CLIError& e) {
          // The task is already charged, so the advice is to collect it by its id rather than to
          // run the generation again.
          return "the task is still running and already charged — collect it with `velmor task get " +
                 task_or_placeholder(e) + " --wait`";
        },
        [](const CLIError& e) {
          // The 50 is plain text here and is not read from the tool, so it has to be changed by
          // hand if the tool's limit changes.
          return "the task is still running (and charged): call task_get with task_id " + task_or_placeholder(e) +
                 " and wait_seconds up to 50 to collect it";
        }}},
      {s::kSignIn,
       {[](const CLIError&) { return std::string("run `velmor login`"); },
        [](const CLIError&) {
          // Signing in takes a terminal, so the agent passes it on to the user and can then simply
          // call again.
          return std::string(
              "ask the user to run `velmor login` in a terminal; the next call reads the new credentials");
        }}},
  });
}

// What the service's refusals lead to.
void add_service_wordings(std::map<std::string, Wording>& t) {
  t.insert({
      {s::kServiceBadRequest,
       {[](const CLIError&) {
          return std::string("check the flags and `--param` values against `velmor models show <model_id>`");
        },
        [](const CLIError&) {
          return std::string("check the arguments and params against model_show for the model_id");
        }}},
      {s::kModelRefused,
       {[](const CLIError&) {
          return std::string(
              "the server refused this resource for this account — pick another model of the same type (`velmor "
              "models`, then `velmor gen -m <model_id> --dry-run`), or ask whoever operates the endpoint whether it "
              "is enabled there");
        },
        [](const CLIError& e) {
          // The model id may be missing from the error; the sentence then speaks of the refusal in
          // general instead of quoting an empty id. The advice after the colon is the same either
          // way.
          const std::string model = fact(e, "model_id");
          return (model.empty() ? std::string("the service refused this for the account")
                                : "the service refused model_id " + util::quote(model) + " for this account") +
                 ": call models_list and pick another model_id of the same type (quote checks it), or ask the user "
                 "whether it is enabled for them";
        }}},
      {s::kModelMissing,
       {[](const CLIError&) {
          return std::string(
              "the resource does not exist in this environment — run `velmor models` and pick another model");
        },
        [](const CLIError& e) {
          const std::string model = fact(e, "model_id");
          return (model.empty() ? std::string("it does not exist here")
                                : "model_id " + util::quote(model) + " does not exist here") +
                 ": call models_list and pick another model_id";
        }}},
      {s::kServicePoints,
       {[](const CLIError&) {
          // Warns against repeating the command unchanged, because the balance has to be checked
          // and topped up first.
          return std::string(
              "run `velmor whoami` to check the balance, then top up before retrying — do not retry this command "
              "as-is");
        },
        [](const CLIError&) {
          return std::string("stop and ask the user to add credits; account shows the balance");
        }}},
      {s::kContentRefused,
       {[](const CLIError&) { return std::string("revise the prompt or reference material and submit again"); },
        [](const CLIError&) {
          return std::string("revise the prompt or references and call generate again");
        }}},
  });
}

const std::map<std::string, Wording>& table() {
  // A local static is initialized once, on first use, even with several threads, and the returned
  // reference stays valid for later calls.
  static const std::map<std::string, Wording> t = [] {
    std::map<std::string, Wording> all;
    add_submit_wordings(all);
    add_account_wordings(all);
    add_service_wordings(all);
    return all;
  }();
  return t;
}

}  // namespace

// A situation without a row keeps the error's own step, even if that is empty. For one with a row,
// an error carrying the step "X" shows "X" at the terminal but the table's wording to an agent;
// with no step of its own, both surfaces get theirs from the table.
std::string next_step_for(const CLIError& e, Surface surface) {
  const auto& t = table();
  const auto row = t.find(e.situation());
  if (row == t.end()) return e.next_step();
  const Wording& w = row->second;
  if (surface == Surface::kAgent && w.agent) return w.agent(e);
  // A step written for this very error says more than the general one.
  return !e.next_step().empty() || !w.terminal ? e.next_step() : w.terminal(e);
}

std::exception_ptr advised(std::exception_ptr failure, Surface surface) {
  // Rethrowing a null exception pointer is undefined behavior, so an empty one is handed straight
  // back.
  if (!failure) return failure;
  try {
    std::rethrow_exception(failure);
  } catch (const CLIError& e) {
    const std::string step = next_step_for(e, surface);
    // When the step would not change, the original exception is returned instead of a copy.
    if (step == e.next_step()) return failure;
    // Works on a copy, because other holders of the exception pointer share the original object
    // and would see its step change.
    CLIError out = e;
    out.with_next_step(step);
    return std::make_exception_ptr(out);
  } catch (...) {
  }
  // Reached for exceptions that are not a CLIError; they come back untouched, since there is no
  // situation to look up.
  return failure;
}

}  // namespace velmor::cli
