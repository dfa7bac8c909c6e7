// The uploader against a local storage server: what is digested is what is
// sent, a file written to meanwhile is caught, and failures name their cause.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors/errors.hpp"
#include "support/clock.hpp"
#include "support/velmor.hpp"
#include "transfer/downloader.hpp"
#include "transport/errors.hpp"
#include "transport/http.hpp"
#include "unit/transport_local_server.hpp"
#include "upload/uploader.hpp"
#include "util/error.hpp"
#include "util/strings.hpp"

namespace velmor::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LocalServer;

constexpr const char* kPublicUrl = "https://cdn.example.com/public/cat.png";

std::string md5_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  return util::hex_lower(digest, len);
}

// Ways a file is written to while someone reads it.
void rewrite_same_size(const fs::path& p) {
  const auto size = static_cast<size_t>(fs::file_size(p));
  int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string other(size, 'Z');
  ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
  ::close(fd);
}
void cut_short(const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }
void append(const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << std::string(5000, 'A'); }

// What the storage server saw and does, shared with its handler threads,
// which may outlive a failed request.
struct Storage {
  std::mutex mu;
  std::string received;
  std::function<void()> on_put;  // runs once the body (or its first part) arrived

  void act() {
    std::function<void()> f;
    {
      std::lock_guard lk(mu);
      f = on_put;
    }
    if (f) f();
  }
  void keep(std::string body) {
    std::lock_guard lk(mu);
    received = std::move(body);
  }
  std::string body() {
    std::lock_guard lk(mu);
    return received;
  }
  void set(std::function<void()> f) {
    std::lock_guard lk(mu);
    on_put = std::move(f);
  }
};

class Uploading : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::clear_proxy_environment();
    server.srv.Put("/put", [storage = storage](const httplib::Request& req, httplib::Response& res) {
      storage->keep(req.body);
      storage->act();
      res.status = 200;
    });
    // Reads the body as it arrives and acts after its first part.
    server.srv.Put("/put-slowly", [storage = storage](const httplib::Request&, httplib::Response& res,
                                                       const httplib::ContentReader& reader) {
      std::string body;
      bool acted = false;
      reader([&](const char* data, size_t len) {
        body.append(data, len);
        if (!acted) storage->act();
        acted = true;
        return true;
      });
      storage->keep(body);
      res.status = 200;
    });
  }

  // A file of that name and content, dated an hour back: one made just
  // before would share the file system's clock tick with a rewrite that
  // follows at once, as a file being uploaded seldom does.
  fs::path make_file(const std::string& name, const std::string& content) {
    const fs::path p = tmp.path() / name;
    testing::write_file(p, content);
    struct timespec past[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), past, 0), 0);
    return p;
  }

  Uploader uploader(const std::string& put_path = "/put") {
    Uploader u;
    u.endpoint = "https://api.example.com";
    u.cache = &cache;
    u.tickets = [this, put_path](const util::Context&, const std::vector<FileSpec>& specs) {
      asked = specs;
      if (on_ticket) on_ticket();
      return std::vector<Ticket>{
          {specs[0].md5, "k/cat.png", upload_url.empty() ? server.url() + put_path : upload_url, kPublicUrl,
           specs[0].content_type, specs[0].size}};
    };
    u.put = [this](const util::Context& ctx, const std::string& url, const std::string& type, int64_t size, int fd,
                   const std::string& name) { return dl.put(ctx, url, type, size, fd, name); };
    u.notify = [this](const std::string& line) { lines.push_back(line); };
    return u;
  }

  bool cache_written() const { return fs::exists(tmp.path() / "uploads.jsonl"); }

  std::shared_ptr<Storage> storage = std::make_shared<Storage>();
  LocalServer server;
  std::shared_ptr<transport::ConnectionPool> pool = std::make_shared<transport::ConnectionPool>();
  transfer::Downloader dl{std::make_shared<transport::HttpClient>(30s, pool)};
  testing::TempDir tmp;
  Cache cache{tmp.path() / "uploads.jsonl", util::system_wall_clock(), util::Context()};
  std::vector<FileSpec> asked;
  std::vector<std::string> lines;
  std::string upload_url;
  std::function<void()> on_ticket;
};

TEST_F(Uploading, TheDigestIsOfTheBytesSent) {
  const std::string content = std::string(3 << 20, 'c') + "tail";
  const fs::path file = make_file("cat.png", content);
  EXPECT_EQ(uploader().resolve(testing::real_clock_context(), file.string()), kPublicUrl);
  EXPECT_EQ(storage->body(), content);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].md5, md5_of(content));
  EXPECT_EQ(asked[0].size, static_cast<int64_t>(content.size()));
  auto hit = cache.lookup("https://api.example.com", md5_of(content));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->url, kPublicUrl);
  EXPECT_EQ(lines.back(), std::string("uploaded cat.png -> ") + kPublicUrl);
}

