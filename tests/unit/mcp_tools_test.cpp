// The tools of `velmor mcp`: their definitions and the command lines that
// tool arguments become.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/mcp.hpp"
#include "errors/errors.hpp"
#include "gen/request.hpp"
#include "mcp/protocol.hpp"
#include "support/velmor.hpp"

using Value = velmor::util::Json;
using namespace velmor::cli;
namespace fs = std::filesystem;

namespace {

using Argv = std::vector<std::string>;

// A command line with its flags sorted: the command words before them and
// the words after "--" keep their order.
Argv in_any_order(Argv argv) {
  const auto first_flag =
      std::find_if(argv.begin(), argv.end(), [](const std::string& w) { return w.rfind("-", 0) == 0; });
  const auto dashes = std::find(first_flag, argv.end(), "--");
  std::sort(first_flag, dashes);
  return argv;
}

TEST(McpTools, EveryToolHasAClosedObjectSchemaAndALooseOutputSchema) {
  const Value tools = mcp_tool_list();
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["inputSchema"]["type"], "object") << t["name"];
    EXPECT_EQ(t["inputSchema"]["additionalProperties"], false) << t["name"];
    EXPECT_EQ(t["outputSchema"]["type"], "object") << t["name"];
    EXPECT_FALSE(t["outputSchema"].contains("required")) << t["name"];
    EXPECT_FALSE(t["description"].get<std::string>().empty()) << t["name"];
  }
  EXPECT_EQ(names, (std::vector<std::string>{"account", "models_list", "model_show", "quote", "generate", "task_get",
                                             "task_list", "task_resolve"}));
  for (const auto& t : tools) {
    const bool read_only = t["annotations"]["readOnlyHint"];
    const std::string name = t["name"];
    EXPECT_EQ(read_only, name != "generate" && name != "task_get") << name;
    // Nothing the model sends may choose where the user's credentials go.
    for (const char* key : {"endpoint", "team", "token", "output", "output_dir"}) {
      EXPECT_FALSE(t["inputSchema"]["properties"].contains(key)) << name << " " << key;
    }
  }
}

TEST(McpTools, ArgumentsBecomeFlagValuesNeverFlags) {
  const fs::path out = "/srv/out";
  struct Case {
    std::string tool;
    std::string args;
    Argv argv;
  };
  const std::vector<Case> cases = {
      {"account", "{}", {"whoami"}},
      {"models_list", R"({"type":"video","refresh":true})", {"models", "--type=video", "--refresh-models"}},
      {"model_show", R"({"model_id":"--help"})", {"models", "show", "--", "--help"}},
      {"quote",
       R"({"type":"image","prompt":"-n 9","images":["https://x/a.png","task:t1:0"],"params":{"size":"1k","seeds":[1,2]},"quantity":3,"strict_model":true})",
       {"gen", "--dry-run", "--type=image", "--prompt=-n 9", "--image=https://x/a.png", "--image=task:t1:0",
        "--param-json=size=\"1k\"", "--param-json=seeds=[1,2]", "--quantity=3", "--strict-model"}},
      {"generate",
       R"({"type":"video","prompt":"--wait","model_id":"-m","client_request_id":"--json-x","end_image":"https://e","audio":"task:a"})",
       {"gen", "--client-request-id=--json-x", "--type=video", "--prompt=--wait", "--model=-m", "--end-image=https://e",
        "--audio=task:a", "--output=/srv/out", "--strict-model"}},
      // A model named is strict unless the agent says otherwise.
      {"quote", R"({"type":"image","model_id":"a/b","strict_model":false})", {"gen", "--dry-run", "--type=image", "--model=a/b"}},
      {"generate",
       R"({"type":"text","client_request_id":"abcdefgh","wait_seconds":50,"download":false})",
       {"gen", "--client-request-id=abcdefgh", "--type=text", "--wait=50s", "--no-download"}},
      {"generate",
       R"({"type":"text","client_request_id":"abcdefgh","wait_seconds":0})",
       {"gen", "--client-request-id=abcdefgh", "--type=text", "--output=/srv/out"}},
      {"task_get",
       R"({"task_id":"--no-download"})",
       {"task", "get", "--wait=30s", "--output=/srv/out", "--", "--no-download"}},
      {"task_get",
       R"({"task_id":"t1","wait_seconds":0,"download":false})",
       {"task", "get", "--no-download", "--", "t1"}},
      {"task_list", "{}", {"task", "list", "--limit=10"}},
      {"task_list", R"({"state":"failed","limit":3})", {"task", "list", "--limit=3", "--state=failed"}},
      {"task_resolve", R"({"id":"-x"})", {"task", "resolve", "--", "-x"}},
  };
  for (const auto& c : cases) {
    // The flags may come in any order; the words around them may not.
    EXPECT_EQ(in_any_order(mcp_command_line(c.tool, Value::parse(c.args), {}, out)), in_any_order(c.argv))
        << c.tool << " " << c.args;
  }
}

