#include "output/stream.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "output/safe_text.hpp"
#include "util/error.hpp"
#include "util/strings.hpp"

namespace velmor::output {

DocumentStream::DocumentStream(const Output& out, Document doc, std::string list_key) : out_(out) {
  if (!out_.json()) {
    if (!doc.bare) buf_ = "status: " + doc.status + "\n";
    for (const auto& l : doc.lines) {
      tail_ += terminal_safe(l);
      tail_ += '\n';
    }
    write_ready();
    return;
  }
  // The members in key order, as emit_document sorts them, the list's own
  // place among them marked by a missing value.
  doc.members["schema_version"] = kSchemaVersion;
  if (!doc.status.empty()) doc.members["status"] = doc.status;
  std::vector<std::string> keys;
  for (const auto& m : doc.members.items()) {
    if (m.key() != list_key) keys.push_back(m.key());
  }
  keys.push_back(list_key);
  std::sort(keys.begin(), keys.end());
  std::string* text = &buf_;
  char sep = '{';
  for (const auto& k : keys) {
    *text += sep;
    sep = ',';
    *text += "\n  ";
    util::append_quoted(*text, k, util::QuoteStyle::kJson);
    *text += ": ";
    if (k == list_key) {
      *text += '[';
      text = &tail_;
      continue;
    }
    util::append_json(*text, doc.members[k], true, 1);
  }
  tail_ += "\n}\n";
  write_ready();
}

void DocumentStream::line(std::string_view text) {
  // Made safe line by line: a piece may end inside a character.
  buf_ += terminal_safe(text);
  buf_ += '\n';
  write_ready();
}

void DocumentStream::finish() {
  if (out_.json()) buf_ += items_ == 0 ? "]" : "\n  ]";
  buf_ += tail_;
  tail_.clear();
  write(true);
}

void DocumentStream::write(bool all) {
  // A secret that the text holds must be redacted whole, so the piece ends
  // before any that may still be going on.
  const size_t ready = all || !out_.secrets_ ? buf_.size() : out_.secrets_->redactable_prefix(buf_);
  if (ready == 0) return;
  std::string piece;
  if (ready == buf_.size()) {
    piece.swap(buf_);
    buf_.reserve(kPiece + kPiece / 4);
  } else {
    piece.assign(buf_, 0, ready);
    buf_.erase(0, ready);
  }
  // JSON is escaped already and human lines were made safe as they came.
  if (!out_.put_out(std::move(piece), true)) throw util::Error("write standard output: failed");
}

}  // namespace velmor::output
