/*
 * Starts a velmor-emulator child process and steers it over HTTP. The constructor waits for one
 * JSON line from the child, which supplies the addresses and credentials used from then on. After
 * that, methods that set state or read logs go through control(), which blocks for the answer and
 * throws unless the status is 200, so a test's setup has been accepted before its next step.
 * Faults are plain values, turned into JSON only when injected.
 */
#include "support/emulator.hpp"

#include <httplib.h>
#include <signal.h>

#include <cstdlib>
#include <stdexcept>

#include "support/process.hpp"

namespace velmor::testing {

EmulatorFault EmulatorFault::http_status(int status, std::string body) {
  EmulatorFault f;
  f.kind = "http_status";
  f.status = status;
  f.body = std::move(body);
  return f;
}

EmulatorFault EmulatorFault::envelope(int code, std::string message, int status) {
  EmulatorFault f;
  f.kind = "envelope";
  f.code = code;
  f.message = std::move(message);
  f.status = status;
  return f;
}

EmulatorFault EmulatorFault::delay(int milliseconds) {
  EmulatorFault f;
  f.kind = "delay";
  f.delay_ms = milliseconds;
  return f;
}

namespace {
// For faults that need nothing beyond their kind.
EmulatorFault of_kind(const char* kind) {
  EmulatorFault f;
  f.kind = kind;
  return f;
}
}  // namespace

EmulatorFault EmulatorFault::drop() { return of_kind("drop"); }
EmulatorFault EmulatorFault::reset() { return of_kind("reset"); }
EmulatorFault EmulatorFault::truncate() { return of_kind("truncate"); }

// Changes a copy, so calls can be chained, as in drop().times(2).after_processing(), and a fault
// kept in a variable stays as it was.
EmulatorFault EmulatorFault::times(int n) const {
  EmulatorFault f = *this;
  f.count = n;
  return f;
}

EmulatorFault EmulatorFault::after_processing() const {
  EmulatorFault f = *this;
  f.process = true;
  return f;
}

nlohmann::json EmulatorFault::to_json(const std::string& operation) const {
  nlohmann::json j = {{"operation", operation}, {"kind", kind},         {"count", count},
                      {"delay_ms", delay_ms},   {"process", process}};
  // Zero and empty text mean "not given" and are left out: http_status(503, "") sends the status
  // but no body key. A code of 0 therefore cannot be sent explicitly.
  if (status != 0) j["status"] = status;
  if (code != 0) j["code"] = code;
  if (!message.empty()) j["message"] = message;
  if (!body.empty()) j["body"] = body;
  return j;
}

Emulator::Emulator() : Emulator(EmulatorOptions{}) {}

Emulator::Emulator(const EmulatorOptions& options) {
  std::string bin = VELMOR_EMULATOR_BIN;
  if (bin.empty()) throw std::runtime_error("velmor-emulator was not built");
  ProcessOptions opts;
  // Port 0 lets the system pick a free port, so several emulators can run side by side. The
  // address actually taken comes back in the startup line.
  opts.args = {bin, "--listen", "127.0.0.1:0"};
  if (!options.state_file.empty()) {
    opts.args.push_back("--state");
    opts.args.push_back(options.state_file);
  }
  // Sanitizer builds read their settings from the environment.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) opts.env[name] = v;
  }
  process_ = std::make_unique<BackgroundProcess>(opts);
  // Also serves as the signal that the child is up. If this or the parsing below throws, ~Emulator
  // does not run, and ending the child is left to the destructor of process_.
  auto line = process_->read_line(std::chrono::seconds(30));
  if (!line) throw std::runtime_error("velmor-emulator printed no startup line");
  startup_ = nlohmann::json::parse(*line);
  // at() throws on a missing key, so an incomplete startup line fails here instead of leaving an
  // empty value for a later test step.
  base_url_ = startup_.at("base_url");
  token_ = startup_.at("token");
  cli_key_ = startup_.at("cli_key");
  email_ = startup_.at("email");
  password_ = startup_.at("password");
  user_id_ = startup_.at("user_id");
  control_url_ = startup_.at("control_url");
  google_auth_url_ = startup_.at("google_auth_url");
  google_token_url_ = startup_.at("google_token_url");
}

