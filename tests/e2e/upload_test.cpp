/*
 * Checks how media files passed to a dry run are validated, uploaded to storage and remembered for
 * reuse. Each test puts files in the work folder, runs the command through `dry`, then compares
 * what it printed, the requests the emulator received and the lines of uploads.jsonl. The
 * emulator's request log and the cache file both grow over a test, so a count taken after a later
 * run includes the earlier runs. Refusals must come before the first request, and a failed upload
 * must leave neither a quote request nor a cache line.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>

#include "support/harness.hpp"
#include "upload/uploader.hpp"

using nlohmann::json;
using velmor::testing::EmulatorFault;
using velmor::testing::ProcessResult;

namespace {

namespace fs = std::filesystem;

using velmor::testing::has;

class Upload : public velmor::testing::ServiceTest {
 protected:
  Upload() {
    velmor_.env()["VELMOR_TOKEN"] = emu_.token();
    // The bytes need not be a valid PNG, since the content type is expected to follow the file's
    // extension.
    cat_ = make_file("cat.png", "\x89PNG not really, but bytes");
  }
  std::string make_file(const std::string& name, const std::string& content) {
    const fs::path p = velmor_.workdir() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // Each reference becomes its own `--image` option, in the given order, so the quoted images can
  // be compared by position.
  ProcessResult dry(std::vector<std::string> refs) {
    std::vector<std::string> args = {"--json", "gen", "--type", "image", "-p", "x", "--dry-run"};
    for (const auto& r : refs) {
      args.push_back("--image");
      args.push_back(r);
    }
    return velmor_.run_here(args);
  }
  // A missing file gives an empty list, because the stream fails to open and the loop never runs.
  // A line that is not valid JSON throws and fails the test.
  std::vector<json> cache_lines() const {
    std::vector<json> lines;
    std::ifstream in(home_file("uploads.jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  size_t puts() const { return requests_for("StoragePut").size(); }
  // Takes the latest quote, so at least one must have been requested before this is called.
  json quoted_images() const { return requests_for("Quote").back()["body"]["images"]; }

  std::string cat_;
};

TEST_F(Upload, UploadsOnceAndReusesWhileReachable) {
  // The same file twice in one run: one ticket and one PUT serve both references, and the quote
  // carries the same URL twice.
  auto first = dry({cat_, cat_});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(puts(), 1u);
  EXPECT_EQ(requests_for("UploadTickets").size(), 1u);
  const json images = quoted_images();
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0], images[1]);
  EXPECT_TRUE(has(first.err, "uploading cat.png (")) << first.err;
  EXPECT_TRUE(has(first.err, "uploaded cat.png -> " + images[0].get<std::string>()));
  EXPECT_TRUE(has(first.err, "reusing uploaded cat.png -> "));
  const auto lines = cache_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["endpoint"], endpoint());
  EXPECT_EQ(lines[0]["md5"].get<std::string>().size(), 32u);
  EXPECT_EQ(lines[0]["name"], "cat.png");
  EXPECT_EQ(lines[0]["url"], images[0]);
  EXPECT_EQ(requests_for("UploadTickets")[0]["body"]["files"][0]["content_type"], "image/png");

  // A later run reuses it after one HEAD request.
  auto second = dry({cat_});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // The count covers both runs, so still 1 means that the second run sent no PUT.
  EXPECT_EQ(puts(), 1u);

  // Gone from storage: marked dead and uploaded again.
  emu_.remove_object(images[0]);
  auto third = dry({cat_});
  ASSERT_EQ(third.exit_code, 0) << third.err;
  EXPECT_TRUE(has(third.err, "cached upload for cat.png is no longer reachable; re-uploading")) << third.err;
  EXPECT_EQ(puts(), 2u);
  const auto after = cache_lines();
  // The cache is appended to, not rewritten: the first upload, a line marking it deleted with its
  // URL emptied, then the new upload.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[1]["deleted"], true);
  EXPECT_EQ(after[1]["url"], "");
  EXPECT_FALSE(after[2].contains("deleted"));
}

TEST_F(Upload, AnotherEndpointsCacheLineIsIgnored) {
  // The hash is that of the real file, so the planted line matches by content and would be a
  // candidate for reuse if its endpoint were not compared.
  const std::string md5 = velmor::upload::file_md5(cat_);
  json line = {{"record_version", 1}, {"endpoint", "https://elsewhere.example"}, {"md5", md5},  {"size", 1},
               {"name", "cat.png"},   {"url", "https://elsewhere.example/x.png"}, {"key", "k"},
               {"uploaded_at", "2026-01-01T00:00:00Z"}};
  velmor::testing::write_file(home_file("uploads.jsonl"), line.dump() + "\n");
  auto r = dry({cat_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(puts(), 1u);
  EXPECT_NE(quoted_images()[0], "https://elsewhere.example/x.png");
}

TEST_F(Upload, RefusalsAndFailures) {
  struct Case {
    std::string operation;
    EmulatorFault fault;
    int exit_code;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"UploadTickets", EmulatorFault::http_status(404), 2, "not_implemented"},
      {"StoragePut", EmulatorFault::http_status(403), 1, "internal_error"},
      // The HTTP library tries a PUT once more on a new connection when a kept-alive one
      // turns out dead (harmless for a PUT), so both must drop.
      {"StoragePut", EmulatorFault::drop().times(2), 10, "network_error"},
  };
  for (const auto& c : cases) {
    // A fault left over from the previous case would otherwise hit this one.
    emu_.clear_faults();
    emu_.inject_fault(c.operation, c.fault);
    auto r = dry({cat_});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.operation << " " << c.fault.kind << r.out;
    const json e = json::parse(r.out)["error"];
    EXPECT_EQ(e["cli_code"], c.code) << e;
    if (c.code == "internal_error") {
      EXPECT_EQ(e["http_status"], 403);
      EXPECT_EQ(e["message"], "the storage service rejected the upload of cat.png (HTTP 403)");
    }
    if (c.code == "network_error") {
      // The cause alone, not the request it failed.
      const std::string message = e["message"];
      // `rfind` with position 0 can match only at the start, so this is a prefix check.
      EXPECT_EQ(message.rfind("could not upload cat.png: ", 0), 0u) << e;
      EXPECT_FALSE(has(message, "Put \"")) << e;
      EXPECT_FALSE(has(message, "REDACTED")) << e;
      EXPECT_FALSE(has(r.out + r.err, "/storage/uploads")) << "the signed URL never shows";
      EXPECT_FALSE(has(message, "http://")) << e;
    }
    // The request log spans the cases so far, so one quote after any failed upload would show
    // here.
    EXPECT_TRUE(requests_for("Quote").empty()) << "nothing is priced after a failed upload";
  }
  EXPECT_FALSE(fs::exists(home_file("uploads.jsonl")));
}

TEST_F(Upload, Validation) {
  const std::string empty = make_file("empty.png", "");
  const std::string odd = make_file("notes.txt", "hello");
  const std::string bare = make_file("noext", "hello");
  const std::string upper = make_file("photo.JPG", "jpeg bytes");
  // The dot belongs to the folder, not the file. An extension cut from the whole path would be
  // ".photos/file"; the expected one is empty.
  fs::create_directories(velmor_.workdir() / "old.photos");
  const std::string in_dotted = make_file("old.photos/file", "x");
  const fs::path big = velmor_.workdir() / "big.mp4";
  { std::ofstream(big) << ""; }
  // Resizing sets the length without writing any content. One byte over the limit still prints as
  // 100.0 MiB, so the message names the limit as well.
  fs::resize_file(big, velmor::upload::kMaxUploadBytes + 1);
  const fs::path exact = velmor_.workdir() / "exact.mp4";
  { std::ofstream(exact) << ""; }
  fs::resize_file(exact, velmor::upload::kMaxUploadBytes);

  const std::string dir = velmor_.workdir().string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir + "/missing.png", "local file not found: " + dir + "/missing.png"},
      {dir, dir + " is a directory"},
      {empty, empty + " is empty"},
      {big.string(), big.string() + " is 100.0 MiB, over the 100 MiB limit"},
      {odd, "unsupported file type \".txt\" for " + odd},
      {bare, "unsupported file type \"\" for " + bare},
      {in_dotted, "unsupported file type \"\" for " + in_dotted},
  };
  for (const auto& [path, message] : cases) {
    auto r = dry({path});
    EXPECT_EQ(r.exit_code, 2) << path;
    EXPECT_EQ(json::parse(r.out)["error"]["message"], message);
  }
  EXPECT_TRUE(emu_.requests().empty()) << "validation comes before any request";
  // The limit itself is allowed. Calling the validator directly checks this without sending 100
  // MiB through an upload.
  EXPECT_NO_THROW(velmor::upload::validate(exact));

  // The upper-case .JPG is accepted and typed like .jpg. This is the test's first upload, so its
  // ticket request is at index 0.
  auto jpg = dry({upper});
  ASSERT_EQ(jpg.exit_code, 0) << jpg.err;
  EXPECT_EQ(requests_for("UploadTickets")[0]["body"]["files"][0]["content_type"], "image/jpeg");
}

TEST_F(Upload, WhatIsNotARegularFileIsRefusedBeforeAnyRequest) {
  const fs::path dir = velmor_.workdir();
  // A blocking open of a pipe for reading waits for a writer, and none ever comes here. The kind
  // of file has to be found out without such an open, or the run would hang.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  // The link's own name looks like an image. The expected message names both the link and what it
  // leads to.
  fs::create_symlink(dir / "pipe.png", dir / "to-pipe.png");
  fs::create_symlink("/dev/null", dir / "null.mp4");
  // A socket file: bound, and left behind when the socket closes.
  const std::string socket_path = (dir / "sock.wav").string();
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // `sun_path` is a fixed array. The strict comparison leaves room for the terminating zero that
    // the copy below includes.
    ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pipe.png", "is a named pipe, not a regular file"},
      {"to-pipe.png", "is a symbolic link to a named pipe, not a regular file"},
      {"null.mp4", "is a symbolic link to a character device, not a regular file"},
      {"sock.wav", "is a socket, not a regular file"},
  };
  for (const auto& [name, what] : cases) {
    const std::string path = (dir / name).string();
    auto r = dry({path});
    EXPECT_EQ(r.exit_code, 2) << name << r.out;
    const json e = json::parse(r.out)["error"];
    EXPECT_EQ(e["cli_code"], "invalid_argument") << name;
    EXPECT_EQ(e["message"], path + " " + what);
    EXPECT_EQ(e["next_step"], "pass a regular media file");
  }
  EXPECT_TRUE(emu_.requests().empty()) << "refused before any request";
}

TEST_F(Upload, AFileThatCannotBeOpenedFailsBeforeAnyRequest) {
  // A write lease held here makes any other non-blocking open of the file
  // fail at once, for root too, which permission bits do not stop. Breaking
  // the lease signals its holder; this process ignores the signal meanwhile.
  struct sigaction ignore {}, before {};
  // The default action of SIGIO ends the process, and the command runs in this same process, so
  // the signal must be ignored before the lease can be broken.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGIO, &ignore, &before), 0);
  int lease = ::open(cat_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lease, 0);
  // Linux grants a write lease only while no other descriptor has the file open, so it is taken
  // before the run starts.
  ASSERT_EQ(::fcntl(lease, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
  auto r = dry({cat_});
  ::close(lease);
  ::sigaction(SIGIO, &before, nullptr);

  EXPECT_EQ(r.exit_code, 1) << r.out;
  const json e = json::parse(r.out)["error"];
  EXPECT_EQ(e["cli_code"], "internal_error");
  // The expected text is built from the error code of a non-blocking open that meets a lease,
  // which ties the failure to the open itself and not to a later read.
  EXPECT_EQ(e["message"], "open " + cat_ + ": " + std::strerror(EWOULDBLOCK));
  EXPECT_FALSE(has(r.err, "uploading")) << r.err;
  EXPECT_TRUE(emu_.requests().empty());
  EXPECT_FALSE(fs::exists(home_file("uploads.jsonl")));
}

}  // namespace
