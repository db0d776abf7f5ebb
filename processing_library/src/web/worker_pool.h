// The request threads of one web port. Threads are started on demand, up to a
// bound, and then kept until shutdown: an idle server costs no threads, and a
// burst of slow clients, each holding one thread for at most the request
// deadline, leaves threads over for everyone else.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vornix::stub {

class WorkerPool : public httplib::TaskQueue {
 public:
  explicit WorkerPool(std::size_t maxThreads) : maxThreads_(maxThreads) {}
  ~WorkerPool() override { shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Called by the accept thread.
  void enqueue(std::function<void()> job) override;
  // Runs the jobs already queued, then joins every thread. Idempotent.
  void shutdown() override;

 private:
  void work();

  const std::size_t maxThreads_;
  std::mutex mutex_;
  std::condition_variable jobWaiting_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idleThreads_ = 0;
  bool shuttingDown_ = false;
  std::vector<std::thread> threads_;  // only touched by the accept thread (enqueue, shutdown)
};

}  // namespace vornix::stub
