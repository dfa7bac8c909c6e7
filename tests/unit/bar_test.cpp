#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "output/bar.hpp"
#include "output/output.hpp"

using namespace velmor;
using namespace velmor::output;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kMiB = 1 << 20;

// Columns as a terminal counts them for the texts these tests use: one per
// character, two for the CJK ones.
int columns(const std::string& s) {
  int n = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    n += len == 3 && b >= 0xE3 ? 2 : 1;
    i += len;
  }
  return n;
}

}  // namespace

TEST(BarRender, LinesForWidthsTotalsAndRates) {
  // Literals only, no std::string in the table: GCC 12 at -O3 takes the
  // clean-up of a table of strings for a read of uninitialized ones.
  struct Frame {
    const char* name;
    int64_t done;
    int64_t total;
    double rate;
  };
  struct Case {
    const char* what;
    Frame frame;
    int width;
    const char* want;
  };
  const Case cases[] = {
      {"everything fits", {"cat-0.png", 90 * kMiB, 200 * kMiB, 4.0 * kMiB}, 100,
       "cat-0.png  [=============>                ]   45%  90.0 MiB of 200.0 MiB  4.0 MiB/s  28s left"},
      {"the bar is capped on a wide terminal", {"a.mp4", 50, 100, 10}, 200,
       "a.mp4  [===============>              ]   50%  50 B of 100 B  10 B/s  5s left"},
      {"unknown total: no bar, share or time left", {"clip-0.bin", 3 * kMiB, -1, 1.5 * kMiB}, 100,
       "clip-0.bin  3.0 MiB  1.5 MiB/s"},
      {"stalled: no time left", {"a.mp4", 10, 100, 0}, 80, "a.mp4  [===>                          ]   10%  10 B of 100 B  0 B/s"},
      {"finished", {"a.mp4", 100, 100, 7}, 60, "a.mp4  [======================]  100%  100 B of 100 B  7 B/s"},
      {"an empty file is complete", {"e.txt", 0, 0, 0}, 60, "e.txt  [==========================]  100%  0 B of 0 B  0 B/s"},
      {"hours left", {"big.mp4", 0, 4000 * kMiB, 1.0 * kMiB}, 90,
       "big.mp4  [>                             ]    0%  0 B of 3.9 GiB  1.0 MiB/s  1h6m40s left"},
      {"narrow: the bar goes first", {"cat-0.png", 90 * kMiB, 200 * kMiB, 4.0 * kMiB}, 60,
       "cat-0.png   45%  90.0 MiB of 200.0 MiB  4.0 MiB/s  28s left"},
      {"narrower: the name's middle goes", {"t_0123456789abcdef0123456789-0.mp4", 90 * kMiB, 200 * kMiB, 4.0 * kMiB}, 64,
       "t_012...-0.mp4   45%  90.0 MiB of 200.0 MiB  4.0 MiB/s  28s left"},
      {"then the time left", {"cat-0.png", 90 * kMiB, 200 * kMiB, 4.0 * kMiB}, 49,
       "cat-0.png   45%  90.0 MiB of 200.0 MiB  4.0 MiB/s"},
      {"then the rate", {"cat-0.png", 90 * kMiB, 200 * kMiB, 4.0 * kMiB}, 38, "cat-0.png   45%  90.0 MiB of 200.0 MiB"},
      {"then the share", {"cat-0.png", 90 * kMiB, 200 * kMiB, 4.0 * kMiB}, 32, "cat-0.png  90.0 MiB of 200.0 MiB"},
      {"and the name below its least", {"cat-0.png", 90 * kMiB, 200 * kMiB, 4.0 * kMiB}, 30,
       "ca...ng  90.0 MiB of 200.0 MiB"},
      {"at the very least the bytes", {"cat-0.png", 90 * kMiB, 200 * kMiB, 4.0 * kMiB}, 12, "90.0 MiB of "},
      {"control characters cannot reach the terminal", {"a\x1b[2Jb\x07.png", 1, -1, 0}, 80, "a?[2Jb?.png  1 B  0 B/s"},
      {"bytes that are not UTF-8", {"a\xff\xc3.png", 1, -1, 0}, 80, "a??.png  1 B  0 B/s"},
      {"no width: 80 columns", {"a.mp4", 50, 100, 10}, 0,
       "a.mp4  [===============>              ]   50%  50 B of 100 B  10 B/s  5s left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BarFrame frame{c.frame.name, c.frame.done, c.frame.total, c.frame.rate};
    EXPECT_EQ(render_bar(frame, c.width), c.want);
  }
}

TEST(BarRender, NeverWiderThanTheTerminal) {
  const BarFrame frames[] = {
      {"t_0123456789abcdef0123456789-0.mp4", 123456789, 987654321, 2.5 * kMiB},
      {"\xe5\x8a\xa8\xe7\x94\xbb\xe7\x89\x87\xe6\xae\xb5-\xe6\x9c\x80\xe7\xbb\x88\xe7\x89\x88.mp4", 5 * kMiB, 9 * kMiB,
       512},
      {"x", 7, -1, 0},
  };
  for (const BarFrame& f : frames) {
    for (int width = 1; width <= 160; ++width) {
      const std::string line = render_bar(f, width);
      EXPECT_LE(columns(line), width) << f.name << " at " << width << ": " << line;
    }
  }
}

TEST(BarRender, ByteCountsAndRates) {
  const std::pair<int64_t, const char*> sizes[] = {
      {0, "0 B"},           {1023, "1023 B"},           {1024, "1.0 KiB"}, {1536, "1.5 KiB"},
      {kMiB - 1, "1.0 MiB"}, {200 * kMiB, "200.0 MiB"}, {int64_t{3435973837}, "3.2 GiB"}, {-5, "0 B"},
  };
  for (const auto& [bytes, want] : sizes) EXPECT_EQ(format_bytes(bytes), want) << bytes;
  EXPECT_EQ(format_rate(0), "0 B/s");
  EXPECT_EQ(format_rate(512.4), "512 B/s");
  EXPECT_EQ(format_rate(4.0 * kMiB), "4.0 MiB/s");
}

namespace {

// A bar on a fixed 100-column terminal whose clock the test moves.
struct BarOnClock {
  StringWriter err;
  std::shared_ptr<util::WallTime> t = std::make_shared<util::WallTime>(std::chrono::system_clock::now());
  TransferBar bar{err, [t = t] { return *t; }, nullptr, 100};

  void at(std::chrono::milliseconds since_start, int64_t done, int64_t total, util::WallTime start) {
    *t = start + since_start;
    bar.update("v.mp4", done, total);
  }
};

}  // namespace

// Nothing shows for the first second, then one line redrawn at most every
// tenth of a second; the rate is that of the last few seconds; clearing and
// ending erase the line exactly.
TEST(TransferBar, ShowsAfterASecondAndMeasuresTheRecentRate) {
  BarOnClock b;
  const util::WallTime start = *b.t;
  b.at(0ms, 0, 10 * kMiB, start);
  b.at(900ms, 1 * kMiB, 10 * kMiB, start);
  EXPECT_EQ(b.err.text(), "") << "a transfer under a second shows nothing";

  b.at(1000ms, 2 * kMiB, 10 * kMiB, start);
  const std::string first = b.err.text();
  EXPECT_EQ(first.rfind('\r'), 0u);
  EXPECT_NE(first.find("2.0 MiB of 10.0 MiB  2.0 MiB/s  4s left"), std::string::npos) << first;
  EXPECT_EQ(first.find('\n'), std::string::npos);

  b.at(1050ms, 3 * kMiB, 10 * kMiB, start);
  EXPECT_EQ(b.err.text(), first) << "redrawn too soon";

  // Fast for two seconds, then nothing moves: the rate falls to 0 once the
  // fast part has left the window, and the time left goes with it.
  b.at(2000ms, 8 * kMiB, 10 * kMiB, start);
  for (int ms = 2100; ms <= 8000; ms += 100) b.at(std::chrono::milliseconds(ms), 8 * kMiB, 10 * kMiB, start);
  const std::string text = b.err.text();
  const std::string last = text.substr(text.rfind('\r'));
  EXPECT_NE(last.find("8.0 MiB of 10.0 MiB  0 B/s"), std::string::npos) << last;
  EXPECT_EQ(last.find("left"), std::string::npos) << last;

  const size_t before = b.err.text().size();
  const size_t width = columns(last.substr(1));
  b.bar.clear();
  EXPECT_EQ(b.err.text().substr(before), "\r" + std::string(width, ' ') + "\r");
  EXPECT_FALSE(b.bar.visible());
  b.bar.clear();
  EXPECT_EQ(b.err.text().size(), before + width + 2) << "a hidden bar is not erased again";

  // The next update draws it again at once; ending erases it.
  b.at(8010ms, 9 * kMiB, 10 * kMiB, start);
  EXPECT_TRUE(b.bar.visible());
  b.bar.end();
  EXPECT_FALSE(b.bar.visible());
  EXPECT_EQ(b.err.text().back(), '\r');

  // A new transfer starts its own second.
  const size_t ended = b.err.text().size();
  b.at(8020ms, 0, 100, start);
  b.at(8900ms, 50, 100, start);
  EXPECT_EQ(b.err.text().size(), ended);
}

// A shorter line covers what the longer one before it left.
TEST(TransferBar, ShorterLineBlanksTheRest) {
  StringWriter err;
  auto t = std::make_shared<util::WallTime>(std::chrono::system_clock::now());
  const util::WallTime start = *t;
  TransferBar bar(err, [t] { return *t; }, nullptr, 100);
  bar.update("v.mp4", 0, -1);
  *t = start + 2s;
  bar.update("v.mp4", 900 * kMiB, -1);
  const std::string long_line = err.text();
  *t = start + 10s;
  bar.update("v.mp4", 900 * kMiB, -1);
  const std::string second = err.text().substr(long_line.size());
  EXPECT_EQ(columns(second.substr(1)), columns(long_line.substr(1))) << "[" << second << "]";
  EXPECT_EQ(second.back(), ' ');
}

namespace {

// Both ends of a pseudo-terminal; what is written to the slave is read back
// from the master.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    if (const char* name = ::ptsname(master)) slave = ::open(name, O_RDWR | O_NOCTTY);
    termios t{};
    if (slave >= 0 && ::tcgetattr(slave, &t) == 0) {
      ::cfmakeraw(&t);  // bytes as written, no "\r" added to "\n"
      ::tcsetattr(slave, TCSANOW, &t);
    }
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 24;
    ::ioctl(master, TIOCSWINSZ, &ws);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  std::string read() const {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
  }
};

}  // namespace

