#pragma once

#include <string>
#include <string_view>
#include <vector>

// Finding the few ledger lines a lookup needs without decoding the others.
namespace velmor::ledger {

// The lines that may hold one of some texts as a JSON string value, found by
// a byte search for each text's JSON string form (quotes included) as the
// ledger's writer writes it. A line that spells a text some other way needs
// an escape the writer never uses (or "\/"), so lines with such an escape
// are handed over as well: no line that decodes to one of the texts is ever
// missed, while most others are passed over unread.
class LineSearch {
 public:
  // Adds a text. Texts with characters a writer may spell more than one way
  // without an escape ("<", ">", "&", U+2028, U+2029, U+FFFD) or that are
  // not UTF-8 make every line a candidate, as does adding an empty text.
  void add(std::string_view text);
  // Every line is a candidate.
  void match_all() { all_ = true; }
  bool matches_all() const { return all_; }
  // Whether every line this search finds is found by `other` too.
  bool within(const LineSearch& other) const;

  // Calls `line` with each candidate line of `block` (whole lines, each with
  // its line feed but for a last line that lacks one), without its line
  // feed, in order, each at most once.
  template <class Fn>
  void each_candidate(std::string_view block, Fn&& line) const {
    if (all_) {
      each_line(block, line);
      return;
    }
    Hits hits(*this, block);
    for (size_t at = 0; at < block.size();) {
      const size_t hit = hits.next(at);
      if (hit == std::string_view::npos) return;
      const size_t start = line_start(block, hit);
      const size_t end = line_end(block, hit);
      line(block.substr(start, end - start));
      at = end + 1;
    }
  }

  // Calls `line` with every line of `block`, without its line feed.
  template <class Fn>
  static void each_line(std::string_view block, Fn&& line) {
    size_t at = 0;
    while (at < block.size()) {
      const size_t end = line_end(block, at);
      line(block.substr(at, end - at));
      at = end + 1;
    }
  }

 private:
  // The hits in one block, in order: of each text, and of escapes that may
  // spell one.
  class Hits {
   public:
    Hits(const LineSearch& search, std::string_view block);
    // The first hit at or after `from`; npos when none is left.
    size_t next(size_t from);

   private:
    size_t find_text(size_t i, size_t from) const;
    size_t next_escape(size_t from) const;

    const LineSearch& search_;
    std::string_view block_;
    std::vector<size_t> texts_;  // each needle's next hit (npos: none left)
    size_t escape_ = 0;          // the next odd escape
  };

  static size_t line_start(std::string_view block, size_t at);
  static size_t line_end(std::string_view block, size_t at);

  std::vector<std::string> texts_;
  std::vector<std::string> needles_;  // the texts' JSON string forms
  bool all_ = false;
};

}  // namespace velmor::ledger
