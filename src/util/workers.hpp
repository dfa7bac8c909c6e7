#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

// Threads that run posted jobs, oldest first. Each thread may keep state of
// its own (a batch worker's HTTP clients), set up on that thread before its
// first job and handed to each job it runs; a server keeps one pool per lane
// so that quick jobs never queue behind long ones.
namespace velmor::util {

template <class State = std::monostate>
class WorkerPool {
 public:
  using Job = std::function<void(State&)>;
  // `init` sets up a thread's state, in place, on that thread; a failure
  // there is the failure of every job the thread would have run.
  explicit WorkerPool(int threads, std::function<void(State&)> init = {}) : init_(std::move(init)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~WorkerPool() { drain(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(Job job) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  void post(std::function<void()> job) {
    post(Job([job = std::move(job)](State&) { job(); }));
  }

  // Waits for every job posted, then stops the threads.
  void drain() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // The first failure a job (or a thread's set-up) let out, if any.
  std::exception_ptr failure() {
    std::lock_guard lk(mu_);
    return failure_;
  }

 private:
  void serve() {
    State state;
    bool ready = true;
    try {
      if (init_) init_(state);
    } catch (...) {
      keep(std::current_exception());
      ready = false;
    }
    for (;;) {
      Job job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (!ready) continue;  // its failure is on record already
      try {
        job(state);
      } catch (...) {
        keep(std::current_exception());
      }
    }
  }
  void keep(std::exception_ptr e) {
    std::lock_guard lk(mu_);
    if (!failure_) failure_ = std::move(e);
  }

  std::function<void(State&)> init_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

}  // namespace velmor::util
