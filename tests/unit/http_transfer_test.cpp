// The HTTP client as the downloader and the uploader use it: streamed
// bodies, progress, the idle limit and the redirect rules, against a local
// server.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/clock.hpp"
#include "support/velmor.hpp"
#include "transport/http.hpp"
#include "transport_local_server.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/strings.hpp"

namespace velmor::transport {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;

// Bytes that differ from position to position, so a slip or a repeat shows.
std::string pattern_bytes(size_t n) {
  std::string s(n, '\0');
  // The seed is fixed, so two calls with the same length give the same bytes; the PUT handler in
  // RedirectRules relies on this to rebuild the body it expects. The state must not start at zero,
  // since shifts and xors of zero stay zero and every byte would be the same.
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Records the calls a transfer makes to its progress callback. The function from callback() holds
// a pointer to this object, so the object must stay where it is, neither moved nor destroyed, for
// as long as the request can report.
struct Progress {
  std::vector<std::pair<int64_t, int64_t>> calls;
  std::function<void(int64_t, int64_t)> callback() {
    return [this](int64_t done, int64_t expected) { calls.emplace_back(done, expected); };
  }
  // Every count is at most the next one, and the expected size never changes.
  void expect_steady(int64_t last_done, int64_t expected) const {
    // Leaves the helper before calls.back(), which needs at least one entry.
    ASSERT_FALSE(calls.empty());
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].second, expected) << i;
      if (i > 0) {
        // Equal neighbours are allowed, so a transfer may report the same count twice, but a count
        // may not go back.
        EXPECT_LE(calls[i - 1].first, calls[i].first) << i;
      }
    }
    EXPECT_EQ(calls.back().first, last_done);
  }
};

class HttpTransfer : public ::testing::Test {
 protected:
  // Runs before each test body, because a proxy named in the environment could draw off requests
  // meant for the local servers.
  void SetUp() override { testing::clear_proxy_environment(); }

  std::string file_with(const std::string& name, const std::string& content) {
    std::string path = (tmp.path() / name).string();
    testing::write_file(path, content);
    return path;
  }

  // Members are destroyed in reverse order, so the client goes before the two servers it talks to.
  // A second server gives the redirect test another origin, as its port differs.
  LocalServer server;
  LocalServer other;
  // Declared before http, whose initializer copies this pointer; in the other order the client
  // would be built from a pointer not yet constructed.
  std::shared_ptr<ConnectionPool> pool = std::make_shared<ConnectionPool>();
  HttpClient http{60s, pool};
  testing::TempDir tmp;
};

TEST_F(HttpTransfer, StreamedFilePutArrivesWhole) {
  // 3 * 1048576 + 17 = 3145745 bytes, an odd length, so a body read in even-sized blocks must end
  // with a partial one.
  const std::string content = pattern_bytes(3 * 1024 * 1024 + 17);
  std::string path = file_with("clip.mp4", content);
  std::string received;
  std::string declared_length;
  server.srv.Put("/bucket/clip.mp4", [&](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& read) {
    // The header shows that the size was announced ahead of the body, as a chunked upload would
    // not do.
    declared_length = req.get_header_value("Content-Length");
    // The body comes in pieces of the server's choosing; returning true asks for the next one, and
    // the pieces are joined for the comparison below.
    read([&](const char* data, size_t len) {
      received.append(data, len);
      return true;
    });
    res.status = 200;
  });

  HttpRequest put;
  put.method = "PUT";
  put.url = server.url() + "/bucket/clip.mp4";
  put.headers = {{"Content-Type", "video/mp4"}};
  set_body_from_file(put, path);
  Progress progress;
  put.progress = progress.callback();
  HttpResponse resp = http.perform(testing::real_clock_context(), put);

  ASSERT_TRUE(resp.ok()) << resp.error_text;
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(declared_length, std::to_string(content.size()));
  EXPECT_EQ(received.size(), content.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 3 MiB each.
  EXPECT_TRUE(received == content);
  const auto size = static_cast<int64_t>(content.size());
  progress.expect_steady(size, size);
  // The first report has to come before any byte is counted, so a display can start from zero.
  EXPECT_EQ(progress.calls.front().first, 0);
}

TEST_F(HttpTransfer, FileBodiesRefuseWhatIsNotARegularFile) {
  // Opening a pipe for reading normally blocks until a writer appears, and there is no writer
  // here: a plain blocking open would hang this test instead of failing it.
  std::string fifo = (tmp.path() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, tmp.str(), (tmp.path() / "missing.png").string()}) {
    HttpRequest put;
    std::string text = testing::error_of([&] { set_body_from_file(put, path); });
    // The message has to name the path. An empty text fails here as well.
    EXPECT_NE(text.find(path), std::string::npos) << text;
    // A refused file must leave the request without a body source, not with one that is half set
    // up.
    EXPECT_FALSE(put.body_source) << path;
  }
}

