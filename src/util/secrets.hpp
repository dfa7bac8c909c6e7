#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::util {

// The secrets one run holds (tokens, keys, passwords, client secrets),
// replaced with "[REDACTED]" wherever they appear in a text the run prints
// or records. This is exact matching, on top of the pattern scrubbing of
// service answers: it also catches a secret quoted bare or in a form no
// pattern foresees.
class Secrets {
 public:
  // Values under kMinLength bytes are not kept: redacting a three-letter
  // password everywhere would garble ordinary words in the output, and so
  // short a value is no real secret anyway.
  static constexpr size_t kMinLength = 8;

  // Keeps the value as written, in its JSON string form and in its
  // percent-encoded form. Empty and short values are ignored.
  void add(std::string_view secret);
  std::string redact(std::string text) const;
  // For a text written in pieces: how much of `text`, the part not yet
  // written, can be redacted and written now, when more may follow. The rest
  // is kept back until the next piece (or the end) comes: it may hold the
  // start of a secret, or is held by one that began in front of it.
  size_t redactable_prefix(std::string_view text) const;

 private:
  void keep(std::string form);

  mutable std::mutex mu_;
  std::vector<std::string> forms_;  // longest first
};

}  // namespace velmor::util
