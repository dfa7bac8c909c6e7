// Saving artifacts and inline results, and the uploader's PUT and HEAD,
// against a local server and the emulator's storage.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/clock.hpp"
#include "support/emulator.hpp"
#include "support/velmor.hpp"
#include "transfer/downloader.hpp"
#include "transport/client.hpp"
#include "transport/errors.hpp"
#include "transport_local_server.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace velmor::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LocalServer;

// Every name in a folder, sorted: what a save left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  // A folder that does not exist gives the same empty list as an empty one, so tests can expect
  // nothing saved without caring whether the folder was made.
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The mask can only be read by setting another, so 022 stands for a moment until the old one is
// put back. The mask belongs to the whole process: files made by other threads in between would
// get 022.
unsigned current_umask() {
  mode_t old = ::umask(022);
  ::umask(old);
  return old;
}

// The network failure a call threw, or nothing when it threw something else or nothing.
std::optional<transport::NetFailure> network_failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const transport::NetworkError& e) {
    return e.kind();
  } catch (...) {
  }
  return std::nullopt;
}

// The extension comes from the last path segment, without query or fragment, and is put in lower
// case. Only the part after the last dot counts, so a.tar.gz gives .gz, and a dot in a folder name
// such as v.1 does not count. An extension of more than six bytes with its dot, a bad escape or no
// extension at all gives .bin.
TEST(TransferNames, ExtensionComesFromTheUrlPath) {
  struct Case {
    std::string url;
    std::string name;
  };
  for (const Case& k : std::vector<Case>{
           {"https://cdn.example.com/img/cat.PNG?sig=abc.def&x=1", "t1-0.png"},
           {"https://cdn.example.com/img/cat.png#frag.jpegxyz", "t1-0.png"},
           {"https://cdn.example.com/video", "t1-0.bin"},
           {"https://cdn.example.com/v.1/video", "t1-0.bin"},
           {"https://cdn.example.com/a.tar.gz", "t1-0.gz"},
           {"https://cdn.example.com/a.abcdef", "t1-0.bin"},  // seven bytes with the dot
           {"https://cdn.example.com/a.abcde", "t1-0.abcde"},
           {"https://cdn.example.com/clip%2EMP4", "t1-0.mp4"},  // decoded before it is read
           {"https://cdn.example.com/bad%zzescape.png", "t1-0.bin"},
           {"https://cdn.example.com/", "t1-0.bin"},
           {"", "t1-0.bin"},
       }) {
    EXPECT_EQ(file_name("t1", 0, k.url), k.name) << k.url;
  }
  EXPECT_EQ(file_name("task_9", 3, "https://x/y.WAV"), "task_9-3.wav");
  EXPECT_EQ(inline_file_name("task_9", 2), "task_9-2.txt");
}

// Separators, backslashes and NUL bytes become underscores, and so does a leading dot. Thus "../x"
// turns into "_._x": the first dot and the slash are replaced, the second dot stays. Both naming
// functions must follow the same rule.
TEST(TransferNames, ATaskIdCannotLeaveTheOutputFolder) {
  struct Case {
    std::string prefix;
    std::string name;
    std::string inline_name;
  };
  for (const Case& k : std::vector<Case>{
           {"../x", "_._x-0.png", "_._x-0.txt"},
           {"..", "_.-0.png", "_.-0.txt"},
           {".", "_-0.png", "_-0.txt"},
           {"/etc/passwd", "_etc_passwd-0.png", "_etc_passwd-0.txt"},
           {"a\\..\\b", "a_.._b-0.png", "a_.._b-0.txt"},
           {std::string("a\0b", 3), "a_b-0.png", "a_b-0.txt"},
           {".hidden", "_hidden-0.png", "_hidden-0.txt"},
           {"task-123.v2", "task-123.v2-0.png", "task-123.v2-0.txt"},  // ordinary ids stay as they are
       }) {
    EXPECT_EQ(file_name(k.prefix, 0, "https://x/a.png"), k.name) << k.prefix;
    EXPECT_EQ(inline_file_name(k.prefix, 0), k.inline_name) << k.prefix;
  }
  // A decoded slash in the URL's last segment cannot become a separator either.
  EXPECT_EQ(file_name("t", 0, "https://x/a.%2F%2E"), "t-0.");
}

