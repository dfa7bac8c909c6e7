/*
 * Turns byte counts into a one-line progress display redrawn in place. update() takes timed
 * samples and decides whether a frame is due, draw() has render_bar() fit the facts to the width,
 * and put() writes the line and records its columns in shown_. Later writes blank out that many
 * columns, so text for this line has to go through put() or clear(). show() puts the caller's text
 * on the same line, and own_ holds it until a transfer's frame or take_shown() drops it.
 */
#include "output/bar.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "util/duration.hpp"
#include "util/strings.hpp"

namespace velmor::output {

namespace {

constexpr int kDefaultColumns = 80;
constexpr int kMinBarInner = 10;
constexpr int kMaxBarInner = 30;
constexpr int kMinName = 12;
const std::string kGap = "  ";

// One character of a name as the terminal shows it.
struct Glyph {
  std::string bytes;
  int columns;
};

// Characters most terminals draw two columns wide.
bool is_wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F900 && c <= 0x1F9FF) ||
         (c >= 0x20000 && c <= 0x3FFFD);
}

// The name's characters; a control character or a byte that is not UTF-8
// becomes "?", so a file name cannot move the cursor or change the
// terminal's state.
std::vector<Glyph> glyphs_of(std::string_view s) {
  std::vector<Glyph> out;
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    const size_t len = util::utf8_decode(s, i, c);
    if (len == 0 || c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      out.push_back({"?", 1});
      // A byte that does not decode is passed alone, so the loop moves on and can resume at the
      // next valid character; a two-byte control such as U+0085 is passed whole and gives one "?".
      i += len == 0 ? 1 : len;
      continue;
    }
    out.push_back({std::string(s.substr(i, len)), is_wide(c) ? 2 : 1});
    i += len;
  }
  return out;
}

int columns_of(const std::vector<Glyph>& g) {
  int n = 0;
  for (const auto& x : g) n += x.columns;
  return n;
}

std::string text_of(const std::vector<Glyph>& g) {
  std::string s;
  for (const auto& x : g) s += x.bytes;
  return s;
}

// The name cut to `width` columns: its start, "...", and its end, which
// holds the extension.
std::string shorten(const std::vector<Glyph>& name, int width) {
  if (columns_of(name) <= width) return text_of(name);
  if (width <= 3) return std::string(static_cast<size_t>(std::max(width, 0)), '.');
  const int keep = width - 3;
  // The head gets half of what the dots leave, rounded down, and the tail the rest: width 12 keeps
  // 9, up to 4 in front and 5 behind. A column the head cannot fill because a wide character comes
  // next passes to the tail.
  const int head_width = keep / 2;
  std::string head, tail;
  int used = 0;
  size_t h = 0;
  for (; h < name.size() && used + name[h].columns <= head_width; ++h) {
    head += name[h].bytes;
    used += name[h].columns;
  }
  int tail_used = 0;
  for (size_t t = name.size(); t > h && used + tail_used + name[t - 1].columns <= keep; --t) {
    tail = name[t - 1].bytes + tail;
    tail_used += name[t - 1].columns;
  }
  return head + "..." + tail;
}

std::string bar_of(int inner, int64_t done, int64_t total) {
  if (total <= 0 || done >= total) return "[" + std::string(static_cast<size_t>(inner), '=') + "]";
  // 50 of 100 bytes at 20 columns give 10 "=", the ">" and 9 blanks. The cap of inner - 1 keeps a
  // column for the ">", so an unfinished transfer does not look full.
  const int filled = std::clamp(static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * inner), 0,
                                inner - 1);
  return "[" + std::string(static_cast<size_t>(filled), '=') + ">" +
         std::string(static_cast<size_t>(inner - filled - 1), ' ') + "]";
}

}  // namespace

