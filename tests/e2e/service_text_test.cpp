// Text that the service (or another user) controls must not steer the
// terminal: every human line shows control characters as visible escapes,
// while --json and saved results keep the text as it came.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "util/strings.hpp"

using nlohmann::json;
using velmor::testing::ProcessResult;

namespace {

namespace fs = std::filesystem;

using velmor::testing::has;

// The first byte sequence in `s` that a terminal would act on, described; empty when there is none.
std::string first_unsafe(const std::string& s) {
  // No bytes are skipped after a multi-byte character, because continuation bytes lie in 0x80 to
  // 0xbf and so match neither the control test nor the lead bytes 0xc2 and 0xe2.
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Past the end this gives 0, which is outside the ranges tested below, so a sequence cut short
    // by the end of the string is not reported.
    const auto next = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return "control byte " + std::to_string(c) + " at " + std::to_string(i);
    // UTF-8 writes U+0080 to U+009F as 0xc2 followed by a byte of the same value, so U+009B, the
    // one-character form of ESC [, arrives as c2 9b.
    if (c == 0xc2 && next(1) >= 0x80 && next(1) < 0xa0) return "C1 control at " + std::to_string(i);
    // The ranges are U+202A to U+202E (embeddings and overrides) and U+2066 to U+2069 (isolates).
    if (c == 0xe2 && ((next(1) == 0x80 && next(2) >= 0xaa && next(2) <= 0xae) ||
                      (next(1) == 0x81 && next(2) >= 0xa6 && next(2) <= 0xa9))) {
      return "bidirectional control at " + std::to_string(i);
    }
  }
  return {};
}

// One kind of control text and how a human line shows it.
struct Kind {
  std::string name;
  std::string bytes;
  std::string shown;
};

// Entries must be valid UTF-8, since answer_next() passes them through json::dump(), which throws
// otherwise, and must hold no slash, since one path puts them in a file name. The C1 literal is
// split because a hex escape takes all the hex digits that follow: "\x9b2J" would be read as \x9b2
// and then J.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"title and clear screen", "\x1b]0;pwned\x07\x1b[2J", "\\x1b]0;pwned\\x07\\x1b[2J"},
      {"carriage return", "\rstatus: succeeded", "\\x0dstatus: succeeded"},
      {"backspace", "ab\b\b", "ab\\x08\\x08"},
      {"delete", "x\x7f", "x\\x7f"},
      {"C1 control", "\xc2\x9b" "2J", "\\u009b2J"},
      {"bidi override", "cat\xe2\x80\xae" "gnp.exe", "cat\\u202egnp.exe"},
      {"bidi isolate", "\xe2\x81\xa6" "x" "\xe2\x81\xa9", "\\u2066x\\u2069"},
  };
  return k;
}

// Adds `text` to every description and enumerated value of a schema.
void poison_schema(json& j, const std::string& text) {
  // Walks the whole tree in place. A "description" that is not a string, such as a schema property
  // of that name, falls through to the recursion and is searched like any other value. Scalars end
  // the walk unchanged.
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
      if (key == "description" && value.is_string()) {
        value = value.get<std::string>() + text;
      } else if (key == "enum" && value.is_array()) {
        for (auto& v : value) {
          // Enumerated numbers, booleans and nulls keep their value, so the schema's types stay
          // consistent.
          if (v.is_string()) v = v.get<std::string>() + text;
        }
      } else {
        poison_schema(value, text);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) poison_schema(v, text);
  }
}

class ServiceText : public velmor::testing::ServiceTest {
 protected:
  ServiceText() { velmor_.env()["VELMOR_TOKEN"] = emu_.token(); }

  ProcessResult here(const std::vector<std::string>& args) { return velmor_.run_here(args); }
  std::string out_dir() const { return (velmor_.workdir() / "out").string(); }

  // The "data" of the emulator's own answer to a GET.
  json real_data(const std::string& path) {
    // Asks the emulator directly, not through the program under test, so a test can alter one
    // field of an otherwise genuine answer and hand it to answer_next().
    httplib::Client c(endpoint());
    auto res = c.Get(path.c_str(), {{"Authorization", "Bearer " + emu_.token()}});
    EXPECT_TRUE(res && res->status == 200) << path;
    // The expectation above does not stop the test, so a failed request must not be dereferenced
    // here; it gives null instead.
    return res ? json::parse(res->body)["data"] : json();
  }

  // The next call of the operation is answered with this data.
  void answer_next(const std::string& operation, const json& data) {
    // A fault with status 200 and envelope code 0 passes for a success. The body is JSON held in a
    // string: dump() escapes control characters for the wire, and the client's parser turns them
    // back into the raw bytes.
    emu_.control("POST", "/faults",
                 {{"operation", operation},
                  {"kind", "http_status"},
                  {"status", 200},
                  {"content_type", "application/json"},
                  {"body", json{{"code", 0}, {"message", ""}, {"data", data}}.dump()}});
  }

  // An accepted submit of one item.
  static json submit_answer(const std::string& task_id, const json& ratio_override) {
    // ratio_override is either null or an object with "from" and "to"; the other overrides stay
    // null, so only the ratio can put text in the output.
    return {{"tasks", json::array({{{"index", 0}, {"success", true}, {"task_id", task_id}, {"task_url", ""},
                                     {"billing_status", "frozen"}, {"error", ""}, {"error_code", ""},
                                     {"error_subcode", ""}, {"retryable", false}, {"auto_retry", false},
                                     {"upstream_status", 200}, {"retry_after", 0}}})},
            {"quantity", 1},
            {"success_count", 1},
            {"failed_count", 0},
            {"pending_billing_count", 0},
            {"ratio_override", ratio_override},
            {"resolution_override", nullptr},
            {"duration_override", nullptr}};
  }
};

