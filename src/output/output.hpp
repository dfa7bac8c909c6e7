#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"
#include "output/result.hpp"
#include "output/writer.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/notify.hpp"
#include "util/secrets.hpp"

namespace velmor::output {

class TransferBar;

// A command's own result document. With --json: the members beside
// "schema_version" and "status" (none when the status is empty), in
// ascending key order (nested records keep their own order). Otherwise the human lines, after a
// "status: <status>" line unless `bare`.
struct Document {
  std::string status = "succeeded";
  util::Json members = util::Json::object();
  std::vector<std::string> lines;
  bool bare = false;
};

// The document of a failed run as --json writes it: the result it carries
// (or a bare one) with the error and its facts in it.
util::Json error_json(const errors::CLIError& e);
// Its "error" member alone: code, HTTP status, service code, message, facts, next step.
util::Json error_member_json(const errors::CLIError& e);

// The output channel of a run: result documents on `out`; progress,
// warnings, prompts and human-form errors on `err`. Each line or document
// is one write, with the run's secrets (when given) redacted. Human text,
// on either stream, has its control characters shown as escapes. Safe to
// use from several threads.
class Output {
 public:
  // With a clock, transfers show a progress bar when `err` is a terminal
  // and neither `json` nor `quiet` is set.
  Output(Writer& out, Writer& err, bool json, bool quiet, const util::Secrets* secrets = nullptr,
         util::WallClock clock = {});
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  bool json() const { return json_; }
  bool quiet() const { return quiet_; }
  bool tty() const { return tty_; }

  void progress(const std::string& line) const;
  void warn(const std::string& line) const;
  void emit_line(const std::string& line) const;
  // Throws util::Error when the write fails.
  void emit_json(const util::Json& value) const;
  void emit_json(const util::Value& value) const;
  void emit_result(const Result& r) const;
  void emit_document(Document d) const;
  void emit_error(const std::exception_ptr& e) const;
  // Text as is on stderr (prompts), also when quiet.
  void prompt(const std::string& text) const;

  util::Notify progress_notify() const;

  // A transfer's bytes: shown as one line redrawn in place once it has run
  // for a second, when the bar is on; nothing otherwise. Any other text on
  // stderr or stdout erases the line first.
  void transfer_progress(std::string_view name, int64_t done, int64_t total) const;
  // The transfer is over: its line is erased.
  void transfer_end() const;
  bool shows_bar() const { return bar_ != nullptr; }

  // A long job's count ("submitted 37/100, 2 failed"): one line redrawn in
  // place when the bar is on, else a progress line each time.
  void count_progress(const std::string& line) const;
  // The count is final: the last one drawn in place stays as a plain line.
  void count_end() const;

 private:
  // Writes a long document in pieces through put_out.
  friend class DocumentStream;

  // Human text on either stream passes through terminal_safe after the
  // secrets are redacted; JSON documents (`escaped`) only have them redacted.
  std::string shown(std::string text) const;
  void write_out(const std::string& text, bool escaped = false) const;
  bool put_out(std::string text, bool escaped = false) const;
  void put_err(std::string text) const;
  Writer& out_;
  Writer& err_;
  bool json_;
  bool quiet_;
  bool tty_;
  const util::Secrets* secrets_;
  std::unique_ptr<TransferBar> bar_;
  // Worker threads of one run (a batch's) share the streams and the bar;
  // recursive, as a count may print a progress line.
  mutable std::recursive_mutex mu_;
};

}  // namespace velmor::output