TEST_F(HttpTransfer, AFileShorterThanDeclaredFailsTheUpload) {
  std::string path = file_with("short.png", "12345");
  // The test owns this descriptor and closes it after the transfer, so it stays open while the
  // body is being read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  server.srv.Put("/up", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  HttpRequest put;
  put.method = "PUT";
  put.url = server.url() + "/up";
  // Declares 50 bytes for a file that holds 5, so the read comes to the end 50 - 5 = 45 bytes
  // early, the number in the expected text. The error leaves perform as an exception, not as a
  // failed response.
  set_body_from_fd(put, fd, 50, "short.png");
  std::string text = testing::error_of([&] { http.perform(testing::real_clock_context(), put); });
  ::close(fd);
  EXPECT_EQ(text, "read short.png: the file ended 45 bytes before its declared size");
}

TEST_F(HttpTransfer, DownloadProgressCountsTheAnswer) {
  const std::string content = pattern_bytes(700000);
  server.srv.Get("/known", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(content, "application/octet-stream");
  });
  server.srv.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    // Sends pieces of 65536 bytes: ten full ones make 655360, and the eleventh carries the
    // remaining 44640. At offset 700000 done() closes the chunked body. No length is announced,
    // which is why this case expects -1 as the total.
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= content.size()) {
        sink.done();
        return true;
      }
      return sink.write(content.data() + offset, std::min<size_t>(65536, content.size() - offset));
    });
  });
  struct Case {
    std::string path;
    int64_t expected;
  };
  for (const Case& k : {Case{"/known", static_cast<int64_t>(content.size())}, Case{"/chunked", -1}}) {
    std::string saved;
    // A new recorder for each case; counts left from the first download would make the second seem
    // to run backwards.
    Progress progress;
    HttpRequest get;
    get.url = server.url() + k.path;
    // 1048576 bytes, above the 700000 of the answer, so the cap does not end the transfer.
    get.max_body = 1u << 20;
    get.body_sink = [&](std::string_view chunk) {
      saved.append(chunk);
      return true;
    };
    get.progress = progress.callback();
    HttpResponse resp = http.perform(testing::real_clock_context(), get);
    ASSERT_TRUE(resp.ok()) << k.path << ": " << resp.error_text;
    EXPECT_TRUE(saved == content) << k.path;
    progress.expect_steady(static_cast<int64_t>(content.size()), k.expected);
  }
}

TEST_F(HttpTransfer, ProgressCallbackErrorStopsTheTransfer) {
  server.srv.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(500000, 'b'), "application/octet-stream");
  });
  HttpRequest get;
  get.url = server.url() + "/big";
  get.body_sink = [](std::string_view) { return true; };
  get.progress = [](int64_t done, int64_t) {
    // Reports of zero pass, so the throw comes once bytes of the answer have been counted. The
    // exception must come out of perform with its own text and not be turned into a response with
    // a failure.
    if (done > 0) throw util::Error("progress display failed");
  };
  EXPECT_EQ(testing::error_of([&] { http.perform(testing::real_clock_context(), get); }), "progress display failed");
}

TEST_F(HttpTransfer, IdleLimitEndsAStalledTransfer) {
  // The idle limit runs on the context's clock, which stands still until
  // the transfer stalls and is then moved past the limit: the limit trips at
  // the next look at the clock, however slow the machine.
  testing::CountedClock clock;
  // Shared with the handlers: an abandoned request may still be in one after the test body ends.
  auto gate = std::make_shared<testing::Gate>();
  // The handler holds a copy of the clock, and the test needs an advance on that copy to move the
  // time the transfer sees.
  server.srv.Get("/silent", [gate, clock](const httplib::Request&, httplib::Response& res) {
    // Being in the handler means the request has arrived, and no answer has been sent: the stall
    // begins here, so the clock jumps by the whole limit.
    clock.advance(200ms);
    gate->wait_in_handler();
    res.status = 200;
  });
  server.srv.Get("/stalls", [gate](const httplib::Request&, httplib::Response& res) {
    // Promises 100000 bytes and delivers 1000. The next call has offset 1000 and waits at the
    // gate, so the client is left in the middle of a body.
    res.set_content_provider(100000, "application/octet-stream", [gate](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) {
        gate->wait_in_handler();
        return false;
      }
      return sink.write(std::string(1000, 's').data(), 1000);
    });
  });
  struct Case {
    std::string path;
    bool during_body;
    size_t body_seen;
  };
  for (const Case& k : {Case{"/silent", false, 0}, Case{"/stalls", true, 1000}}) {
    size_t seen = 0;
    HttpRequest get;
    get.url = server.url() + k.path;
    get.idle_limit = 200ms;
    get.body_sink = [&](std::string_view chunk) {
      seen += chunk.size();
      // The last byte there will be is in: from here on nothing moves.
      if (seen == k.body_seen) clock.advance(200ms);
      return true;
    };
    HttpResponse resp = http.perform(clock.context(), get);
    EXPECT_EQ(resp.failure, NetFailure::kTimeout) << k.path << ": " << resp.error_text;
    EXPECT_EQ(resp.error_text, "transfer stalled: no data moved for 200ms") << k.path;
    // Tells a stall before the answer from one inside its body; both count as timeouts that may be
    // tried again.
    EXPECT_EQ(resp.during_body, k.during_body) << k.path;
    EXPECT_EQ(seen, k.body_seen) << k.path;
    NetworkError err = network_error(get, resp);
    EXPECT_TRUE(err.retryable()) << k.path;
  }
  // Lets the waiting handlers return. It comes after both cases, as opening it earlier would end
  // the stalls they depend on.
  gate->open();
}

