#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "util/context.hpp"
#include "util/error.hpp"

namespace velmor::util {

// An open file descriptor, closed when the object goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  // Closes now; 0, or the errno of a failed close (the descriptor is gone
  // either way).
  int close() noexcept;

 private:
  int fd_ = -1;
};

// "<op> <path>: <system message>", the form every failed file operation takes.
Error sys_error(const char* op, const std::filesystem::path& p, int err);

// Writes every byte, going on after a short write or an interrupted call.
// 0, or the errno of the failed write.
int write_all(int fd, std::string_view bytes) noexcept;

// The most a whole-file read takes unless told otherwise: far above any
// settings or credentials file, far below what would hurt.
inline constexpr std::size_t kRecordFileLimit = 4u << 20;

// The whole content of a regular file; nothing when it does not exist. The
// open never waits (a FIFO in the file's place is refused, not waited on),
// and a folder, a device, a socket or a file over `limit` bytes is refused
// with an error that names the file. Throws util::Error.
std::optional<std::string> read_file(const std::filesystem::path& file, std::size_t limit = kRecordFileLimit);

// A FIFO or pipe (such as `<(cmd)`) opened for reading without waiting for
// its writer; nothing when `file` is none. It has no size: read it as a
// stream, bounded.
std::optional<Fd> open_pipe_for_read(const std::filesystem::path& file);

// The longest line, its line end included, a line file may hold.
inline constexpr std::size_t kMaxLine = 4u << 20;

// Calls `line` with each line of a regular file, in order, without its line
// end ("\n", or "\r\n"); the last line may lack one. The view is valid during
// the call only. Returns false, calling nothing, when the file does not
// exist. The file is read in blocks through a buffer that grows from 64 KiB
// to `max_line` bytes; a line that does not fit, its line end included,
// fails the whole read. Opened as read_file opens. Throws util::Error.
bool read_lines(const std::filesystem::path& file, const std::function<void(std::string_view line)>& line,
                std::size_t max_line = kMaxLine);

// As read_lines, with the lines handed over many at a time: each block is
// one or more whole lines with their line ends, but for the last line of
// the file, which may lack one. The same lines fail the read.
bool read_blocks(const std::filesystem::path& file, const std::function<void(std::string_view block)>& block,
                 std::size_t max_line = kMaxLine);

// How far a reader of a file that only grows has read: the file's identity
// and the bytes of the whole lines read.
struct FileMark {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t offset = 0;
};

// As read_blocks, from `mark` on: hands over the whole lines appended since
// and moves the mark past them. A last line without its line end is left for
// a later call, as its writer may not be done with it. Returns false, having
// read nothing and reset the mark to the start, when the file is no longer
// the one the mark was taken on (replaced, removed, or shorter than the
// mark): the caller drops what it built from the old file and reads again.
// A missing file has nothing to read. Throws util::Error.
bool read_appended(const std::filesystem::path& file, FileMark& mark,
                   const std::function<void(std::string_view block)>& block, std::size_t max_line = kMaxLine);

// Creates the folder and any missing parent with `mode`, less the umask, as
// any folder a user's program makes. A folder that exists keeps its mode;
// an empty path is the working folder. Returns whether the folder itself
// was created.
bool make_dirs(const std::filesystem::path& dir, mode_t mode = 0755);

// The same owner-only (0700), whatever the umask.
bool make_private_dirs(const std::filesystem::path& dir);

// The temporary file write_atomic hands to its `fill`.
class AtomicWriter {
 public:
  AtomicWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // The open descriptor, for what write() does not cover (its status, a
  // hint to start writing back).
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Writes every byte; throws util::Error naming the temporary file.
  void write(std::string_view bytes);
  // The bytes written through write().
  int64_t written() const { return written_; }

 private:
  int fd_;
  std::string path_;
  int64_t written_ = 0;
};

// Writes `file` whole or not at all: readers see the old content or the
// new, never a part. `fill` writes the content through a new temporary file in the same folder, named `temp_prefix` and six random
// characters (".tmp-<file name>-" when empty) and already given `mode`; the
// temporary is then flushed to disk and renamed over `file`, and the folder
// is flushed so that the rename survives a power cut. On any failure,
// `fill`'s exceptions included, the temporary is removed. Sweeping
// temporaries that killed writes left is the caller's: only a caller that
// holds the file's lock knows that none is still being written.
void write_atomic(const std::filesystem::path& file, mode_t mode, const std::function<void(AtomicWriter& out)>& fill,
                  std::string_view temp_prefix = {});

// A file held under its lock: an exclusive advisory lock on "<name>.lock"
// beside it (created owner-only and kept), taken on construction, waiting
// while another run holds it, and released when the object goes. Every
// writer of a file in the home folder holds it, so a read-change-write
// under it never loses another run's change. Readers need not take it: a
// file is only ever replaced whole or appended to.
// The wait for another holder ends with `ctx`: util::Cancelled or
// util::DeadlineExceeded. One thread must not lock the same file twice: the
// second waits until its context ends.
class LockedFile {
 public:
  // Creates the file's folder (as make_private_dirs) when it is missing.
  LockedFile(std::filesystem::path file, const Context& ctx);

  const std::filesystem::path& path() const { return file_; }

  // As read_file.
  std::optional<std::string> read(std::size_t limit = kRecordFileLimit) const;

  // Replaces the file atomically with an owner-only (0600) one: readers see
  // the old or the new content, never a part. The temporary file is removed
  // on failure, and any a killed earlier write of this file left behind is
  // removed first, since it may hold a copy of a secret.
  void replace(std::string_view bytes) const;

  // Appends the bytes as one line (a line feed is added when missing) in a
  // single write on a descriptor opened for appending. A new file gets 0600;
  // an existing one keeps its mode.
  void append_line(std::string_view bytes) const;

  // Removes the file and what killed writes of it left behind. Returns
  // whether the file was there.
  bool remove() const;

 private:
  std::filesystem::path file_;
  Fd lock_;
};

// LockedFile(file, ctx).replace(bytes).
void write_file_secret(const std::filesystem::path& file, std::string_view bytes, const Context& ctx);

// LockedFile(file, ctx).append_line(bytes).
void append_file_secret(const std::filesystem::path& file, std::string_view bytes, const Context& ctx);

// A read-change-write under the file's lock. `change` gets the current
// content (nothing when the file is missing) and returns the new content,
// or nothing to leave the file as it is.
using FileChange = std::function<std::optional<std::string>(const std::optional<std::string>& current)>;
void locked_update(const std::filesystem::path& file, const FileChange& change, const Context& ctx,
                   std::size_t limit = kRecordFileLimit);

// An exclusive lock that exists as a file only while it is held: taking it
// creates "<path>" (owner-only) and locks it; letting it go removes the file
// first, so that locks named after many different things leave nothing
// behind. A lock whose file was removed between another taker's open and
// its lock is noticed and taken afresh. Each take opens the file anew, so
// two threads of one process exclude each other as two processes do.
class HeldLock {
 public:
  // The lock when it is free now; nothing while someone else holds it.
  // Creates the folder (as make_private_dirs) when missing. Throws util::Error.
  static std::optional<HeldLock> try_take(const std::filesystem::path& path);

  HeldLock(HeldLock&&) noexcept = default;
  HeldLock& operator=(HeldLock&& other) noexcept;
  ~HeldLock();

  // Lets the lock go now.
  void release() noexcept;

 private:
  HeldLock(std::filesystem::path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  Fd fd_;
};

}  // namespace velmor::util
