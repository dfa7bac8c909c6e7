#pragma once

#include <memory>

namespace velmor::transport {

// Initialises the HTTP library once per process; call before starting threads.
// Every pool and client also calls it.
void global_init();

// DNS answers and TLS sessions, shared by every HttpClient that holds the
// pool, so that a client's first request to a host skips the lookup and
// resumes the TLS session. Open connections stay each client's own: a
// client reuses its connection for consecutive requests to one host.
class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The pool of this process: the service clients and the downloader of a run take it.
  static std::shared_ptr<ConnectionPool> process();

  void* handle() const;  // the library's share handle

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::transport