Emulator::~Emulator() {
  if (process_) process_->stop(SIGTERM);
}

// The destructor calls stop() on the same process again later, so BackgroundProcess::stop has to
// cope with a second call.
int Emulator::stop() { return process_->stop(SIGTERM); }

nlohmann::json Emulator::control(const std::string& method, const std::string& path,
                                 const nlohmann::json& body) const {
  // A new client for each call keeps no connection between calls. The body travels only with POST,
  // and any method name other than GET or DELETE is sent as POST.
  httplib::Client client(base_url_);
  client.set_connection_timeout(10);
  client.set_read_timeout(30);
  std::string full = "/_emulator" + path;
  // dump() would turn a null value into the text `null`, so a call without a body gets an empty
  // payload instead.
  std::string payload = body.is_null() ? std::string() : body.dump();
  httplib::Result res = method == "GET"      ? client.Get(full)
                        : method == "DELETE" ? client.Delete(full)
                                             : client.Post(full, payload, "application/json");
  // An empty result means that no HTTP answer came at all. It must be ruled out before the status
  // is read through it.
  if (!res) throw std::runtime_error("control call " + method + " " + full + " failed: " + httplib::to_string(res.error()));
  if (res->status != 200) {
    throw std::runtime_error("control call " + method + " " + full + " answered " + std::to_string(res->status) +
                             ": " + res->body);
  }
  return nlohmann::json::parse(res->body);
}

void Emulator::inject_fault(const std::string& operation, const EmulatorFault& fault) {
  control("POST", "/faults", fault.to_json(operation));
}

void Emulator::clear_faults() { control("DELETE", "/faults"); }

void Emulator::release() { control("POST", "/release"); }

void Emulator::set_task_script(const std::string& task_id, const nlohmann::json& script) {
  // Same path as script_next_tasks(): the key tells the two apart, `task_id` for one known task
  // and `next_tasks` for a number of tasks.
  control("POST", "/tasks/script", {{"task_id", task_id}, {"script", script}});
}

void Emulator::script_next_tasks(int count, const nlohmann::json& script) {
  control("POST", "/tasks/script", {{"next_tasks", count}, {"script", script}});
}

void Emulator::set_balance(int64_t available_points, const std::string& team_id) {
  nlohmann::json body = {{"available_points", available_points}};
  // Without a team the key is left out, not sent as an empty name.
  if (!team_id.empty()) body["team_id"] = team_id;
  control("POST", "/balance", body);
}

void Emulator::expire_token(const std::string& token) { control("POST", "/tokens/expire", {{"token", token}}); }

void Emulator::expire_all_access_tokens() { control("POST", "/tokens/expire", {{"all_access_tokens", true}}); }

void Emulator::configure(const nlohmann::json& settings) { control("POST", "/config", settings); }

void Emulator::remove_object(const std::string& url) { control("POST", "/objects/remove", {{"url", url}}); }

nlohmann::json Emulator::requests() const { return control("GET", "/requests").at("requests"); }

// Fetches the whole log anew and filters it here, keeping its order, so index 1 is the second call
// of that operation, whatever other calls came between. Two calls can differ if requests arrive in
// the meantime.
nlohmann::json Emulator::requests_for(const std::string& operation) const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : requests()) {
    if (r.at("operation") == operation) out.push_back(r);
  }
  return out;
}

void Emulator::clear_requests() { control("DELETE", "/requests"); }

int64_t Emulator::connections() const { return control("GET", "/connections").at("connections"); }

int64_t Emulator::most_held(const std::string& operation) const {
  const nlohmann::json held = control("GET", "/held").at("held");
  // An operation without an entry counts as 0. The contains() test has to come first, because
  // operator[] on a const object must not be used with a missing key.
  return held.contains(operation) ? held[operation].at("most").get<int64_t>() : 0;
}

nlohmann::json Emulator::tasks() const { return control("GET", "/tasks").at("tasks"); }

void Emulator::reset() { control("POST", "/reset"); }

std::string Emulator::large_artifact_url(uint64_t bytes) const {
  // Only builds the address and sends nothing: 1048576 bytes gives a path ending in
  // `/storage/large/1048576.bin`.
  return base_url_ + "/storage/large/" + std::to_string(bytes) + ".bin";
}

}  // namespace velmor::testing