// One byte outside the ASCII letters and digits discards the extension as a whole; it is not
// filtered. "p%20g" gives .bin and not .pg.
TEST(TransferNames, AnExtensionIsLettersAndDigitsOnly) {
  struct Case {
    std::string url;
    std::string extension;
  };
  for (const Case& k : std::vector<Case>{
           {"https://x/a.%0A%1B[2J", ".bin"},  // a line feed and a terminal escape
           {"https://x/a.%1B%5B2J", ".bin"},
           {"https://x/a.b%00c", ".bin"},
           {"https://x/a.p%20g", ".bin"},
           {"https://x/a.p%09g", ".bin"},
           {"https://x/a.p-g", ".bin"},
           {"https://x/a.%C3%A9", ".bin"},  // a letter, but not an ASCII one
           {"https://x/a.%7F", ".bin"},
           {"https://x/a.Mp4", ".mp4"},
           {"https://x/a.m4a", ".m4a"},
           {"https://x/a.3gp", ".3gp"},
       }) {
    EXPECT_EQ(url_extension(k.url), k.extension) << k.url;
  }
}

// Only http and https with a host pass. Case and surrounding white space do not matter, but both
// slashes must be there, and a local path or plain text is turned down.
TEST(TransferNames, IsFetchable) {
  struct Case {
    std::string text;
    bool fetchable;
  };
  for (const Case& k : std::vector<Case>{
           {"https://cdn.example.com/a.png", true},
           {"http://127.0.0.1:8080/a", true},
           {"  HTTPS://cdn.example.com/a.png \n", true},
           {"HtTp://host", true},
           {"/tmp/a.png", false},
           {"a poem about the sea", false},
           {"ftp://cdn.example.com/a.png", false},
           {"file:///etc/passwd", false},
           {"https:///no-host", false},
           {"https:no-slashes", false},
           {"", false},
       }) {
    EXPECT_EQ(is_fetchable(k.text), k.fetchable) << k.text;
  }
}

// Runs a local server with one good and one missing artifact. Tests make downloaders through
// downloader(), which share one HTTP client and report into lines, so what was saved, requested
// and said can be checked together.
class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps proxy settings of the machine from coming between the client and the local server.
    testing::clear_proxy_environment();
    server.srv.Get("/img/cat.PNG", [this](const httplib::Request& req, httplib::Response& res) {
      user_agent = req.get_header_value("User-Agent");
      res.set_content(artifact, "image/png");
    });
    server.srv.Get("/missing.png", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<Error><Code>NoSuchKey</Code></Error>", "application/xml");
    });
  }

  // The callback holds this, so a downloader must not outlive the fixture. Each call makes a new
  // one, while lines keeps growing until a test clears it.
  Downloader downloader(util::Duration idle = kDefaultIdleLimit) {
    return Downloader(http, [this](const std::string& line) { lines.push_back(line); }, idle);
  }

  LocalServer server;
  // Its own pool, gone before the server: no kept-alive connection holds the server's stop.
  std::shared_ptr<transport::ConnectionPool> pool = std::make_shared<transport::ConnectionPool>();
  std::shared_ptr<transport::HttpClient> http = std::make_shared<transport::HttpClient>(30s, pool);
  testing::TempDir tmp;
  std::vector<std::string> lines;
  std::string user_agent;
  // 300003 bytes, which is 292.97 KiB and is reported as 293.0 KiB. The different ending shows a
  // body that was cut short.
  const std::string artifact = std::string(300000, 'p') + "end";
};

