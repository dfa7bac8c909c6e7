#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velmor::output {

// Where output goes: a file descriptor in the program, a string in tests.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all bytes in one call where the platform allows; false on failure.
  virtual bool write(std::string_view bytes) = 0;
  // The descriptor behind the writer, or -1.
  virtual int fd() const { return -1; }
};

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  bool write(std::string_view bytes) override;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

class StringWriter : public Writer {
 public:
  bool write(std::string_view bytes) override {
    if (fail_) return false;
    text_.append(bytes);
    return true;
  }
  const std::string& text() const { return text_; }
  void set_fail(bool fail) { fail_ = fail; }

 private:
  std::string text_;
  bool fail_ = false;
};

// Takes standard output for a protocol: when `out` writes to descriptor 1,
// the protocol gets a private duplicate of it and descriptor 1 is pointed at
// standard error, so a stray write from anywhere cannot corrupt the stream.
// Any other writer (tests) is written to as it is.
std::unique_ptr<Writer> take_for_protocol(Writer& out);

// True only for a descriptor-backed writer that is a console.
bool is_terminal(const Writer& w);

}  // namespace velmor::output
