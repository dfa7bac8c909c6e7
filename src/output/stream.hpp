#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "output/output.hpp"
#include "util/record_text.hpp"

namespace velmor::output {

// A result document with one long list, written while the list is walked:
// the bytes are those Output::emit_document writes for the whole document,
// but neither the list nor its text is ever held whole, only a piece of
// bounded size at a time.
//
//   DocumentStream s(app.out(), std::move(doc), "tasks");  // the head
//   for (const auto& r : records) s.json() ? s.item(r) : s.line(text_of(r));
//   s.finish();                                            // the tail
//
// With --json the list is the member `list_key` of the document, in its
// place among the others by key order; each item is written straight from
// its record. Otherwise the lines come first (after the "status:" line
// unless the document is bare), then the document's own lines.
//
// A failed write throws util::Error, as Output::emit_document does; the
// stream is then of no further use.
class DocumentStream {
 public:
  DocumentStream(const Output& out, Document doc, std::string list_key);
  DocumentStream(const DocumentStream&) = delete;
  DocumentStream& operator=(const DocumentStream&) = delete;

  bool json() const { return out_.json(); }

  // The next item of the list (JSON form).
  template <util::Record R>
  void item(const R& r) {
    buf_ += items_++ == 0 ? "\n    " : ",\n    ";
    util::append_record_json(buf_, r, true, 2);
    write_ready();
  }
  // The next line (human form), without its line feed.
  void line(std::string_view text);
  // Writes the rest of the document.
  void finish();

 private:
  // Writes what has gathered once it is a good piece.
  void write_ready() {
    if (buf_.size() >= kPiece) write(false);
  }
  void write(bool all);

  static constexpr size_t kPiece = 64u << 10;

  const Output& out_;
  std::string buf_;
  std::string tail_;  // what follows the list
  size_t items_ = 0;
};

}  // namespace velmor::output
