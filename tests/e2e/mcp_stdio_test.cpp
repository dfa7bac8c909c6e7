// `velmor mcp` as a process: protocol lines only on stdout, logs on stderr,
// exit 0 at the end of input.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/harness.hpp"

using nlohmann::json;

namespace {

class McpStdio : public velmor::testing::ServiceTest {
 protected:
  McpStdio() { velmor_.env()["VELMOR_TOKEN"] = emu_.token(); }
};

std::vector<json> lines_of(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

TEST_F(McpStdio, StdoutCarriesOneAnswerPerRequestAndNothingElse) {
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\r\n"
      "not json\n"
      R"([{"jsonrpc":"2.0","id":3,"method":"ping"}])"
      "\n"
      R"({"jsonrpc":"2.0","id":"four","method":"tools/list"})"
      "\n";
  auto r = run({"mcp"}, input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0]["error"]["code"], -32600);
  EXPECT_EQ(lines[1]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(lines[2]["error"]["code"], -32700);
  EXPECT_EQ(lines[2]["id"], nullptr);
  EXPECT_EQ(lines[3]["error"]["code"], -32600);
  EXPECT_EQ(lines[4]["id"], "four");
  EXPECT_EQ(lines[4]["result"]["tools"].size(), 8u);
  for (const auto& l : lines) EXPECT_EQ(l["jsonrpc"], "2.0");
}

// An input that cannot be read ends the server as the end of input does.
TEST_F(McpStdio, AnUnreadableInputEndsTheServerCleanly) {
  velmor::testing::ProcessOptions opts;
  opts.args = {VELMOR_BIN, "mcp"};
  opts.env = velmor_.env();
  opts.cwd = velmor_.workdir().string();
  opts.stdin_file = velmor_.workdir().string();  // a folder
  const auto r = velmor::testing::run_process(opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_NE(r.err.find("standard input could not be read"), std::string::npos) << r.err;
}

// A line longer than the server reads is answered as unreadable, and the
// lines after it are served as ever. A blank line just within the bound is
// read and, blank, passed over without an answer.
TEST_F(McpStdio, AnOverlongLineIsAParseErrorAndServingGoesOn) {
  const size_t cap = size_t{16} << 20;
  const std::string input = std::string(cap, ' ') + "\r\n" + std::string(cap + 1, '{') + "\n" +
                            R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n";
  auto r = run({"mcp"}, input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out.substr(0, 2000);
  EXPECT_EQ(lines[0].value("/error/code"_json_pointer, 0), -32700) << lines[0];
  EXPECT_EQ(lines[0]["id"], nullptr);
  EXPECT_EQ(lines[1]["id"], 2);
  EXPECT_TRUE(lines[1].contains("result")) << lines[1];
}

TEST_F(McpStdio, AnAllowedFolderMustExist) {
  auto r = run({"mcp", "--allow-dir", (velmor_.workdir() / "missing").string()}, "");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("is not a folder"), std::string::npos) << r.err;
}

}  // namespace