TEST_F(Transfer, FetchSavesTheArtifactIntoNewFolders) {
  fs::path folder = tmp.path() / "out" / "nested";
  std::string url = server.url() + "/img/cat.PNG?token=abc";
  fs::path path = downloader().fetch(testing::real_clock_context(), folder, "task_1", 0, url);

  EXPECT_EQ(path, folder / "task_1-0.png");
  EXPECT_EQ(testing::read_file(path), artifact);
  // The file's mode is the same under any umask, while new folders follow it: with a umask of 027
  // the folders are expected to be 0750 and the file still 0644.
  EXPECT_EQ(testing::file_mode(path), 0644u);
  EXPECT_EQ(testing::file_mode(folder), 0755u & ~current_umask());
  EXPECT_EQ(testing::file_mode(tmp.path() / "out"), 0755u & ~current_umask());
  // The saved file is the only name left, so the temporary it was written under is gone.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"task_1-0.png"});
  EXPECT_EQ(user_agent, transport::user_agent());
  EXPECT_EQ(lines, std::vector<std::string>{"downloaded " + path.string() + " (293.0 KiB)"});
}

TEST_F(Transfer, FetchSkipsWhatIsSavedAndReplacesAnEmptyFile) {
  fs::path folder = tmp.path();
  std::string url = server.url() + "/img/cat.PNG";
  fs::path path = folder / "task_1-0.png";

  testing::write_file(path, "earlier");
  EXPECT_EQ(downloader().fetch(testing::real_clock_context(), folder, "task_1", 0, url), path);
  // A file with content counts as saved by its name alone: no request goes out and the content is
  // not compared with the artifact.
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(testing::read_file(path), "earlier");
  EXPECT_EQ(lines, std::vector<std::string>{"already downloaded " + path.string()});

  // An empty file does not count as saved, so the same call now makes the first request and
  // replaces it.
  testing::write_file(path, "");
  lines.clear();
  downloader().fetch(testing::real_clock_context(), folder, "task_1", 0, url);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(testing::read_file(path), artifact);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(util::starts_with(lines[0], "downloaded ")) << lines[0];
}

// A link at the target name does not count as a saved file, even when it points at one with
// content. The save has to put a regular file in its place and leave the link's target alone, for
// fetched and inline results alike.
TEST_F(Transfer, ALinkAtTheNameIsReplacedNeverFollowed) {
  // What a link there might point at: another file of the user's, and a name
  // that does not exist yet.
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  testing::write_file(elsewhere / "notes.txt", "the user's own notes");
  const fs::path folder = tmp.path() / "out";
  fs::create_directories(folder);
  fs::create_symlink(elsewhere / "notes.txt", folder / "task_1-0.png");
  fs::create_symlink(elsewhere / "notes.txt", folder / "task_1-1.txt");
  // Points at nothing yet. Opening this name for writing through the link would create absent.png
  // in the other folder, which the listing of that folder below rules out.
  fs::create_symlink(elsewhere / "absent.png", folder / "task_1-2.png");

  const std::string url = server.url() + "/img/cat.PNG";
  fs::path saved = downloader().fetch(testing::real_clock_context(), folder, "task_1", 0, url);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_FALSE(fs::is_symlink(saved));
  EXPECT_EQ(testing::read_file(saved), artifact);
  EXPECT_EQ(testing::file_mode(saved), 0644u);

  fs::path text = downloader().write_inline(folder, "task_1", 1, "a poem");
  EXPECT_FALSE(fs::is_symlink(text));
  EXPECT_EQ(testing::read_file(text), "a poem\n");

  fs::path dangling = downloader().fetch(testing::real_clock_context(), folder, "task_1", 2, url);
  EXPECT_FALSE(fs::is_symlink(dangling));
  EXPECT_EQ(testing::read_file(dangling), artifact);

  EXPECT_EQ(testing::read_file(elsewhere / "notes.txt"), "the user's own notes");
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"notes.txt"});
  for (const auto& line : lines) EXPECT_FALSE(util::starts_with(line, "already")) << line;
}

