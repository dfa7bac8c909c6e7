/*
 * Holds the mapping from error codes to process exit codes against the table in the README, then
 * checks the ways errors are built and unwrapped. The expected numbers are parsed from the
 * document at run time, so changing a code's exit status means changing both places. The last test
 * follows a wrapped error through its chain to the CLIError that decides the exit code.
 */
#include "errors/errors.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace velmor::errors {
namespace {

// The exit codes documented for users, read from the README's table: the
// program and what it promises must not drift apart.
std::map<std::string, int> documented_exit_codes() {
  std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/README.md");
  std::string line;
  bool in_table = false;
  std::map<std::string, int> out;
  // Requiring digits in the first cell skips the table's header and separator rows.
  const std::regex row(R"(^\| (\d+) \| (.*?) \|)");
  const std::regex name("`([a-z_]+)`");
  while (std::getline(in, line)) {
    // Each second-level heading switches the flag on or off; a "###" heading does not match and
    // leaves it alone.
    if (line.rfind("## ", 0) == 0) in_table = line == "## Exit codes";
    std::smatch m;
    if (!in_table || !std::regex_search(line, m, row)) continue;
    const int exit = std::stoi(m[1]);
    // Kept as a named string because the regex iterators point into it during the loop. One cell
    // may list several codes, and each gets that row's exit code.
    const std::string codes = m[2];
    for (std::sregex_iterator it(codes.begin(), codes.end(), name), end; it != end; ++it) out[(*it)[1]] = exit;
  }
  return out;
}

TEST(ErrorTable, EveryCodeExitsAsTheReadmeSays) {
  const auto documented = documented_exit_codes();
  const char* all[] = {
      code::kInternal,         code::kInvalidArgument,   code::kNotFound,        code::kForbidden,
      code::kConflict,         code::kNotImplemented,    code::kUnauthenticated, code::kPointsInsufficient,
      code::kGenerationFailed, code::kContentViolation,  code::kTimeout,         code::kDispatchUnknown,
      code::kNetwork,          code::kServiceUnavailable};
  // Equal counts plus a successful lookup for each code make the two sets match. An unreadable
  // README gives an empty map and fails here too.
  ASSERT_EQ(documented.size(), std::size(all));
  for (const char* c : all) {
    ASSERT_TRUE(documented.count(c)) << c << " is not in the README's table";
    EXPECT_EQ(exit_code_for(c), documented.at(c)) << c;
    EXPECT_EQ(CLIError(c, "m").exit_code(), documented.at(c)) << c;
  }
  // Unknown and empty codes fall back to 1.
  EXPECT_EQ(exit_code_for("no_such_code"), 1);
  EXPECT_EQ(CLIError("", "m").exit_code(), 1);
}

TEST(ErrorTable, FactoriesCarryTheirCode) {
  EXPECT_EQ(invalid_argument("m").code(), code::kInvalidArgument);
  EXPECT_EQ(not_found("m").code(), code::kNotFound);
  EXPECT_EQ(unauthenticated("m").code(), code::kUnauthenticated);
  EXPECT_EQ(network_error("m").code(), code::kNetwork);
  EXPECT_EQ(internal_error("m").code(), code::kInternal);
  const auto e = errorf(code::kTimeout, "wait again", "timed out after %d s", 5);
  EXPECT_EQ(e.message(), "timed out after 5 s");
  EXPECT_EQ(e.next_step(), "wait again");
  EXPECT_EQ(e.exit_code(), 6);
}

TEST(ErrorModel, ExitCodeOfAndAsCliErrorLookThroughTheChain) {
  EXPECT_EQ(exit_code_of(nullptr), 0);
  EXPECT_EQ(exit_code_of(std::make_exception_ptr(util::Error("plain"))), 1);
  EXPECT_EQ(exit_code_of(std::make_exception_ptr(std::runtime_error("foreign"))), 1);
  EXPECT_EQ(exit_code_of(std::make_exception_ptr(CLIError("x", "zero"))), 1);
  CLIError inner = make_error(code::kPointsInsufficient, "out of credits");
  // The outer error has no exit code of its own, so the cause decides: 4, with the inner message
  // shown instead of "outer text".
  util::Error wrapped("outer text", inner.clone());
  EXPECT_EQ(exit_code_of(std::make_exception_ptr(wrapped)), 4);
  CLIError shown = as_cli_error(wrapped);
  EXPECT_EQ(shown.code(), "points_insufficient");
  EXPECT_EQ(shown.message(), "out of credits");
  // With no CLIError in the chain, the text is kept and wrapped as an internal error.
  CLIError internal = as_cli_error(util::Error("boom"));
  EXPECT_EQ(internal.code(), "internal_error");
  EXPECT_EQ(internal.exit_code(), 1);
  EXPECT_EQ(internal.message(), "boom");
}

}  // namespace
}  // namespace velmor::errors