TEST_F(HttpTransfer, IdleLimitIsNotAnOverallLimit) {
  // Twenty pieces, each 100 ms after the one before on the transfer's clock:
  // 1.9 s in all, far over the idle limit, but never 300 ms without a byte.
  testing::CountedClock clock;
  server.srv.Get("/trickle", [clock](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [clock](size_t offset, httplib::DataSink& sink) {
      if (offset >= 20 * 100) {
        sink.done();
        return true;
      }
      // The first piece goes out without an advance, so 20 pieces make 19 steps of 100 ms, the
      // 1900 ms checked at the end.
      if (offset > 0) clock.advance(100ms);
      return sink.write(std::string(100, 't').data(), 100);
    });
  });
  HttpRequest get;
  get.url = server.url() + "/trickle";
  get.idle_limit = 300ms;
  const auto start = clock.mono_now();
  HttpResponse resp = http.perform(clock.context(), get);
  ASSERT_TRUE(resp.ok()) << resp.error_text;
  EXPECT_EQ(resp.body.size(), 2000u);
  EXPECT_EQ(clock.mono_now() - start, 1900ms);
}

TEST_F(HttpTransfer, ATransferSlowerThanTheSpeedFloorStalls) {
  // Eight bytes every 20 ms (400 B/s) keeps the idle limit quiet for ever.
  server.srv.Get("/crawl", [](const httplib::Request&, httplib::Response& res) {
    // 200 pieces of 8 bytes, 1600 in all, would take at least 200 * 20 ms = 4 s, so the 300 ms
    // window ends long before the body does.
    res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 8 * 200) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(20ms);
      return sink.write("crawling", 8);
    });
  });
  // Twenty pieces of 100 bytes with pauses (5 KB/s): slow, but above the floor.
  server.srv.Get("/steady", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 20 * 100) {
        sink.done();
        return true;
      }
      // 19 pauses of 20 ms last at least 380 ms, longer than the 300 ms window, so the floor has
      // time to judge this transfer and must let it pass.
      if (offset > 0) std::this_thread::sleep_for(20ms);
      return sink.write(std::string(100, 's').data(), 100);
    });
  });
  HttpRequest get;
  get.idle_limit = 2s;
  // The rate in bytes per second, and how long the transfer may stay below it. The idle limit of 2
  // s is far above the 20 ms pauses, so it is the floor that trips.
  get.speed_floor = {1024, 300ms};
  get.url = server.url() + "/crawl";
  HttpResponse crawl = http.perform(testing::real_clock_context(), get);
  EXPECT_EQ(crawl.failure, NetFailure::kTimeout) << crawl.error_text;
  EXPECT_EQ(crawl.error_text, "transfer stalled: slower than 1 KiB/s for 300ms");
  EXPECT_TRUE(crawl.during_body);
  EXPECT_GT(crawl.body.size(), 0u);
  // Fewer than the full 1600 bytes shows that the transfer was cut short, and more than zero that
  // it had begun.
  EXPECT_LT(crawl.body.size(), 8u * 200);
  EXPECT_TRUE(network_error(get, crawl).retryable());

  get.url = server.url() + "/steady";
  HttpResponse steady = http.perform(testing::real_clock_context(), get);
  ASSERT_TRUE(steady.ok()) << steady.error_text;
  EXPECT_EQ(steady.body.size(), 2000u);

  // 1000 is not a whole number of KiB, so the message gives the rate in B/s, where 1024 was shown
  // as 1 KiB/s.
  get.speed_floor = {1000, 300ms};
  get.url = server.url() + "/crawl";
  EXPECT_EQ(http.perform(testing::real_clock_context(), get).error_text, "transfer stalled: slower than 1000 B/s for 300ms");
}