// Temporaries older than an hour are removed by name prefix and age. The entries sit a minute to
// either side of the limit, which leaves time for the test itself to run, since their age is
// counted from now and goes on growing.
TEST_F(Transfer, ADownloadRemovesTemporariesThatKilledRunsLeft) {
  const fs::path folder = tmp.path() / "out";
  fs::create_directories(folder / ".velmor-dl-folder");
  const time_t now = ::time(nullptr);
  struct Entry {
    std::string name;
    time_t age;  // seconds
    bool stays;
  };
  const std::vector<Entry> entries = {
      {".velmor-dl-killed", 2 * 3600, false},
      {".velmor-dl-justover", 3600 + 60, false},
      {".velmor-txt-killed", 5 * 3600, false},
      {".velmor-dl-running", 10 * 60, true},  // another run may be writing it
      {".velmor-dl-nearly", 3600 - 60, true},
      {".velmor-dl-future", -600, true},
      {".velmor-dl-folder", 2 * 3600, true},  // not a file of ours
      {"old-0.png", 30 * 24 * 3600, true},    // a saved artifact
      {".velmor-other", 2 * 3600, true},
  };
  for (const auto& e : entries) {
    // The folder entry was created above, so it is not written as a file and only gets its time
    // set.
    if (!fs::exists(folder / e.name)) testing::write_file(folder / e.name, "partial");
    // Set after the write, because writing a file moves its modification time to the present.
    struct timespec times[2] = {{now - e.age, 0}, {now - e.age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / e.name).c_str(), times, 0), 0) << e.name;
  }
  // A link of that name goes, never what it points at.
  testing::write_file(tmp.path() / "target", "keep");
  fs::create_symlink(tmp.path() / "target", folder / ".velmor-dl-link");
  struct timespec old[2] = {{now - 7200, 0}, {now - 7200, 0}};
  // Ages the link itself. Without AT_SYMLINK_NOFOLLOW the time would go to the target, and the
  // link would look new and be kept.
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / ".velmor-dl-link").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);

  // Only a download cleans up: a name already saved costs no look around.
  testing::write_file(folder / "t-1.png", "saved");
  downloader().fetch(testing::real_clock_context(), folder, "t", 1, server.url() + "/img/cat.PNG");
  EXPECT_TRUE(fs::exists(folder / ".velmor-dl-killed"));

  // This name is not saved yet, so the call really downloads, and the old temporaries go with it.
  downloader().fetch(testing::real_clock_context(), folder, "t", 0, server.url() + "/img/cat.PNG");
  std::vector<std::string> want = {"t-0.png", "t-1.png"};
  for (const auto& e : entries) {
    // The link is not among the entries and so not in the wanted names, which means it must be
    // gone while its target keeps its text.
    if (e.stays) want.push_back(e.name);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(folder), want);
  EXPECT_EQ(testing::read_file(tmp.path() / "target"), "keep");
}

// The error names the URL and the status but none of the server's answer. No message is reported
// and the folder stays empty.
TEST_F(Transfer, FetchOfAMissingArtifactLeavesNothing) {
  std::string url = server.url() + "/missing.png";
  EXPECT_EQ(testing::error_of([&] { downloader().fetch(testing::real_clock_context(), tmp.path(), "task_1", 0, url); }),
            "download " + url + ": HTTP 404");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{});
  EXPECT_TRUE(lines.empty());
}

TEST_F(Transfer, FetchWithAHostileTaskIdStaysInTheFolder) {
  fs::path folder = tmp.path() / "out";
  fs::path path = downloader().fetch(testing::real_clock_context(), folder, "../x", 0, server.url() + "/img/cat.PNG");
  EXPECT_EQ(path, folder / "_._x-0.png");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"_._x-0.png"});
  // The listing one level up would show a file that had escaped through "../x".
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"out"});

  path = downloader().write_inline(folder, "..", 1, "text");
  EXPECT_EQ(path, folder / "_.-1.txt");
}

