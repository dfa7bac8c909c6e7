/*
 * Checks the util helpers by value: tables of inputs and exact expected outputs for JSON text,
 * durations, quoting, timestamps and redaction, then scenarios for error chains, cancellation and
 * worker threads. The table tests loop over their cases with EXPECT, so one bad row does not hide
 * the next, and stream the input so a failure names its row. The cancellation tests take no real
 * time, since signals are plain calls and the clock is a variable. The worker test uses real
 * threads, so what its jobs share is atomic or locked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "util/context.hpp"
#include "util/duration.hpp"
#include "util/error.hpp"
#include "util/interrupts.hpp"
#include "util/json.hpp"
#include "util/secrets.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"
#include "util/workers.hpp"

using namespace velmor::util;

TEST(JsonWriter, FloatsTakeTheShortestRoundTripForm) {
  // Plain digits give way to an exponent at both ends of the range: 1e-6 is still 0.000001 but
  // 1e-7 is not, and 1e21 becomes 1e+21. A whole number loses its point, and 0.1 + 0.2 needs all
  // 17 digits to read back as the same double.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.8, "0.8"},        {5.0, "5"},         {100.0, "100"},       {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},  {1e21, "1e+21"},    {1e-6, "0.000001"},   {123456.789, "123456.789"},
      {12345678901234567890.0, "12345678901234567000"},              {0.0, "0"},
      {-2.5, "-2.5"},      {1e100, "1e+100"},  {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(format_float(value), want) << value;
}

TEST(JsonWriter, EscapesHtmlAndLineSeparatorsAndReplacesInvalidUtf8) {
  Json j = "<a href=\"x\">&</a>\xff\xe2\x80\xa8\x01\t\xc3\xa9";
  EXPECT_EQ(to_json(j), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\ufffd\u2028\u0001\t)" "\xc3\xa9\"");
}

TEST(JsonWriter, RecordsKeepDeclaredOrderAndMapsAreSorted) {
  Json rec = Json::object();
  rec["zeta"] = 1;
  // Json prints keys in the order they were added, while a Value sorts them, so b goes in first
  // here but a comes out first. The 1.0 also prints as 1.
  rec["alpha"] = Value{{"b", 2}, {"a", 1.0}};
  rec["empty_list"] = Json::array();
  rec["empty_map"] = Json::object();
  // Indenting by two spaces is the default, and empty containers stay closed on one line. Passing
  // false below drops all of the spacing.
  EXPECT_EQ(to_json(rec), "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"a\": 1,\n    \"b\": 2\n  },\n"
                          "  \"empty_list\": [],\n  \"empty_map\": {}\n}");
  EXPECT_EQ(to_json(rec, false), R"({"zeta":1,"alpha":{"a":1,"b":2},"empty_list":[],"empty_map":{}})");
}

TEST(JsonWriter, ValuesReadBackKeepIntegersAndFloatsApart) {
  // The big number is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold
  // exactly, so it must be kept as unsigned.
  Value v = Value::parse(R"({"n":5,"f":5.0,"big":18446744073709551615,"neg":-3})");
  EXPECT_EQ(to_json(v, false), R"({"big":18446744073709551615,"f":5,"n":5,"neg":-3})");
  // Both 5 and 5.0 print as 5, so the text above cannot show a lost type; only these two checks
  // can.
  EXPECT_TRUE(v["n"].is_number_integer());
  EXPECT_TRUE(v["f"].is_number_float());
}

TEST(Duration, ParsesTheHourMinuteSecondNotation) {
  using namespace std::chrono;
  // Parts add up, so 1h2m5s is 3600 + 120 + 5 = 3725 seconds. A part may have a fraction, even
  // without a leading digit, and zero is the one number accepted without a unit.
  const std::vector<std::pair<std::string, Duration>> cases = {
      {"300s", seconds(300)},          {"1.5m", seconds(90)},     {"1h30m", minutes(90)},
      {"-5s", seconds(-5)},            {"0", Duration::zero()},   {"250ms", milliseconds(250)},
      {"1h2m5s", seconds(3725)},       {"+2s", seconds(2)},       {"1.5s", milliseconds(1500)},
      {".5s", milliseconds(500)},      {"3us", microseconds(3)},  {"10ns", nanoseconds(10)},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_duration(text), want) << text;
}

TEST(Duration, RefusesBareNumbersAndGarbage) {
  // A sign is accepted only in front of the whole text, which is why 1h-5m fails, and a count of
  // hours too large for the type must throw instead of wrapping.
  for (const char* bad : {"5", "", "-", "s", "1x", "1.s.", "abc", "1h-5m", "99999999999999999999h"}) {
    EXPECT_THROW(parse_duration(bad), Error) << bad;
  }
  // The loop above already checks that a bare 5 throws; this second call reads the message, which
  // must quote the input.
  try {
    parse_duration("5");
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "time: missing unit in duration \"5\"");
  }
}

TEST(Duration, PrintsTheCompactForm) {
  using namespace std::chrono;
  // From one minute up the smaller units are printed even when zero, as in 10m0s and 2h0m0s. Below
  // one second the unit changes instead, so 1500 microseconds give 1.5ms.
  const std::vector<std::pair<Duration, std::string>> cases = {
      {seconds(45), "45s"},          {seconds(90), "1m30s"},     {minutes(10), "10m0s"},
      {seconds(3725), "1h2m5s"},     {milliseconds(1500), "1.5s"}, {Duration::zero(), "0s"},
      {milliseconds(250), "250ms"},  {minutes(3), "3m0s"},       {seconds(-5), "-5s"},
      {microseconds(1500), "1.5ms"}, {hours(2), "2h0m0s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(format_duration(d), want) << want;
}

TEST(Strings, QuoteMatchesTheQuotedStringNotation) {
  EXPECT_EQ(quote("ftp://x"), "\"ftp://x\"");
  EXPECT_EQ(quote("a\"b\\c\n\x01"), R"("a\"b\\c\n\x01")");
  // A byte that is not valid UTF-8 is shown as a hex escape, so the output stays readable and the
  // byte can still be told.
  EXPECT_EQ(quote("\xff"), R"("\xff")");
  EXPECT_EQ(quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(quote("\a\v\x7f<&>\xc2\x85\xe2\x80\xa8\xef\xbb\xbf"), R"("\a\v\x7f<&>\u0085\u2028\ufeff")");
}

TEST(Strings, InvalidUtf8BecomesOneReplacementPerByte) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  // The count follows the bytes, not the broken sequences: e2 82 without its third byte gives two
  // replacements, and the x after the four bad bytes survives.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc0\xaf", r + r},                    // overlong "/"
      {"\xed\xa0\x80", r + r + r},              // surrogate
      {"\xf4\x90\x80\x80x", r + r + r + r + "x"},  // above U+10FFFF
      {"a\xe2\x82", "a" + r + r},              // cut short
  };
  // The failing input is shown through quote because its raw bytes would not be valid text in the
  // test output.
  for (const auto& [in, want] : cases) EXPECT_EQ(to_valid_utf8(in), want) << quote(in);
}

TEST(Time, ReadsRfc3339AndWritesUtcInWholeSeconds) {
  // An offset is subtracted to reach UTC, so 01:30 at +01:30 is midnight. Lower-case t and z are
  // accepted, a fraction is cut off and not rounded, and second 60 rolls over into the next
  // minute, here as far as the next year.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2030-01-01T00:00:00Z", "2030-01-01T00:00:00Z"},
      {"2030-01-01t01:30:00+01:30", "2030-01-01T00:00:00Z"},
      {"2029-12-31T19:00:00-05:00", "2030-01-01T00:00:00Z"},
      {"2030-01-01T00:00:00.999999999999z", "2030-01-01T00:00:00Z"},
      {"2029-12-31T23:59:60Z", "2030-01-01T00:00:00Z"},
      // Beyond the nanosecond clock's end in 2262.
      {"2300-06-15T12:30:45Z", "2300-06-15T12:30:45Z"},
      {"4040-02-29T23:59:60Z", "4040-03-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& [text, want] : cases) {
    auto t = parse_rfc3339(text);
    // ASSERT leaves the test here, since the next line dereferences the optional.
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(format_rfc3339_utc(*t), want) << text;
  }
  using namespace std::chrono;
  // 270 years of 365 days are 98550, plus 65 leap days: 67 multiples of four from 2032 to 2296,
  // less 2100 and 2200. The result is 98615, a span that also crosses 2262.
  EXPECT_EQ(*parse_rfc3339("2300-01-01T00:00:00Z") - *parse_rfc3339("2030-01-01T00:00:00Z"), days(98615));
  EXPECT_EQ(format_rfc3339_utc(system_clock::time_point(seconds(1)) + milliseconds(999)), "1970-01-01T00:00:01Z");

  // The near misses matter most: second 61 fails although 60 passes, 2100 is no leap year, an
  // offset needs its colon, and a point needs digits after it.
  for (const char* bad : {"", "2030-01-01T00:00:00", "2030-01-01 00:00:00Z", " 2030-01-01T00:00:00Z",
                          "2030-01-01T00:00:00Z ", "+030-01-01T00:00:00Z", "2030-1-01T00:00:00Z",
                          "2030-01-01T24:00:00Z", "2030-01-01T00:60:00Z", "2030-01-01T00:00:61Z",
                          "2030-02-30T00:00:00Z", "2100-02-29T00:00:00Z", "2030-13-01T00:00:00Z",
                          "2030-00-01T00:00:00Z", "2030-01-00T00:00:00Z", "2030-01-01T00:00:00.Z",
                          "2030-01-01T00:00:00+24:00", "2030-01-01T00:00:00+0100", "2030-01-01T00:00:00+01:60"}) {
    EXPECT_EQ(parse_rfc3339(bad), std::nullopt) << bad;
  }
}

TEST(Strings, TrueValues) {
  // Case and surrounding blanks are ignored, and blank text is false. An unknown word counts as
  // true, as the last entry below shows.
  for (const char* f : {"", "  ", "0", "no", "off", "false", "FALSE", " Off "}) EXPECT_FALSE(is_truthy(f)) << f;
  for (const char* t : {"1", "yes", "true", "TRUE", "on", "anything"}) EXPECT_TRUE(is_truthy(t)) << t;
}

TEST(ErrorChain, FindsTheFirstMatchingCauseAndCapturesForeignExceptions) {
  struct Marker : ErrorBase<Marker> {
    using ErrorBase::ErrorBase;
  };
  // The Marker sits in the cause and not in the outer error, so the search has to follow the chain
  // to find it.
  Error outer("outer", Marker("inner").clone());
  ASSERT_NE(find_in_chain<Marker>(outer), nullptr);
  EXPECT_EQ(find_in_chain<Marker>(outer)->message(), "inner");
  auto captured = capture(std::runtime_error("boom"));
  EXPECT_EQ(captured->message(), "boom");
  EXPECT_EQ(find_in_chain<Marker>(std::runtime_error("x")), nullptr);
}

namespace velmor::util {
namespace {

TEST(Secrets, ReplacesEachKeptSecretInEveryForm) {
  Secrets s;
  // An empty secret must be ignored, because it would match at every position; the rows expected
  // to stay unchanged would catch that.
  s.add("");
  s.add("short7!");                  // under eight bytes: kept out
  s.add("tok-0123456789");
  s.add("tok-0123456789-longer");    // holds the one above: replaced whole
  s.add("pa ss/w\"rd<&>");           // its JSON and percent-encoded forms too
  struct Case {
    std::string in;
    std::string out;
  };
  // Two secrets side by side are replaced one by one, and the encoded text around a match keeps
  // its encoding. In the form row the space of the secret has become a plus sign and the slash
  // %2F.
  const std::vector<Case> cases = {
      {"invalid token tok-0123456789.", "invalid token [REDACTED]."},
      {"Bearer:tok-0123456789tok-0123456789", "Bearer:[REDACTED][REDACTED]"},
      {"x=tok-0123456789-longer", "x=[REDACTED]"},
      {"access%5Ftoken%3Dtok-0123456789&", "access%5Ftoken%3D[REDACTED]&"},
      {R"({"m":"pa ss/w\"rd\u003c\u0026\u003e"})", R"({"m":"[REDACTED]"})"},
      {"q=pa+ss%2Fw%22rd%3C%26%3E", "q=[REDACTED]"},
      {"short7! stays", "short7! stays"},
      {"nothing here", "nothing here"},
  };
  for (const auto& k : cases) EXPECT_EQ(s.redact(k.in), k.out) << k.in;
}

}  // namespace
}  // namespace velmor::util

namespace {

// What the interrupts of a run end: the run, the shielded work (a submit on
// its way), and the start of new work.
TEST(Interrupts, TheFirstEndsTheRunAndOnlyTheNextAbortsWhatIsShielded) {
  struct Case {
    const char* name;
    bool graceful;
    bool winding_down;  // next_aborts() before the signals
    int signals;
    bool run, shielded, stop;
  };
  // A first signal normally ends the run and a second one the shielded work. Graceful mode turns
  // the first into a stop request, so the second has to end both. After next_aborts() a single
  // signal reaches the shielded work and leaves the run alone.
  for (const Case& c : std::vector<Case>{
           {"none", false, false, 0, false, false, false},
           {"one", false, false, 1, true, false, false},
           {"two", false, false, 2, true, true, false},
           {"graceful, one", true, false, 1, false, false, true},
           {"graceful, two", true, false, 2, true, true, true},
           {"winding down, one", false, true, 1, false, true, false},
       }) {
    velmor::util::Interrupts interrupts;
    interrupts.set_graceful(c.graceful);
    if (c.winding_down) interrupts.next_aborts();
    for (int i = 0; i < c.signals; ++i) interrupts.signal();
    const velmor::util::Context ctx = interrupts.context();
    EXPECT_EQ(ctx.cancelled(), c.run) << c.name;
    EXPECT_EQ(ctx.shielded().cancelled(), c.shielded) << c.name;
    EXPECT_EQ(interrupts.stop_requested(), c.stop) << c.name;
  }
}

TEST(Context, ShieldedWorkKeepsTheClockButNeitherTheCancelNorTheDeadline) {
  // The clock lambda holds a copy of this pointer, so moving the value moves the time that every
  // context derived from ctx sees.
  auto now = std::make_shared<velmor::util::Clock::time_point>();
  const auto run = std::make_shared<velmor::util::CancelSource>();
  const auto abort = std::make_shared<velmor::util::CancelSource>();
  const auto ctx = velmor::util::Context(run, abort)
                       .with_clock([now] { return *now; }, [] { return 0.5; })
                       .with_timeout(std::chrono::seconds(5));
  *now += std::chrono::seconds(10);
  // The run is now both cancelled and five seconds past its deadline, so shielded() has to drop
  // both for its done() to stay false.
  run->cancel();
  const auto shielded = ctx.shielded();
  EXPECT_TRUE(ctx.done());
  EXPECT_FALSE(shielded.done());
  EXPECT_EQ(shielded.now(), *now);
  abort->cancel();
  EXPECT_TRUE(shielded.cancelled());
  // A piece of work cancelled on its own still ends with the abort.
  const auto own = std::make_shared<velmor::util::CancelSource>();
  // The new source takes the place of run, so neither the cancelled run nor the abort shows until
  // shielded() is called.
  EXPECT_FALSE(ctx.with_source(own).cancelled());
  EXPECT_TRUE(ctx.with_source(own).shielded().cancelled());
}

}  // namespace

namespace velmor::util {
namespace {

// Each thread sets up its state once, on itself; every job runs, a failing
// one included, and the first failure is kept for the poster.
TEST(WorkerPool, EachThreadKeepsItsOwnStateAndTheFirstFailureIsKept) {
  struct State {
    std::thread::id owner;
    int jobs = 0;
  };
  // The jobs run on three threads, so the counters are atomic and the set of ids is guarded by mu.
  std::atomic<int> inits{0}, ran{0};
  std::mutex mu;
  std::set<std::thread::id> owners;
  {
    WorkerPool<State> pool(3, [&](State& s) {
      s.owner = std::this_thread::get_id();
      ++inits;
    });
    for (int i = 0; i < 30; ++i) {
      // The index is captured by value because a job may run after the loop has moved on.
      pool.post([&, i](State& s) {
        EXPECT_EQ(s.owner, std::this_thread::get_id());
        ++s.jobs;
        ++ran;
        std::lock_guard lk(mu);
        owners.insert(s.owner);
        // Job 7 throws after it has been counted, which is why ran still reaches 30, and unwinding
        // releases the lock for the other threads.
        if (i == 7) throw std::runtime_error("job 7");
      });
    }
    pool.drain();
    // The next line needs a stored exception, since rethrowing a null exception_ptr is undefined.
    ASSERT_TRUE(pool.failure());
    EXPECT_THROW(std::rethrow_exception(pool.failure()), std::runtime_error);
  }
  EXPECT_EQ(inits, 3);
  EXPECT_EQ(ran, 30);
  // At most three and not exactly three: a quick thread may take several jobs and leave another
  // with none.
  EXPECT_LE(owners.size(), 3u);

  // A thread whose set-up failed runs nothing and says why.
  WorkerPool<State> broken(1, [](State&) { throw std::logic_error("no client"); });
  bool ran_broken = false;
  broken.post([&](State&) { ran_broken = true; });
  // The only thread never gets to the posted job, yet drain() must still return and not wait for
  // it.
  broken.drain();
  EXPECT_FALSE(ran_broken);
  EXPECT_THROW(std::rethrow_exception(broken.failure()), std::logic_error);
}

}  // namespace
}  // namespace velmor::util