// Whatever a model sends, each text argument reaches the command line whole,
// as the value of one flag or a word after "--": none ever is a flag, a
// command word or a part of another word.
TEST(McpTools, NoArgumentValueEverBecomesAFlagOrAWord) {
  const std::vector<std::string> hostile = {"-n", "--json", "--help", "-", "--", "--wait=1s", "-m x", "", "a=b",
                                            "--output=/etc", "task:t1:0"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> text_arguments = {
      {"model_show", {"model_id"}},
      {"quote", {"prompt", "model_id"}},
      {"generate", {"prompt", "model_id", "client_request_id", "end_image", "audio"}},
      {"task_get", {"task_id"}},
      {"task_list", {"state"}},
      {"task_resolve", {"id"}},
  };
  const std::set<std::string> command_words = {"whoami", "models", "show", "gen", "task", "get", "list", "resolve"};
  for (const auto& [tool, keys] : text_arguments) {
    for (const auto& key : keys) {
      for (const auto& value : hostile) {
        SCOPED_TRACE(tool + " " + key + "=" + value);
        Value args = {{"type", "image"}, {"client_request_id", "abcdefgh"}};
        if (tool == "model_show") args = Value::object();
        if (tool == "task_get") args = {{"task_id", "t1"}};
        if (tool == "task_list") args = Value::object();
        if (tool == "task_resolve") args = {{"id", "x1"}};
        args[key] = value;
        Argv argv;
        try {
          argv = mcp_command_line(tool, args, {}, "/o");
        } catch (const velmor::errors::CLIError&) {
          continue;  // refused outright is safe too
        }
        bool positional = false, carried = false;
        for (const auto& word : argv) {
          if (positional) {
            carried = carried || word == value;
            continue;
          }
          if (word == "--") {
            positional = true;
          } else if (word.rfind("--", 0) == 0) {
            // A flag of the tool's own, its value after the first "=".
            const size_t eq = word.find('=');
            const std::string name = word.substr(0, eq);
            EXPECT_TRUE(name.find_first_not_of("-abcdefghijklmnopqrstuvwxyz") == std::string::npos) << word;
            carried = carried || (eq != std::string::npos && word.substr(eq + 1) == value);
          } else {
            EXPECT_TRUE(command_words.contains(word)) << word;
          }
        }
        EXPECT_TRUE(carried || value.empty()) << ::testing::PrintToString(argv);
      }
    }
  }
}

// A field of the request declared once is an argument of the tools it names.
TEST(McpTools, TheRequestToolsTakeTheRequestsFields) {
  const Value tools = mcp_tool_list();
  auto schema_of = [&](const std::string& name) {
    for (const auto& t : tools) {
      if (t["name"] == name) return t["inputSchema"];
    }
    return Value();
  };
  const Value quote = schema_of("quote"), generate = schema_of("generate");
  size_t arguments = 0;
  for (const auto& f : velmor::gen::request_fields()) {
    SCOPED_TRACE(f.flag);
    const bool in_quote = f.tools == velmor::gen::AgentTools::kQuoteAndGenerate;
    const bool in_generate = in_quote || f.tools == velmor::gen::AgentTools::kGenerate;
    EXPECT_EQ(quote["properties"].contains(f.argument), in_quote);
    EXPECT_EQ(generate["properties"].contains(f.argument), in_generate);
    EXPECT_EQ(f.argument.empty(), !in_generate);
    if (in_generate) ++arguments;
    if (!f.batch_key.empty()) {
      EXPECT_EQ(velmor::gen::field_for_batch_key(f.batch_key), &f);
    }
  }
  EXPECT_EQ(generate["properties"].size(), arguments);
  EXPECT_EQ(generate["required"], Value::array({"type", "client_request_id"}));
  EXPECT_EQ(quote["required"], Value::array({"type"}));
}

// The request id's schema says what the server checks, and a wrong one is
// told in those words.
TEST(McpTools, AClientRequestIdOutsideItsRuleIsToldTheRule) {
  Value generate;
  for (const auto& t : mcp_tool_list()) {
    if (t["name"] == "generate") generate = t["inputSchema"];
  }
  const Value id = generate["properties"]["client_request_id"];
  EXPECT_EQ(id["maxLength"], 64);
  EXPECT_EQ(id["pattern"], "^[A-Za-z0-9._:-]{8,64}$");
  const std::string rule = "client_request_id must be 8 to 64 characters of A-Z a-z 0-9 . _ : -";
  for (const std::string& bad :
       std::vector<std::string>{"short", std::string(65, 'a'), "has a space", "\u00e9t\u00e9-long-id"}) {
    const auto problem =
        velmor::mcp::check_arguments(generate, Value{{"type", "image"}, {"client_request_id", bad}});
    ASSERT_TRUE(problem) << bad;
    EXPECT_EQ(*problem, rule) << bad;
  }
  EXPECT_FALSE(
      velmor::mcp::check_arguments(generate, Value{{"type", "image"}, {"client_request_id", "job-2026.12:a_b"}}));
}

TEST(McpTools, LocalFilesOnlyByTheirRealPathInsideAnAllowedFolder) {
  velmor::testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "allowed" / "sub");
  fs::create_directories(root / "allowed-not");
  velmor::testing::write_file(root / "allowed" / "sub" / "in.png", "x");
  velmor::testing::write_file(root / "allowed-not" / "out.png", "x");
  velmor::testing::write_file(root / "secret", "x");
  fs::create_symlink(root / "secret", root / "allowed" / "link.png");
  const std::vector<fs::path> allowed = {root / "allowed"};

  auto gen = [&](const std::string& ref) {
    Value args = {{"type", "image"}, {"client_request_id", "abcdefgh"}, {"images", {ref}}};
    return mcp_command_line("generate", args, allowed, "/o");
  };
  EXPECT_EQ(gen((root / "allowed" / "sub" / ".." / "sub" / "in.png").string()).at(3),
            "--image=" + (root / "allowed" / "sub" / "in.png").string());
  for (const fs::path& refused :
       {root / "secret", root / "allowed" / "link.png", root / "allowed-not" / "out.png",
        root / "allowed" / ".." / "secret", root / "allowed" / "missing.png", root / "allowed"}) {
    try {
      gen(refused.string());
      ADD_FAILURE() << refused << " was accepted";
    } catch (const velmor::errors::CLIError& e) {
      EXPECT_EQ(e.code(), "forbidden") << refused;
    }
  }
  // Its own outputs come back as file:// URIs: read as the path they name.
  const std::string in = (root / "allowed" / "sub" / "in.png").string();
  for (const std::string& uri : {"file://" + in, "file://localhost" + in, "FILE://" + in}) {
    EXPECT_EQ(gen(uri).at(3), "--image=" + in) << uri;
  }
  EXPECT_EQ(gen("file://" + (root / "allowed" / "sub").string() + "/i%6E.png").at(3), "--image=" + in);
  for (const std::string& refused :
       std::vector<std::string>{"file://elsewhere" + in, "file://" + (root / "secret").string(), "file:"}) {
    try {
      gen(refused);
      ADD_FAILURE() << refused << " was accepted";
    } catch (const velmor::errors::CLIError& e) {
      EXPECT_EQ(e.code(), "forbidden") << refused;
    }
  }
  // "~/" is the server's own home, under the same rule.
  const Value home_ref = {{"type", "image"}, {"client_request_id", "abcdefgh"}, {"images", {"~/sub/in.png"}}};
  EXPECT_EQ(mcp_command_line("generate", home_ref, allowed, "/o", root / "allowed").at(3), "--image=" + in);
  EXPECT_THROW(mcp_command_line("generate", home_ref, allowed, "/o", root), velmor::errors::CLIError);
  // Pricing never takes a local file, not even an allowed one.
  Value q = {{"type", "image"}, {"audio", (root / "allowed" / "sub" / "in.png").string()}};
  try {
    mcp_command_line("quote", q, allowed, "/o");
    ADD_FAILURE() << "quote took a local file";
  } catch (const velmor::errors::CLIError& e) {
    EXPECT_EQ(e.code(), "forbidden");
  }
  // A parameter name cannot smuggle in a second value.
  EXPECT_THROW(mcp_command_line("quote", {{"type", "image"}, {"params", {{"a=b", 1}}}}, allowed, "/o"),
               velmor::errors::CLIError);
}

}  // namespace