// Covers a body that never starts, one that stops midway, redirects to other schemes and a refused
// connection. Each must surface as a NetworkError of the right kind, with no file left in the
// folder.
TEST_F(Transfer, NetworkFailuresAreNetworkErrorsAndLeaveNothing) {
  // Shared with the handler: it may still be waiting after the test body ends.
  auto gate = std::make_shared<testing::Gate>();
  server.srv.Get("/stall.png", [gate](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100000, "image/png", [gate](size_t, size_t, httplib::DataSink&) {
      gate->wait_in_handler();  // the headers are out; no byte of the body follows
      return false;
    });
  });
  server.srv.Get("/half.png", [gate](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100000, "image/png", [gate](size_t offset, size_t, httplib::DataSink& sink) {
      // The first call sends 5000 of the 100000 announced bytes and the next one waits. The
      // download thus fails with part of the body already received, and that part must not stay on
      // disk.
      if (offset > 0) {
        gate->wait_in_handler();
        return false;
      }
      return sink.write(std::string(5000, 'h').data(), 5000);
    });
  });
  server.srv.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    // The client follows redirects only to schemes it can fetch, so this is refused as a redirect
    // failure and the local file is not read.
    res.set_redirect("file:///etc/passwd", 302);
  });
  server.srv.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1/a.png", 302);
  });

  struct Case {
    std::string url;
    transport::NetFailure kind;
  };
  for (const Case& k : std::vector<Case>{
           {server.url() + "/stall.png", transport::NetFailure::kTimeout},
           {server.url() + "/half.png", transport::NetFailure::kTimeout},
           {server.url() + "/to-file", transport::NetFailure::kRedirect},
           {server.url() + "/to-ftp", transport::NetFailure::kRedirect},
           {"http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/a.png", transport::NetFailure::kConnect},
       }) {
    // A short idle limit, so the two stalled answers time out after 200 ms and not after the
    // default.
    Downloader dl = downloader(200ms);
    auto kind = network_failure_of([&] { dl.fetch(testing::real_clock_context(), tmp.path(), "t", 0, k.url); });
    EXPECT_EQ(kind, k.kind) << k.url;
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{}) << k.url;
  }
  // Lets handlers that still wait return before the fixture takes the server down.
  gate->open();
}

// The speed floor is a second guard beside the idle limit: a peer that sends a little now and then
// is never idle, yet would hold a transfer open for very long.
TEST_F(Transfer, DownloadsAndUploadsBelowTheSpeedFloorStall) {
  auto gate = std::make_shared<testing::Gate>();
  // A byte every 50 ms: never idle for long, never done either.
  server.srv.Get("/crawl.png", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100000, "image/png", [](size_t, size_t, httplib::DataSink& sink) {
      // One byte per 50 ms is at most 20 bytes a second, far below the floor of 1024.
      std::this_thread::sleep_for(50ms);
      return sink.write("c", 1);
    });
  });
  // Takes the upload, then never answers.
  server.srv.Put("/upload", [gate](const httplib::Request&, httplib::Response& res) {
    gate->wait_in_handler();
    res.status = 200;
  });
  const fs::path file = tmp.path() / "cat.png";
  testing::write_file(file, std::string(2000, 'u'));

  Downloader dl = downloader();
  // The floor is in bytes per second and the window is how long a transfer may stay below it. The
  // message gives them back as 1 KiB/s and 300ms.
  dl.set_speed_floor({1024, 300ms});
  const std::string want = "transfer stalled: slower than 1 KiB/s for 300ms";
  const fs::path out = tmp.path() / "out";
  EXPECT_TRUE(util::ends_with(testing::error_of([&] { dl.fetch(testing::real_clock_context(), out, "t", 0, server.url() + "/crawl.png"); }), want));
  EXPECT_EQ(names_in(out), std::vector<std::string>{});
  // The 2000 bytes are sent and then nothing moves, so waiting for the answer counts against the
  // floor as well.
  EXPECT_TRUE(util::ends_with(
      testing::error_of([&] { dl.put(testing::real_clock_context(), server.url() + "/upload", "image/png", 2000, file); }), want));
  gate->open();
}