TEST_F(ServiceText, ControlCharactersReachNoHumanLine) {
  struct Path {
    std::string name;
    // `n` differs for every run, so paths that build a task id from it never meet the script or
    // saved file of an earlier run.
    std::function<ProcessResult(const std::string& text, int n)> run;
  };
  const std::vector<Path> paths = {
      {"models",
       [&](const std::string& text, int) {
         json data = real_data("/api/pipeline/models/endpoint");
         json& row = data["models"][0];
         row["model_id"] = row["model_id"].get<std::string>() + text;
         row["name"] = text;
         row["description"] = text;
         answer_next("EndpointModels", data);
         return here({"models", "--refresh-models"});
       }},
      {"models show",
       [&](const std::string& text, int) {
         json data = real_data("/api/pipeline/models/endpoint");
         for (auto& row : data["models"]) {
           // Only the row being shown is altered, and its model_id stays intact because the
           // command finds the model by it.
           if (row["model_id"] != "velmor-labs/param-zoo") continue;
           row["name"] = row["name"].get<std::string>() + text;
           row["description"] = text;
           poison_schema(row["request_schema"], text);
         }
         answer_next("EndpointModels", data);
         return here({"models", "show", "velmor-labs/param-zoo", "--refresh-models"});
       }},
      {"task failure text",
       [&](const std::string& text, int n) {
         const std::string id = "tsk_failed_" + std::to_string(n);
         emu_.set_task_script(id, json::array({{{"state", "failed"}, {"error", text}, {"message", text}}}));
         return here({"task", "get", id, "--no-download"});
       }},
      {"envelope message",
       [&](const std::string& text, int) {
         emu_.inject_fault("Query", velmor::testing::EmulatorFault::envelope(40001, "bad request " + text));
         return here({"task", "get", "tsk_whatever"});
       }},
      {"override value",
       [&](const std::string& text, int n) {
         answer_next("Submit", submit_answer("tsk_override_" + std::to_string(n), {{"from", text}, {"to", "16:9"}}));
         return here({"gen", "--type", "image", "-p", "a lighthouse"});
       }},
      {"task id",
       [&](const std::string& text, int) {
         answer_next("Submit", submit_answer("tsk_" + text, nullptr));
         return here({"gen", "--type", "image", "-p", "a lighthouse"});
       }},
      {"inline text result",
       [&](const std::string& text, int n) {
         const std::string id = "tsk_text_" + std::to_string(n);
         const std::string result = "line1" + text + "\n";
         emu_.set_task_script(id, json::array({{{"state", "succeeded"}, {"data", result}}}));
         auto r = here({"task", "get", id, "--output", out_dir()});
         // What is saved is the artifact, byte for byte.
         size_t saved = 0;
         // The directory is shared by all runs of this path, so files are picked by id prefix.
         // With nine paths of seven kinds, `n` runs from 42 to 48 here; the ids have equal length
         // and none is a prefix of another.
         for (const auto& entry : fs::directory_iterator(out_dir())) {
           if (entry.path().filename().string().rfind(id, 0) != 0) continue;
           ++saved;
           EXPECT_EQ(velmor::testing::read_file(entry.path()), result);
         }
         // Without this count the loop would pass when nothing was saved.
         EXPECT_EQ(saved, 1u);
         return r;
       }},
      {"listed prompt",
       [&](const std::string& text, int) {
         // The prompt has to be recorded by a successful run first; only the output of the listing
         // is returned for checking.
         EXPECT_EQ(here({"gen", "--type", "image", "-p", "a lighthouse " + text}).exit_code, 0);
         return here({"task", "list"});
       }},
      {"upload file name",
       [&](const std::string& text, int) {
         const fs::path file = velmor_.workdir() / ("cat" + text + ".png");
         velmor::testing::write_file(file, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'p'));
         return here({"gen", "--type", "image", "-p", "a lighthouse", "--image", file.string()});
       }},
  };

  int n = 0;
  for (const auto& path : paths) {
    for (const auto& kind : kinds()) {
      SCOPED_TRACE(path.name + " x " + kind.name);
      ProcessResult r = path.run(kind.bytes, n++);
      // A run that never made the expected call would otherwise leave its fault to answer the next
      // one.
      emu_.clear_faults();
      EXPECT_EQ(first_unsafe(r.out), "") << r.out;
      EXPECT_EQ(first_unsafe(r.err), "") << r.err;
      // Shown escaped: by the output channel, or already quoted by the message that holds it.
      const std::string quoted = velmor::util::quote(kind.bytes);
      // Output that simply dropped the text would pass both checks above, so its escaped form must
      // be present too. quote() adds a quotation mark at each end, which substr() removes before
      // the search.
      EXPECT_TRUE(has(r.out + r.err, kind.shown) || has(r.out + r.err, quoted.substr(1, quoted.size() - 2)))
          << "the text reached the user escaped:\n" << r.out << r.err;
    }
  }
}

TEST_F(ServiceText, JsonKeepsTheTextAsReceived) {
  const std::string text = "line1\x1b]0;pwned\x07\x1b[2J\rFAKE\xe2\x80\xae" "X";
  emu_.set_task_script("tsk_json", json::array({{{"state", "succeeded"}, {"data", text}}}));
  auto r = here({"--json", "task", "get", "tsk_json", "--no-download"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The JSON writer escapes the control characters itself; the document holds the text as it came.
  for (char c : r.out) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n') << static_cast<int>(c);
  // Parsing undoes the writer's escapes, so equality here means that no byte was lost, replaced or
  // escaped twice. Inline text is delivered in the "url" member.
  EXPECT_EQ(json::parse(r.out)["outputs"][0]["url"], text);
}

}  // namespace