std::string format_bytes(int64_t bytes) {
  if (bytes < 1024) return util::format("%lld B", static_cast<long long>(std::max<int64_t>(bytes, 0)));
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // Chosen after rounding, so 1048575 bytes show as 1.0 MiB, not 1024.0 KiB.
  while (std::round(v * 10) / 10 >= 1024.0 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  return util::format("%.1f %s", v, kUnits[unit]);
}

std::string format_rate(double bytes_per_second) {
  // Negated so that NaN also ends here and does not reach llround().
  if (!(bytes_per_second > 0)) return "0 B/s";
  return format_bytes(std::llround(bytes_per_second)) + "/s";
}

std::string render_bar(const BarFrame& frame, int width) {
  if (width <= 0) width = kDefaultColumns;
  const bool known = frame.total >= 0;
  const int64_t done = std::max<int64_t>(frame.done, 0);

  // The facts beside the name, in the order they are given up.
  std::string sizes = known ? format_bytes(done) + " of " + format_bytes(frame.total) : format_bytes(done);
  std::string share, rate, left;
  if (known) {
    // An empty file counts as complete, which also avoids dividing by zero. The share is cut, not
    // rounded, so 999 of 1000 bytes show 99%; the clamp holds when done exceeds the total.
    const int64_t pct = frame.total == 0 ? 100 : std::clamp<int64_t>(
        static_cast<int64_t>(static_cast<double>(done) * 100.0 / static_cast<double>(frame.total)), 0, 100);
    share = util::format("%3lld%%", static_cast<long long>(pct));
  }
  rate = format_rate(frame.rate);
  if (known && frame.rate > 0 && done < frame.total) {
    const double secs = std::ceil(static_cast<double>(frame.total - done) / frame.rate);
    left = util::format_duration(std::chrono::seconds(static_cast<int64_t>(std::min(secs, 359999.0)))) + " left";
  }

  const std::vector<Glyph> name = glyphs_of(frame.name);
  const int name_cols = columns_of(name);
  // Each level gives up one more fact: the time left, then the rate, then the share. Within a
  // level a bar is tried first, then the name without one. At width 79, a 9-column name and 48
  // columns of facts leave room for 29, of which 16 remain inside the brackets.
  for (int level = 0; level < 4; ++level) {
    std::vector<std::string> facts;
    if (level < 3 && !share.empty()) facts.push_back(share);
    facts.push_back(sizes);
    if (level < 2) facts.push_back(rate);
    if (level < 1 && !left.empty()) facts.push_back(left);
    const std::string info = util::join(facts, kGap);
    const int room = width - static_cast<int>(info.size()) - static_cast<int>(kGap.size());
    if (known && room - name_cols - 2 - static_cast<int>(kGap.size()) >= kMinBarInner) {
      const int inner = std::min(kMaxBarInner, room - name_cols - 2 - static_cast<int>(kGap.size()));
      return text_of(name) + kGap + bar_of(inner, done, frame.total) + kGap + info;
    }
    if (room >= std::min(name_cols, kMinName) || (level == 3 && room >= 4)) {
      return shorten(name, room) + kGap + info;
    }
  }
  // Narrower still: as much of the byte count as fits.
  return sizes.substr(0, static_cast<size_t>(std::max(width, 0)));
}

int terminal_columns(const Writer& w) {
  winsize ws{};
  if (w.fd() < 0 || ::ioctl(w.fd(), TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

TransferBar::TransferBar(Writer& err, util::WallClock now, const util::Secrets* secrets, int columns)
    : err_(err), now_(std::move(now)), secrets_(secrets), columns_(columns) {}

void TransferBar::update(std::string_view name, int64_t done, int64_t total) {
  const util::WallTime at = now_();
  // A new name starts a new transfer even without end(); shown_ is kept, so the old line is still
  // blanked out.
  if (!active_ || name != name_) {
    active_ = true;
    name_ = std::string(name);
    started_ = at;
    drawn_ = false;
    samples_.clear();
  }
  // A transfer that starts over (a redirect sends the body again) measures afresh.
  if (!samples_.empty() && done < samples_.back().done) samples_.clear();
  // Samples are at least kBarInterval apart, which bounds the queue. The trimming below drops the
  // front only once the second is a full window old, so the rate of a longer transfer spans at
  // least 4 seconds, and sinks to 0 if updates keep reporting the same count.
  if (samples_.empty() || at - samples_.back().at >= kBarInterval) samples_.push_back({at, done});
  while (samples_.size() > 2 && at - samples_[1].at >= kRateWindow) samples_.pop_front();

  if (at - started_ < kBarDelay) return;
  // After clear() the line is hidden, so this limit is skipped and the next update redraws at
  // once.
  if (drawn_ && visible() && at - drawn_at_ < kBarInterval) return;
  draw(at, done, total);
}

double TransferBar::rate(util::WallTime at, int64_t done) const {
  if (samples_.empty()) return 0;
  const Sample& first = samples_.front();
  const double secs = std::chrono::duration<double>(at - first.at).count();
  if (secs <= 0) return 0;
  return static_cast<double>(done - first.done) / secs;
}

int TransferBar::width() const {
  const int width = columns_ > 0 ? columns_ : terminal_columns(err_);
  return width > 0 ? width : kDefaultColumns;
}

void TransferBar::put(const std::string& line) {
  const size_t cols = static_cast<size_t>(columns_of(glyphs_of(line)));
  std::string text = "\r" + line;
  if (shown_ > cols) text += std::string(shown_ - cols, ' ');
  err_.write(text);
  shown_ = std::max<size_t>(cols, 1);
}

void TransferBar::draw(util::WallTime at, int64_t done, int64_t total) {
  // Redacted before render_bar() shortens it, as a secret cut in half would no longer match.
  BarFrame frame{secrets_ ? secrets_->redact(name_) : name_, done, total, rate(at, done)};
  // One column short of the edge: a line that fills the last column makes
  // some terminals wrap, and the carriage return would then miss the line.
  put(render_bar(frame, width() - 1));
  own_.clear();
  drawn_ = true;
  drawn_at_ = at;
}

void TransferBar::show(std::string_view text) {
  // Kept as given: redaction and cutting touch just the copy on screen, so take_shown() returns
  // the whole text.
  own_ = std::string(text);
  std::string line;
  int room = width() - 1;
  for (const Glyph& g : glyphs_of(secrets_ ? secrets_->redact(own_) : own_)) {
    if ((room -= g.columns) < 0) break;
    line += g.bytes;
  }
  put(line);
}

std::string TransferBar::take_shown() {
  // With no text from show(), the screen may hold a transfer's frame, which is left alone.
  if (own_.empty()) return {};
  clear();
  return std::exchange(own_, {});
}

void TransferBar::clear() {
  if (!visible()) return;
  err_.write("\r" + std::string(shown_, ' ') + "\r");
  shown_ = 0;
}

void TransferBar::end() {
  clear();
  // Makes the next update a new transfer even under the same name.
  active_ = false;
  samples_.clear();
}

}  // namespace velmor::output