TEST_F(Transfer, FetchRefusesAnArtifactOverTheSizeLimit) {
  // Announced longer than the limit: refused before a byte of it is stored.
  server.srv.Get("/huge.bin", [](const httplib::Request&, httplib::Response& res) {
    // One byte over the limit, so the announced length alone is enough to refuse it.
    res.set_content_provider(static_cast<size_t>(kMaxArtifactBytes) + 1, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               return sink.write(std::string(65536, 'x').data(), 65536);
                             });
  });
  std::string url = server.url() + "/huge.bin";
  EXPECT_EQ(testing::error_of([&] { downloader().fetch(testing::real_clock_context(), tmp.path(), "t", 0, url); }),
            "download " + url + ": the artifact is larger than 512 MiB");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{});

  // Sent without a length: the limit is found while the body streams, and
  // the part already written goes too. Exactly the limit is whole.
  server.srv.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    size_t total = std::stoul(req.matches[1]);
    res.set_chunked_content_provider("application/octet-stream", [total](size_t offset, httplib::DataSink& sink) {
      if (offset >= total) {
        sink.done();
        return true;
      }
      // With 5001 bytes, seven pieces of 700 make 4900 and the eighth brings 101, which passes the
      // limit of 5000. With 5000 bytes the eighth brings 100 and the download is kept.
      size_t n = std::min<size_t>(700, total - offset);
      return sink.write(std::string(n, 'c').data(), n);
    });
  });
  // A limit of its own keeps the body small, and the empty callback shows that a downloader works
  // without anyone listening to its messages.
  Downloader small(http, {}, kDefaultIdleLimit, 5000);
  url = server.url() + "/chunked/5001";
  EXPECT_EQ(testing::error_of([&] { small.fetch(testing::real_clock_context(), tmp.path(), "t", 0, url); }),
            "download " + url + ": the artifact is larger than 5000 bytes");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{});
  fs::path path = small.fetch(testing::real_clock_context(), tmp.path(), "t", 0, server.url() + "/chunked/5000");
  EXPECT_EQ(fs::file_size(path), 5000u);
}

// The context is cancelled before the call. The caller must see Cancelled, which it can tell from
// a network failure, and no file may appear.
TEST_F(Transfer, AnInterruptedFetchIsCancelled) {
  auto source = std::make_shared<util::CancelSource>();
  source->cancel();
  util::Context ctx(source);
  EXPECT_THROW(downloader().fetch(ctx, tmp.path(), "t", 0, server.url() + "/img/cat.PNG"), util::Cancelled);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{});
}

// A line feed is added only where the text does not end in one, so "hello" is saved as 6 bytes,
// "two\nlines\n" stays as it is and an empty text becomes a single line feed.
TEST_F(Transfer, WriteInlineEndsWithOneLineFeed) {
  struct Case {
    std::string content;
    std::string saved;
  };
  int index = 0;
  for (const Case& k : std::vector<Case>{{"hello", "hello\n"}, {"two\nlines\n", "two\nlines\n"}, {"", "\n"}}) {
    lines.clear();
    fs::path path = downloader().write_inline(tmp.path() / "text", "task_7", index, k.content);
    EXPECT_EQ(path, tmp.path() / "text" / ("task_7-" + std::to_string(index) + ".txt"));
    EXPECT_EQ(testing::read_file(path), k.saved) << k.content;
    EXPECT_EQ(testing::file_mode(path), 0644u);
    EXPECT_EQ(lines, std::vector<std::string>{"saved " + path.string() + " (" + std::to_string(k.saved.size()) +
                                              " bytes)"});
    ++index;
  }
  EXPECT_EQ(names_in(tmp.path() / "text"), (std::vector<std::string>{"task_7-0.txt", "task_7-1.txt", "task_7-2.txt"}));

  // The path given back is in its clean form.
  fs::path roundabout = tmp.path() / "." / "a" / ".." / "text//";
  EXPECT_EQ(downloader().write_inline(roundabout, "task_7", 5, "x"), tmp.path() / "text" / "task_7-5.txt");

  lines.clear();
  // The name is taken, so the new text is dropped and the first one stays, as with a fetched
  // artifact.
  fs::path again = downloader().write_inline(tmp.path() / "text", "task_7", 0, "other");
  EXPECT_EQ(testing::read_file(again), "hello\n");
  EXPECT_EQ(lines, std::vector<std::string>{"already saved " + again.string()});
}

