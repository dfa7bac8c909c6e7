/*
 * Holds the streamed form of a document to the bytes of the form built in memory. One helper puts
 * all records into a Document and emits it at once; the other hands them one by one to a
 * DocumentStream and then finishes it. Both start from the same Case, so a difference in the text
 * comes from the way of writing. The last test leaves documents aside and checks the rule that
 * streaming with secrets rests on: text may be redacted in pieces if each piece stops where
 * redactable_prefix says.
 */
#include "output/stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ledger/ledger.hpp"
#include "output/output.hpp"
#include "support/velmor.hpp"
#include "util/error.hpp"
#include "util/secrets.hpp"

namespace velmor::output {
namespace {

// Keeps what was written and the size of the largest single write.
class PieceWriter : public Writer {
 public:
  bool write(std::string_view bytes) override {
    text += bytes;
    largest = std::max(largest, bytes.size());
    ++writes;
    return true;
  }
  std::string text;
  size_t largest = 0;
  size_t writes = 0;
};

// The two outputs differ on purpose: one has an empty last field and the other a path, so both
// shapes go through the record writer.
ledger::Record record(std::string prompt, std::string task_id = "task_1") {
  ledger::Record r;
  r.record_version = 1;
  r.endpoint = "https://api.velmor.ai";
  r.client_request_id = "cli-0123456789abcdef01234567";
  r.task_id = std::move(task_id);
  r.state = "succeeded";
  r.model_id = "flux-2/pro";
  r.prompt = std::move(prompt);
  r.points_consumed = 0;
  r.outputs = {{0, "https://cdn/a.png", ""}, {1, "https://cdn/b.png", "/out/b.png"}};
  r.created_at = "2026-12-15T10:00:00Z";
  r.updated_at = "2026-12-15T10:00:07Z";
  return r;
}

// Shared by both builders, so the human text of an item cannot differ between them.
std::string human_line(const ledger::Record& r) { return r.state + "  " + r.prompt; }

struct Case {
  const char* name;
  std::vector<ledger::Record> items;
  util::Json members;  // besides the list
  std::vector<std::string> lines;
  std::string status = "succeeded";
  bool bare = true;
};

// The document as emit_document writes it, with the list as a tree.
std::string tree_built(const Case& c, bool json, const util::Secrets* secrets) {
  StringWriter out, err;
  Output o(out, err, json, false, secrets);
  Document d;
  d.status = c.status;
  d.members = c.members;
  d.members["tasks"] = util::Json::array();
  for (const auto& r : c.items) {
    d.members["tasks"].push_back(util::write_record(r));
    // Item lines go in ahead of the case's own lines. The stream gets the case's lines at its
    // start and must still write them after the items.
    d.lines.push_back(human_line(r));
  }
  d.lines.insert(d.lines.end(), c.lines.begin(), c.lines.end());
  d.bare = c.bare;
  o.emit_document(std::move(d));
  return out.text();
}

std::string streamed(const Case& c, bool json, const util::Secrets* secrets, PieceWriter& out) {
  StringWriter err;
  Output o(out, err, json, false, secrets);
  Document d;
  d.status = c.status;
  d.members = c.members;
  d.lines = c.lines;
  d.bare = c.bare;
  DocumentStream s(o, std::move(d), "tasks");
  for (const auto& r : c.items) {
    // The stream takes records in JSON mode and ready lines in human mode, while the tree above
    // fills both and leaves the choice to Output.
    if (s.json()) {
      s.item(r);
    } else {
      s.line(human_line(r));
    }
  }
  // Must come before the text is read: the document is complete only after this call.
  s.finish();
  return out.text;
}

TEST(DocumentStream, WritesTheBytesOfTheWholeDocument) {
  const std::string secret = "sk-live-0123456789abcdef";
  util::Secrets secrets;
  secrets.add(secret);
  // Has a quote, which JSON escapes, so the secret looks different in the output. One prompt below
  // holds it already escaped once, with a backslash before the quote.
  secrets.add("pass\"word<&>");

  std::vector<Case> cases;
  cases.push_back({"empty list", {}, {{"endpoint", "https://e"}, {"total", 0}}, {"0 record(s) for https://e"}});
  cases.push_back({"one item", {record("a lighthouse")}, {{"endpoint", "https://e"}, {"total", 1}}, {"done"}});
  cases.push_back({"unicode and escapes",
                   {record("quote \" back\\slash\nline\ttab <b>&amp; caf\xC3\xA9 \xF0\x9F\x90\x88 \xE2\x80\xA8 "
                           "\x01 bad\xFF\xFE"),
                    record("\xE9\xA2\xA8\xE6\x99\xAF", "t\"1\\"), record("", "")},
                   {{"endpoint", "https://e/\xC3\xA9<>"}, {"total", 3}, {"warning", "read-only & safe"}},
                   {}});
  Case secrets_case{"secrets to redact", {}, {{"endpoint", "https://e/" + secret}, {"total", 0}}, {secret}};
  secrets_case.items.push_back(record("uses " + secret + " twice: " + secret));
  secrets_case.items.push_back(record("a \"pass\\\"word<&>\" in quotes", secret));
  cases.push_back(secrets_case);
  // Enough items for many pieces, a secret in each at a shifting place, so
  // that pieces end at every offset within one.
  Case many{"many pieces", {}, {{"a_first", true}, {"zz_last", util::Json::array({1, 2})}}, {"last line"}};
  // The run of x grows from 0 to 96 and starts over: item 100 has 3 of them, then the secret, then
  // "100".
  for (int i = 0; i < 700; ++i) many.items.push_back(record(std::string(i % 97, 'x') + secret + std::to_string(i)));
  many.status = "partially_succeeded";
  many.bare = false;
  cases.push_back(many);
  Case no_status{"no status", {record("p")}, {{"endpoint", "e"}}, {"x"}};
  no_status.status = "";
  no_status.bare = false;
  cases.push_back(no_status);

  for (const auto& c : cases) {
    for (bool json : {true, false}) {
      for (const util::Secrets* s : std::vector<const util::Secrets*>{nullptr, &secrets}) {
        PieceWriter out;
        const std::string want = tree_built(c, json, s);
        EXPECT_EQ(streamed(c, json, s, out), want)
            << c.name << (json ? " (json)" : " (human)") << (s ? " with secrets" : "");
        // The limit is 98304 bytes for a single write, however long the list is.
        EXPECT_LE(out.largest, (96u << 10)) << c.name;
      }
    }
  }
  PieceWriter out;
  EXPECT_EQ(streamed(cases.back(), true, &secrets, out).find(secret), std::string::npos);
  PieceWriter big;
  streamed(many, true, &secrets, big);
  EXPECT_GT(big.writes, 5u) << "a long list goes out in pieces";
}

// Only finish is wrapped, so item must take this one small record without throwing and the failure
// has to surface at the end.
TEST(DocumentStream, AFailedWriteThrows) {
  StringWriter out, err;
  out.set_fail(true);
  Output o(out, err, true, false);
  DocumentStream s(o, Document{}, "tasks");
  s.item(record("p"));
  EXPECT_EQ(testing::error_of([&] { s.finish(); }), "write standard output: failed");
}

// A text redacted piece by piece, each time as far as redactable_prefix
// allows, must come out as the whole text redacted at once.
TEST(DocumentStream, SecretsAreRedactedWholeAcrossPieces) {
  // A fixed seed gives the same 300 rounds on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    util::Secrets secrets;
    std::vector<std::string> kept;
    const int count = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < count; ++i) {
      std::string s;
      const size_t n = util::Secrets::kMinLength + rng() % 6;
      // Two letters only, so secrets often overlap or begin alike, which is where a wrong cut
      // would show.
      for (size_t k = 0; k < n; ++k) s += "ab"[rng() % 2];
      secrets.add(s);
      kept.push_back(s);
    }
    std::string text;
    while (text.size() < 300) {
      if (rng() % 3 == 0) {
        const std::string& s = kept[rng() % kept.size()];
        text += s.substr(rng() % 3);  // whole, or its tail
      } else {
        text += "abx"[rng() % 3];
      }
    }
    std::string out, pending;
    for (size_t at = 0; at < text.size();) {
      const size_t n = std::min<size_t>(1 + rng() % 20, text.size() - at);
      pending.append(text, at, n);
      at += n;
      // Bytes past ready may be the start of a secret, so they stay in pending until more text
      // arrives.
      const size_t ready = secrets.redactable_prefix(pending);
      out += secrets.redact(pending.substr(0, ready));
      pending.erase(0, ready);
    }
    // No text can follow now, so the held back rest is redacted as it stands.
    out += secrets.redact(pending);
    ASSERT_EQ(out, secrets.redact(text)) << text;
  }
}

}  // namespace
}  // namespace velmor::output