// The switch: only on a terminal, without --quiet and --json, and only with
// a clock to measure the transfer by. Any other line erases the bar first.
TEST(TransferBar, OutputShowsItOnlyOnATerminalWithoutQuietOrJson) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  FdWriter tty(pty.slave);
  StringWriter out, pipe;
  auto t = std::make_shared<util::WallTime>(std::chrono::system_clock::now());
  util::WallClock clock = [t] { return *t; };
  struct Case {
    const char* what;
    Writer* err;
    bool json, quiet, with_clock, shows;
  };
  const Case cases[] = {
      {"terminal", &tty, false, false, true, true},     {"--json", &tty, true, false, true, false},
      {"--quiet", &tty, false, true, true, false},      {"no clock", &tty, false, false, false, false},
      {"not a terminal", &pipe, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Output o(out, *c.err, c.json, c.quiet, nullptr, c.with_clock ? clock : util::WallClock());
    EXPECT_EQ(o.shows_bar(), c.shows);
  }

  Output o(out, tty, false, false, nullptr, clock);
  o.transfer_progress("v.mp4", 0, 1000);
  *t += 1500ms;
  o.transfer_progress("v.mp4", 600, 1000);
  const std::string bar = pty.read();
  ASSERT_EQ(bar.rfind("\rv.mp4  [", 0), 0u) << bar;
  const size_t width = static_cast<size_t>(columns(bar.substr(1)));
  EXPECT_LE(width, 99u) << "one column short of the edge";

  o.progress("saving");
  EXPECT_EQ(pty.read(), "\r" + std::string(width, ' ') + "\rsaving\n");
  *t += 100ms;
  o.transfer_progress("v.mp4", 700, 1000);
  EXPECT_EQ(pty.read().rfind("\rv.mp4  [", 0), 0u);
  o.emit_line("result on stdout");
  EXPECT_EQ(pty.read(), "\r" + std::string(width, ' ') + "\r") << "the bar leaves before stdout is written";
  EXPECT_EQ(out.text(), "result on stdout\n");
  *t += 100ms;
  o.transfer_progress("v.mp4", 800, 1000);
  (void)pty.read();
  o.transfer_end();
  EXPECT_EQ(pty.read(), "\r" + std::string(width, ' ') + "\r");
  o.warn("w");
  EXPECT_EQ(pty.read(), "warning: w\n");

  // Without a terminal the same calls leave stderr exactly as before.
  Output plain(out, pipe, false, false, nullptr, clock);
  plain.transfer_progress("v.mp4", 0, 1000);
  *t += 5s;
  plain.transfer_progress("v.mp4", 1000, 1000);
  plain.transfer_end();
  plain.progress("saving");
  EXPECT_EQ(pipe.text(), "saving\n");
}