TEST_F(Transfer, AFailedSaveLeavesNoTemporaryFile) {
  // A folder in the place of the target: the rename fails after the write.
  fs::create_directories(tmp.path() / "task_1-0.txt" / "inside");
  // The tests take "no error" as the answer of error_of when nothing was thrown, so this only asks
  // that the save fails, whatever the message.
  EXPECT_NE(testing::error_of([&] { downloader().write_inline(tmp.path(), "task_1", 0, "x"); }), "no error");
  fs::create_directories(tmp.path() / "task_1-0.png" / "inside");
  EXPECT_NE(testing::error_of([&] {
              // A folder at the target name does not pass for a saved artifact: the download runs
              // and must then fail.
              downloader().fetch(testing::real_clock_context(), tmp.path(), "task_1", 0, server.url() + "/img/cat.PNG");
            }),
            "no error");
  // Only the two folders made above are left, so both failed saves removed their temporaries.
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"task_1-0.png", "task_1-0.txt"}));
  // A file where the folder should be.
  testing::write_file(tmp.path() / "plain", "x");
  // The folder cannot be created below a regular file, so this fails before there is a place to
  // write to.
  EXPECT_NE(testing::error_of([&] { downloader().write_inline(tmp.path() / "plain" / "sub", "t", 0, "x"); }),
            "no error");
}

// An HTTP status, good or bad, is returned for the caller to judge. Exceptions are kept for a
// transfer that gave no status, such as a refused connection or a file that cannot be opened.
TEST_F(Transfer, PutSendsTheFileAndReturnsTheStatusUnjudged) {
  struct Seen {
    std::string content_type, length, agent, body;
  };
  auto seen = std::make_shared<Seen>();
  // The handler reads this by reference on the server's side, so it is changed only between calls,
  // when no upload is under way.
  int status_to_answer = 200;
  server.srv.Put("/upload", [&, seen](const httplib::Request& req, httplib::Response& res) {
    *seen = {req.get_header_value("Content-Type"), req.get_header_value("Content-Length"),
             req.get_header_value("User-Agent"), req.body};
    res.status = status_to_answer;
    // A large answer body must not disturb the upload; only the status comes back.
    res.set_content(std::string(100000, 'r'), "text/plain");
  });
  const std::string content = std::string(70000, 'c') + "tail";
  fs::path file = tmp.path() / "clip.mp4";
  testing::write_file(file, content);

  for (int status : {200, 201, 403, 500}) {
    status_to_answer = status;
    EXPECT_EQ(downloader().put(testing::real_clock_context(), server.url() + "/upload", "video/mp4",
                               static_cast<int64_t>(content.size()), file),
              status);
    EXPECT_EQ(seen->content_type, "video/mp4") << status;
    EXPECT_EQ(seen->length, std::to_string(content.size())) << status;
    EXPECT_EQ(seen->agent, transport::user_agent()) << status;
    EXPECT_EQ(seen->body, content) << status;
  }

  // From an open descriptor, which stays open: the declared size is what is sent.
  util::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  status_to_answer = 204;
  // The file has 70004 bytes but 1000 are declared, so the body must stop after the first 1000.
  EXPECT_EQ(downloader().put(testing::real_clock_context(), server.url() + "/upload", "video/mp4", 1000, fd.get()), 204);
  EXPECT_EQ(seen->body, content.substr(0, 1000));
  // On a closed descriptor fcntl would give -1, so this shows that put left it open and its flag
  // unchanged.
  EXPECT_EQ(::fcntl(fd.get(), F_GETFD), FD_CLOEXEC);

  EXPECT_EQ(network_failure_of([&] {
              downloader().put(testing::real_clock_context(), "http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/u",
                               "video/mp4", static_cast<int64_t>(content.size()), file);
            }),
            transport::NetFailure::kConnect);
  EXPECT_NE(testing::error_of([&] {
              downloader().put(testing::real_clock_context(), server.url() + "/upload", "video/mp4", 1, tmp.path() / "absent.mp4");
            }),
            "no error");
}

// The emulator's storage: large artifacts, its faults, and its PUT and HEAD answers.
class TransferStorage : public ::testing::Test {
 protected:
  // The emulator is local too, so a proxy from the environment must not get between it and the
  // client.
  void SetUp() override { testing::clear_proxy_environment(); }

