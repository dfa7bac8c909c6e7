#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "output/writer.hpp"
#include "util/env.hpp"
#include "util/secrets.hpp"

namespace velmor::output {

// What one frame of a transfer's progress line shows.
struct BarFrame {
  std::string name;    // the file's name
  int64_t done = 0;    // bytes moved so far
  int64_t total = -1;  // bytes in all; -1 when unknown
  double rate = 0;     // bytes per second; 0 when nothing moved lately
};

// The progress line of a frame, at most `width` columns wide:
//   "cat-0.png  [=====>     ]  45%  90.0 MiB of 200.0 MiB  4.1 MiB/s  22s left"
// With an unknown total there is no bar, share or time left. As the width
// shrinks the bar goes first, then the middle of the name, then the time
// left, the rate and the share. Control characters of the name show as "?".
std::string render_bar(const BarFrame& frame, int width);

// "512 B", "1.5 KiB", "200.0 MiB", "3.2 GiB".
std::string format_bytes(int64_t bytes);
// format_bytes of a rate, with "/s".
std::string format_rate(double bytes_per_second);

// Columns of the terminal behind the writer; 0 when it is none or says none.
int terminal_columns(const Writer& w);

// One transfer's progress line on a terminal, redrawn in place: carriage
// return, the line, blanks over what a longer earlier line left. It shows
// only once a transfer has run for kBarDelay and is redrawn at most every
// kBarInterval, both on the injected clock. clear() erases it (blanks, then
// a carriage return), so any other text starts on a clean line; the next
// update draws it again.
class TransferBar {
 public:
  static constexpr std::chrono::milliseconds kBarDelay{1000};
  static constexpr std::chrono::milliseconds kBarInterval{100};
  // The rate is measured over about the last few seconds.
  static constexpr std::chrono::milliseconds kRateWindow{4000};

  // `columns` 0: ask the terminal behind `err` at every draw (80 when it
  // does not say).
  TransferBar(Writer& err, util::WallClock now, const util::Secrets* secrets = nullptr, int columns = 0);

  void update(std::string_view name, int64_t done, int64_t total);
  // The transfer is over: erase its line; the next update starts afresh.
  void end();
  void clear();
  bool visible() const { return shown_ > 0; }

  // A line of the caller's own (a long job's count), drawn at once in place
  // of whatever the bar shows, cut to the terminal's width. Another
  // transfer's frame replaces it.
  void show(std::string_view text);
  // The text show() drew last, erased and forgotten; empty when none.
  std::string take_shown();

 private:
  struct Sample {
    util::WallTime at;
    int64_t done;
  };
  void draw(util::WallTime at, int64_t done, int64_t total);
  int width() const;
  // Puts `line` over the one on screen.
  void put(const std::string& line);
  double rate(util::WallTime at, int64_t done) const;

  Writer& err_;
  util::WallClock now_;
  const util::Secrets* secrets_;
  int columns_;
  bool active_ = false;
  std::string name_;
  util::WallTime started_{};
  util::WallTime drawn_at_{};
  bool drawn_ = false;
  std::deque<Sample> samples_;
  size_t shown_ = 0;  // columns on screen; 0 when hidden
  std::string own_;   // the text of show(), until a transfer draws
};

}  // namespace velmor::output
