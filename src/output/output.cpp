#include "output/output.hpp"

#include <algorithm>

#include "output/bar.hpp"
#include "output/error.hpp"
#include "output/safe_text.hpp"

namespace velmor::output {

Output::Output(Writer& out, Writer& err, bool json, bool quiet, const util::Secrets* secrets, util::WallClock clock)
    : out_(out), err_(err), json_(json), quiet_(quiet), tty_(is_terminal(out)), secrets_(secrets) {
  if (clock && !json && !quiet && is_terminal(err)) bar_ = std::make_unique<TransferBar>(err, std::move(clock), secrets);
}

Output::~Output() = default;

std::string Output::shown(std::string text) const {
  return terminal_safe(secrets_ ? secrets_->redact(std::move(text)) : text);
}

bool Output::put_out(std::string text, bool escaped) const {
  std::lock_guard lock(mu_);
  // Both streams may be the same terminal.
  if (bar_) bar_->clear();
  if (escaped) return out_.write(secrets_ ? secrets_->redact(std::move(text)) : text);
  return out_.write(shown(std::move(text)));
}

void Output::put_err(std::string text) const {
  std::lock_guard lock(mu_);
  if (bar_) bar_->clear();
  err_.write(shown(std::move(text)));
}

void Output::transfer_progress(std::string_view name, int64_t done, int64_t total) const {
  std::lock_guard lock(mu_);
  if (bar_) bar_->update(name, done, total);
}

void Output::transfer_end() const {
  std::lock_guard lock(mu_);
  if (bar_) bar_->end();
}

void Output::count_progress(const std::string& line) const {
  std::lock_guard lock(mu_);
  if (bar_) {
    bar_->show(line);
  } else {
    progress(line);
  }
}

void Output::count_end() const {
  std::lock_guard lock(mu_);
  if (!bar_) return;
  if (std::string last = bar_->take_shown(); !last.empty()) progress(last);
}

void Output::progress(const std::string& line) const {
  if (!quiet_) put_err(line + "\n");
}

void Output::warn(const std::string& line) const { put_err("warning: " + line + "\n"); }

void Output::emit_line(const std::string& line) const { put_out(line + "\n"); }

void Output::write_out(const std::string& text, bool escaped) const {
  if (!put_out(text, escaped)) throw util::Error("write standard output: failed");
}

// The JSON writer escapes every control character itself, and a document
// must reach a reading program byte for byte.
void Output::emit_json(const util::Json& value) const { write_out(util::to_json(value) + "\n", true); }

void Output::emit_json(const util::Value& value) const { write_out(util::to_json(value) + "\n", true); }

void Output::emit_result(const Result& r) const {
  if (json_) {
    emit_json(to_json(r));
  } else {
    write_out(render_human(r));
  }
}

void Output::emit_document(Document d) const {
  if (json_) {
    d.members["schema_version"] = kSchemaVersion;
    if (!d.status.empty()) d.members["status"] = d.status;
    std::vector<std::string> keys;
    for (const auto& item : d.members.items()) keys.push_back(item.key());
    std::sort(keys.begin(), keys.end());
    util::Json doc = util::Json::object();
    for (const auto& k : keys) doc[k] = std::move(d.members[k]);
    emit_json(doc);
    return;
  }
  if (d.bare) {
    std::string text;
    for (const auto& line : d.lines) text += line + "\n";
    write_out(text);
    return;
  }
  Result r = new_result(d.status);
  r.human_lines = std::move(d.lines);
  write_out(render_human(r));
}

namespace {

// `object` with `extra` placed just before its member `before` (at the end
// when it has none); a key it already has keeps its place and takes the new value.
util::Json with_members(const util::Json& object, const errors::CLIError::Members& extra, std::string_view before) {
  if (extra.empty()) return object;
  util::Json out = util::Json::object();
  auto put_extra = [&] {
    for (const auto& [k, v] : extra) {
      if (!object.contains(k)) out[k] = v;
    }
  };
  bool placed = false;
  for (const auto& item : object.items()) {
    if (item.key() == before) {
      put_extra();
      placed = true;
    }
    out[item.key()] = item.value();
  }
  if (!placed) put_extra();
  for (const auto& [k, v] : extra) {
    if (object.contains(k)) out[k] = v;
  }
  return out;
}

// The document of a failed run: the error's extra members beside it (just
// before it) and in it (facts before the advice of its next step).
util::Json error_document(const Result& r, const errors::CLIError& ce) {
  util::Json doc = with_members(to_json(r), ce.members(), "error");
  if (doc.contains("error")) doc["error"] = with_members(doc["error"], ce.error_members(), "next_step");
  return doc;
}

// The run's result with the error in it, or the error alone.
Result failed_result(const errors::CLIError& ce) {
  const Result* carried = attached_result(ce);
  Result r = with_error(carried ? *carried : new_result("failed"),
                        {ce.code(), ce.http_status(), ce.server_code(), ce.message(), ce.next_step()}, ce.task_id());
  if (carried && keeps_status(ce)) r.status = carried->status;
  // The request's id has one place in every document, the error's too.
  for (const auto& [key, value] : ce.members()) {
    if (key == "client_request_id" && value.is_string() && r.client_request_id.empty()) {
      r.client_request_id = value.get<std::string>();
    }
  }
  return r;
}

}  // namespace

util::Json error_json(const errors::CLIError& e) { return error_document(failed_result(e), e); }

util::Json error_member_json(const errors::CLIError& e) { return error_json(e)["error"]; }

void Output::emit_error(const std::exception_ptr& e) const {
  if (!e) return;
  errors::CLIError ce = errors::as_cli_error(e);
  const bool carried = attached_result(ce) != nullptr;
  Result r = failed_result(ce);
  if (json_) {
    if (put_out(util::to_json(error_document(r, ce)) + "\n", true)) return;
  } else if (carried) {
    // The result's lines stay the run's output; the error goes where every error goes.
    r.error.reset();
    (void)put_out(render_human(r));
  }
  std::string text = "error: " + ce.message() + "\n";
  if (!ce.task_id().empty()) text += "task_id: " + ce.task_id() + "\n";
  if (!ce.next_step().empty()) text += "next step: " + ce.next_step() + "\n";
  put_err(std::move(text));
}

void Output::prompt(const std::string& text) const { put_err(text); }

util::Notify Output::progress_notify() const {
  return [this](const std::string& line) { progress(line); };
}

}  // namespace velmor::output
