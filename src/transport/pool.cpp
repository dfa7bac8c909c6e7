#include "transport/pool.hpp"

#include <curl/curl.h>

#include <mutex>

#include "util/error.hpp"

namespace velmor::transport {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- ConnectionPool ----

struct ConnectionPool::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Impl*>(userp)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userp) { static_cast<Impl*>(userp)->locks[data].unlock(); }
};

ConnectionPool::ConnectionPool() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->share = curl_share_init();
  if (!impl_->share) throw util::Error("cannot create the HTTP connection pool");
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  // Connections are not shared: the library does not support one connection
  // cache used by transfers on several threads at once, and each client
  // keeps its own connections in its multi handle.
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ConnectionPool::~ConnectionPool() {
  if (impl_->share) curl_share_cleanup(impl_->share);
}

std::shared_ptr<ConnectionPool> ConnectionPool::process() {
  static const std::shared_ptr<ConnectionPool> pool = std::make_shared<ConnectionPool>();
  return pool;
}

void* ConnectionPool::handle() const { return impl_->share; }

}  // namespace velmor::transport
