// Next steps worded where they are read: a person is told a command, an
// agent a tool, and only what the user alone can do as a terminal command.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cli/advice.hpp"
#include "errors/errors.hpp"

namespace velmor::cli {
namespace {

using errors::CLIError;
namespace s = errors::situation;

CLIError with_facts(const char* situation) {
  CLIError e(errors::code::kDispatchUnknown, "m");
  e.with_situation(situation)
      .with_member("client_request_id", "job-0001")
      .with_member("earlier_client_request_id", "job-0000")
      .with_task_id("tsk_1");
  return e;
}

TEST(Advice, EverySituationIsWordedForBothSurfacesAndAnAgentIsNeverToldAFlag) {
  const std::vector<const char*> situations = {
      s::kSubmitUnknown, s::kDuplicateUnknown, s::kDuplicateInFlight, s::kIdInFlight,    s::kIdConflict,
      s::kRecordedFailure, s::kBalanceShort,   s::kShortAtSubmit,     s::kWaitTimeout,   s::kSignIn,
      s::kServiceBadRequest, s::kModelRefused, s::kModelMissing,      s::kServicePoints, s::kContentRefused,
  };
  // A flag of the command line, outside the terminal commands meant for the user.
  const std::regex flag(R"((^|[\s(])-{1,2}[a-z])");
  for (const char* situation : situations) {
    SCOPED_TRACE(situation);
    const CLIError e = with_facts(situation);
    const std::string terminal = next_step_for(e, Surface::kTerminal);
    const std::string agent = next_step_for(e, Surface::kAgent);
    EXPECT_FALSE(terminal.empty());
    EXPECT_FALSE(agent.empty());
    EXPECT_NE(terminal, agent);
    std::string outside_commands = agent;
    // What the user is asked to run stays a terminal command.
    outside_commands = std::regex_replace(outside_commands, std::regex("`velmor [^`]*`"), "");
    EXPECT_FALSE(std::regex_search(outside_commands, flag)) << agent;
    if (agent.find("`velmor ") != std::string::npos) {
      EXPECT_NE(agent.find("ask the user"), std::string::npos) << agent;
    }
  }
  // The facts name what to act on.
  const std::string duplicate = next_step_for(with_facts(s::kDuplicateUnknown), Surface::kAgent);
  EXPECT_NE(duplicate.find("velmor task resolve job-0000 --abandon"), std::string::npos);
  EXPECT_NE(next_step_for(with_facts(s::kWaitTimeout), Surface::kAgent).find("task_get with task_id tsk_1"),
            std::string::npos);
}

TEST(Advice, AStepWrittenForTheErrorWinsOnTheTerminalAndOtherErrorsKeepTheirs) {
  CLIError own(errors::code::kUnauthenticated, "m", "sign in again, then collect tsk_1");
  own.with_situation(s::kSignIn);
  EXPECT_EQ(next_step_for(own, Surface::kTerminal), "sign in again, then collect tsk_1");
  EXPECT_NE(next_step_for(own, Surface::kAgent).find("ask the user to run `velmor login`"), std::string::npos);
  const CLIError plain(errors::code::kInvalidArgument, "m", "fix it");
  EXPECT_EQ(next_step_for(plain, Surface::kAgent), "fix it");
  auto advised_step = [](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const CLIError& c) {
      return c.next_step();
    }
  };
  EXPECT_EQ(advised_step(advised(std::make_exception_ptr(with_facts(s::kIdConflict)), Surface::kAgent)),
            "use a new client_request_id for a new request; task_resolve with id \"job-0001\" shows the earlier one");
}

}  // namespace
}  // namespace velmor::cli
