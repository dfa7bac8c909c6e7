/*
 * Feeds a request body from a file descriptor piece by piece instead of loading it into memory.
 * Both entry points fill a shared file state and attach read and rewind callbacks to the request;
 * they differ in who closes the descriptor and where the size comes from.
 */
#include "transport/http.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "transport/message.hpp"
#include "util/strings.hpp"

namespace velmor::transport {

namespace {

// A file the body is read from; closed with the last copy of the request
// when the request opened it.
struct BodyFile {
  int fd = -1;
  bool owned = false;
  int64_t size = 0;
  int64_t offset = 0;
  std::string label;

  BodyFile() = default;
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile() {
    if (owned && fd >= 0) ::close(fd);
  }

  size_t read(char* buf, size_t len) {
    // Never reads past the declared size: with size 10, offset 8 and a 4096-byte buffer it asks
    // for 2 bytes, and then returns 0 to mark the end.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), size - offset));
    if (want == 0) return 0;
    ssize_t got;
    do {
      // Reading at an explicit offset ignores the descriptor's own position and leaves it unmoved.
      got = ::pread(fd, buf, want, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw util::Error(util::format("read %s: %s", label, lower_first(std::strerror(errno))));
    if (got == 0) {
      throw util::Error(util::format("read %s: the file ended %lld bytes before its declared size", label,
                                     static_cast<long long>(size - offset)));
    }
    offset += got;
    return static_cast<size_t>(got);
  }
};

void attach(HttpRequest& req, std::shared_ptr<BodyFile> file) {
  req.body.reset();
  req.body_size = file->size;
  // Both callbacks share ownership of the file state, so copies of the request also share one read
  // offset.
  req.body_source = [file](char* buf, size_t len) { return file->read(buf, len); };
  req.body_rewind = [file] {
    file->offset = 0;
    return true;
  };
}

}  // namespace

void set_body_from_fd(HttpRequest& req, int fd, int64_t size, std::string label) {
  auto file = std::make_shared<BodyFile>();
  file->fd = fd;
  file->size = size < 0 ? 0 : size;
  file->label = std::move(label);
  attach(req, std::move(file));
}

void set_body_from_file(HttpRequest& req, const std::string& path) {
  auto file = std::make_shared<BodyFile>();
  file->label = path;
  // Without blocking, so that a FIFO cannot hold the run before it is refused.
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file->fd < 0) throw util::Error(util::format("open %s: %s", path, lower_first(std::strerror(errno))));
  // Set before the checks below, so that the destructor closes the descriptor when one of them
  // throws.
  file->owned = true;
  struct stat st {};
  if (::fstat(file->fd, &st) != 0) throw util::Error(util::format("stat %s: %s", path, lower_first(std::strerror(errno))));
  if (!S_ISREG(st.st_mode)) throw util::Error(util::format("%s is not a regular file", path));
  file->size = st.st_size;
  attach(req, std::move(file));
}

}  // namespace velmor::transport
