#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "registry.hpp"
#include "state.hpp"

namespace velmor::emulator {

// How a connection ends when a fault cuts it short.
enum class Abort { none, close, reset };

struct Connection {
  socket_t sock = -1;
  Abort abort = Abort::none;
  bool counted = false;  // carried a service request (control calls do not count)
};

// httplib's server with a connection loop of its own: it counts accepted
// connections and lets a handler close or reset the connection it runs on.
class HttpServer : public httplib::Server {
 public:
  HttpServer();
  // The connection whose request the calling thread is serving, if any.
  static Connection* current();
  int64_t accepted() const { return accepted_.load(); }

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::atomic<int64_t> accepted_{0};
};

class Emulator {
 public:
  Emulator(State& state, const Registry& registry);

  // Binds the listening socket; port 0 picks a free one. False on failure.
  bool bind(const std::string& host, int port);
  const std::string& base_url() const { return base_url_; }
  void set_startup_info(nlohmann::json info) { startup_info_ = std::move(info); }
  void run();   // serves until stop()
  void stop();  // callable from any thread, more than once

 private:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // A service-side route: logged, subject to injected faults, ApiErrors
  // answered as envelopes.
  void route(const std::string& method, const std::string& pattern, const std::string& operation, Handler handler);
  void serve(const std::string& operation, const httplib::Request& req, httplib::Response& res,
             const Handler& handler);
  // A control route: neither logged nor faulted.
  void control(const std::string& method, const std::string& pattern, Handler handler);
  // Waits out a fault's delay on a call of `operation`; ends early at stop or on a release.
  void pause(const std::string& operation, int milliseconds);
  void release_pause();
  void install_service();
  void install_storage();
  void install_google();
  void install_control();

  State& state_;
  const Registry& registry_;
  HttpServer http_;
  std::string base_url_;
  nlohmann::json startup_info_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  int releases_ = 0;  // pauses to end early (POST /_emulator/release)
  // Calls held in a pause, per operation: now, and the most at once (GET /_emulator/held).
  std::map<std::string, std::pair<int, int>> held_;
};

void send_json(httplib::Response& res, int status, const nlohmann::json& body);
void send_data(httplib::Response& res, const nlohmann::json& data);
void send_error(httplib::Response& res, int code, const std::string& message);
// The decoded query parameters of the request target.
httplib::Params query_params(const httplib::Request& req);

}  // namespace velmor::emulator