TEST_F(HttpTransfer, RedirectRules) {
  const std::string content = pattern_bytes(300000);
  std::string put_path = file_with("cat.png", content);
  for (LocalServer* s : {&server, &other}) {
    s->srv.Get("/landed", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("artifact", "application/octet-stream");
    });
    s->srv.Put("/landed", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 200;
      // Answers with the size and a verdict on the bytes, so the client's side can tell that the
      // whole file was sent again to the new address, and not just its unread rest.
      res.set_content(std::to_string(req.body.size()) + (req.body == pattern_bytes(300000) ? " same" : " differs"),
                      "text/plain");
    });
  }
  server.srv.Get("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url() + "/landed", 302);
  });
  // 307 and 308 keep the method and the body, so a PUT has to arrive as a PUT; the GET routes use
  // 302.
  server.srv.Put("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url() + "/landed", 307);
  });
  server.srv.Put("/here", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/landed", 308); });
  server.srv.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  server.srv.Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd", 302);
  });

  struct Case {
    RedirectRule rule;
    std::string method;
    std::string path;
    int status;  // 0: refused as kRedirect
    std::string body_or_error;
    int requests_here;
    int requests_there;
  };
  // The request counts prove which hops were made. The loop costs the first request plus one for
  // each redirect followed, 1 + 10 with the limit its text names. Under kNone the 302 itself is
  // the result, and the other server must see nothing. The PUT to /here stays on one server, which
  // therefore counts 2.
  std::vector<Case> cases = {
      {RedirectRule::kAnyWeb, "GET", "/elsewhere", 200, "artifact", 1, 1},
      {RedirectRule::kAnyWeb, "PUT", "/elsewhere", 200, "300000 same", 1, 1},
      {RedirectRule::kAnyWeb, "GET", "/loop", 0, "stopped after 10 redirects", 1 + kMaxRedirects, 0},
      {RedirectRule::kAnyWeb, "GET", "/file", 0, "refused a redirect to file://", 1, 0},
      {RedirectRule::kNone, "GET", "/elsewhere", 302, "", 1, 0},
      {RedirectRule::kSameOrigin, "PUT", "/here", 200, "300000 same", 2, 0},
  };
  for (const Case& k : cases) {
    std::string name = k.method + " " + k.path + " rule " + std::to_string(static_cast<int>(k.rule));
    // The servers live through all the cases, so each case is judged by the difference from these
    // counts.
    int here = server.requests();
    int there = other.requests();
    HttpRequest req;
    req.method = k.method;
    req.url = server.url() + k.path;
    req.redirects = k.rule;
    if (k.method == "PUT") set_body_from_file(req, put_path);
    HttpResponse resp = http.perform(testing::real_clock_context(), req);
    if (k.status == 0) {
      EXPECT_EQ(resp.failure, NetFailure::kRedirect) << name << ": " << resp.error_text;
      // Only the start is compared, as the message may go on after it.
      EXPECT_TRUE(util::starts_with(resp.error_text, k.body_or_error)) << name << ": " << resp.error_text;
      EXPECT_FALSE(resp.during_body) << name;
      EXPECT_FALSE(network_error(req, resp).retryable()) << name;
    } else {
      EXPECT_TRUE(resp.ok()) << name << ": " << resp.error_text;
      EXPECT_EQ(resp.status, k.status) << name;
      EXPECT_EQ(resp.body, k.body_or_error) << name;
    }
    EXPECT_EQ(server.requests() - here, k.requests_here) << name;
    EXPECT_EQ(other.requests() - there, k.requests_there) << name;
  }
}

TEST(HttpOrigin, NamesSchemeHostAndPort) {
  struct Case {
    std::string url;
    std::string origin;
  };
  // Scheme and host come out in lower case, a missing port is filled in from the scheme (443 for
  // https), and an IPv6 host keeps its brackets. A file URL has neither host nor port, and text
  // without a scheme gives an empty origin.
  for (const Case& k : std::vector<Case>{
           {"https://API.Example.com/v1?x=1", "https://api.example.com:443"},
           {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080"},
           {"http://[::1]:9/a", "http://[::1]:9"},
           {"file:///etc/passwd", "file://"},
           {"no url at all", ""},
       }) {
    EXPECT_EQ(origin_of(k.url), k.origin) << k.url;
  }
}

}  // namespace
}  // namespace velmor::transport
