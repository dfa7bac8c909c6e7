#pragma once

#include <exception>
#include <string>
#include <vector>

#include "output/result.hpp"
#include "output/writer.hpp"
#include "util/json.hpp"
#include "util/notify.hpp"
#include "util/secrets.hpp"

namespace velmor::output {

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

// The output channel of a run: result documents on `out`; progress,
// warnings, prompts and human-form errors on `err`. Each line or document
// is one write, with the run's secrets (when given) redacted.
class Output {
 public:
  Output(Writer& out, Writer& err, bool json, bool quiet, const util::Secrets* secrets = nullptr);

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

 private:
  void write_out(const std::string& text) const;
  bool put_out(std::string text) const;
  void put_err(std::string text) const;
  Writer& out_;
  Writer& err_;
  bool json_;
  bool quiet_;
  bool tty_;
  const util::Secrets* secrets_;
};

}  // namespace velmor::output