  testing::Emulator emu;
  testing::TempDir tmp;
  std::vector<std::string> lines;
  // Declared after lines, which its callback fills. One downloader serves the whole test, with a
  // client of its own.
  Downloader dl{std::make_shared<transport::HttpClient>(60s), [this](const std::string& l) { lines.push_back(l); }};
};

TEST_F(TransferStorage, ALargeArtifactArrivesWhole) {
  // 32 MiB, which the message below reports as 32768.0 KiB.
  constexpr uint64_t kSize = 32u << 20;
  std::string url = emu.large_artifact_url(kSize);
  fs::path path = dl.fetch(testing::real_clock_context(), tmp.path(), "task_big", 0, url);
  EXPECT_EQ(path.filename(), "task_big-0.bin");
  ASSERT_EQ(fs::file_size(path), kSize);
  // The byte at offset i is i mod 251: a slip or a repeat shows at the edges.
  std::string content = util::read_file(path, kSize).value();
  // Offset 250 ends the first run of the pattern and 251 starts the next one at 0. Since 251 does
  // not divide a power of two, losing a whole buffer of such a size would shift the later bytes,
  // and the last one would no longer be 249.
  for (uint64_t at : {uint64_t{0}, uint64_t{250}, uint64_t{251}, kSize / 2 + 7, kSize - 1}) {
    EXPECT_EQ(static_cast<unsigned char>(content[at]), at % 251) << at;
  }
  EXPECT_EQ(lines, std::vector<std::string>{"downloaded " + path.string() + " (32768.0 KiB)"});
}

// Each fault is used up by one request. A retry inside fetch would therefore succeed and hide it,
// so these checks also show that a single failure reaches the caller.
TEST_F(TransferStorage, ABrokenOrFailedAnswerSavesNothing) {
  std::string url = emu.large_artifact_url(1 << 20);
  emu.inject_fault("StorageGet", testing::EmulatorFault::reset());
  EXPECT_EQ(network_failure_of([&] { dl.fetch(testing::real_clock_context(), tmp.path(), "t", 0, url); }),
            transport::NetFailure::kReceive);
  emu.inject_fault("StorageGet", testing::EmulatorFault::truncate());
  // Any kind of network failure will do for a body cut short; what matters is that it does not
  // pass for a whole artifact.
  EXPECT_TRUE(network_failure_of([&] { dl.fetch(testing::real_clock_context(), tmp.path(), "t", 0, url); }).has_value());
  emu.inject_fault("StorageGet", testing::EmulatorFault::http_status(503));
  EXPECT_EQ(testing::error_of([&] { dl.fetch(testing::real_clock_context(), tmp.path(), "t", 0, url); }),
            "download " + url + ": HTTP 503");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{});

  // The same call with no fault waiting saves the file, so the failures before it left nothing in
  // the way.
  dl.fetch(testing::real_clock_context(), tmp.path(), "t", 0, url);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"t-0.bin"});
}

TEST_F(TransferStorage, PutAndHeadAnswerWithTheStorageStatus) {
  fs::path file = tmp.path() / "cat.png";
  testing::write_file(file, "not really a png");
  std::string unsigned_url = emu.base_url() + "/storage/uploads/" + emu.user_id() + "/abc.png";
  // The text is 16 bytes long, as declared. The URL carries no signature, so the storage answers
  // 403, and put returns it without throwing.
  EXPECT_EQ(dl.put(testing::real_clock_context(), unsigned_url, "image/png", 16, file), 403);
  // The injected status takes the place of the 403 that the same request got before.
  emu.inject_fault("StoragePut", testing::EmulatorFault::http_status(500));
  EXPECT_EQ(dl.put(testing::real_clock_context(), unsigned_url, "image/png", 16, file), 500);

  EXPECT_EQ(dl.head(testing::real_clock_context(), emu.large_artifact_url(4096)), 200);
  EXPECT_EQ(dl.head(testing::real_clock_context(), emu.base_url() + "/storage/artifacts/none/0.png"), 404);
  auto heads = emu.requests_for("StorageHead");
  // Both calls arrived as HEAD requests, the one answered with 404 included.
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0]["headers"]["user-agent"], transport::user_agent());
}

}  // namespace
}  // namespace velmor::transfer