TEST_F(Uploading, AFileWrittenToDuringItsUploadFailsAndIsNotCached) {
  struct Case {
    const char* when;
    const char* put_path;
    bool during_ticket;
    void (*write)(const fs::path&);
  };
  const std::vector<Case> cases = {
      {"while the upload is signed", "/put", true, rewrite_same_size},
      {"while the upload is signed", "/put", true, cut_short},
      {"while the upload is signed", "/put", true, append},
      {"while the body is sent", "/put-slowly", false, rewrite_same_size},
      {"while the body is sent", "/put-slowly", false, cut_short},
      {"while the body is sent", "/put-slowly", false, append},
      {"once the body arrived", "/put", false, rewrite_same_size},
      {"once the body arrived", "/put", false, cut_short},
      {"once the body arrived", "/put", false, append},
  };
  int i = 0;
  for (const Case& k : cases) {
    const std::string name = "clip-" + std::to_string(i++) + ".mp4";
    const fs::path file = make_file(name, std::string(8 << 20, 'v'));
    std::function<void()> write = [w = k.write, file] { w(file); };
    on_ticket = k.during_ticket ? write : nullptr;
    storage->set(k.during_ticket ? nullptr : write);
    lines.clear();
    try {
      uploader(k.put_path).resolve(testing::real_clock_context(), file.string());
      ADD_FAILURE() << k.when << " " << name << ": no error";
    } catch (const errors::CLIError& e) {
      EXPECT_EQ(e.code(), "internal_error") << k.when << " " << name;
      EXPECT_EQ(e.exit_code(), 1);
      EXPECT_EQ(e.message(), name + " changed while it was being uploaded; run again when it is complete");
    }
    EXPECT_FALSE(cache_written()) << k.when << " " << name;
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(util::starts_with(lines.back(), "uploading " + name)) << lines.back();
  }
}

TEST_F(Uploading, AFileReplacedAfterItsDigestIsNeverSentInItsPlace) {
  // Saved by rename, as editors save: the name now holds a shorter file.
  const fs::path file = make_file("cat.png", std::string(100000, 'o'));
  on_ticket = [&] {
    testing::write_file(tmp.path() / "new.png", "short");
    fs::rename(tmp.path() / "new.png", file);
  };
  try {
    uploader().resolve(testing::real_clock_context(), file.string());
    ADD_FAILURE() << "no error";
  } catch (const errors::CLIError& e) {
    EXPECT_EQ(e.code(), "internal_error");
    EXPECT_EQ(e.message(), "cat.png changed while it was being uploaded; run again when it is complete");
  }
  EXPECT_EQ(storage->body(), std::string(100000, 'o'));
  EXPECT_FALSE(cache_written());
}

TEST_F(Uploading, AFailedPutNamesItsCauseWithoutTheRequest) {
  const fs::path file = make_file("cat.png", "png bytes");
  upload_url = "http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/put?X-Amz-Signature=secret";
  try {
    uploader().resolve(testing::real_clock_context(), file.string());
    ADD_FAILURE() << "no error";
  } catch (const errors::CLIError& e) {
    EXPECT_EQ(e.code(), "network_error");
    EXPECT_EQ(e.exit_code(), 10);
    const std::string& m = e.message();
    EXPECT_TRUE(util::starts_with(m, "could not upload cat.png: ")) << m;
    EXPECT_EQ(m.find("Put"), std::string::npos) << m;
    EXPECT_EQ(m.find("/put"), std::string::npos) << m;  // the host may show, the signed URL never
    EXPECT_EQ(m.find("secret"), std::string::npos) << m;
    EXPECT_EQ(m.find("REDACTED"), std::string::npos) << m;
    EXPECT_GT(m.size(), std::string("could not upload cat.png: ").size()) << m;
    EXPECT_EQ(e.next_step(), "check the network and run the command again; uploading costs no credits");
  }
  EXPECT_FALSE(cache_written());
}

TEST(UploadErrorText, KeepsTheCauseAndHidesEveryUrl) {
  const transport::NetworkError refused =
      transport::NetworkError(transport::NetFailure::kConnect,
                              "Put \"https://store.example/u/a.png\": connection refused", true)
          .with_detail("connection refused");
  const transport::NetworkError redirected =
      transport::NetworkError(transport::NetFailure::kRedirect,
                              "Put \"https://store.example/u/a.png\": refused a redirect to https://other.example/x",
                              false)
          .with_detail("refused a redirect to https://other.example/x");
  const util::Error wrapped("upload failed", refused.clone());
  struct Case {
    const std::exception* error;
    std::string text;
  };
  const util::Error plain("no answer from https://store.example/u/a.png?sig=1 in time");
  for (const Case& k : std::vector<Case>{
           {&refused, "connection refused"},
           {&redirected, "refused a redirect to [REDACTED_UPLOAD_URL]"},
           {&wrapped, "connection refused"},
           {&plain, "no answer from [REDACTED_UPLOAD_URL] in time"},
       }) {
    EXPECT_EQ(transfer_error_text(*k.error), k.text) << k.error->what();
  }
}

}  // namespace
}  // namespace velmor::upload
