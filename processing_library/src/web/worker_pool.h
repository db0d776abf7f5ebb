// The request threads of one web port and the requests waiting for one.
// Only requests that have arrived whole come here (the accept thread reads
// them), so a thread is busy only for as long as answering takes. Threads
// are started on demand, up to a bound, and then kept until shutdown: an
// idle server costs no threads. The queue is bounded too; while it is full
// the accept thread keeps complete requests where they are.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "web/arrival_line.h"

namespace vornix::stub {

class WorkerPool {
 public:
  using Serve = std::function<void(ArrivedRequest request)>;

  // roomFreed is called (from a request thread) when a request is taken from
  // a full queue.
  WorkerPool(std::size_t maxThreads, std::size_t maxQueued, Serve serve, std::function<void()> roomFreed);
  ~WorkerPool() { shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Called by the accept thread only (as are all but the destructor).
  std::size_t room();
  void add(std::vector<ArrivedRequest> requests);
  // Drops the queued requests and joins every thread. Idempotent.
  void shutdown();

 private:
  void work();
  void startThreadIfNeeded();

  const std::size_t maxThreads_;
  const std::size_t maxQueued_;
  const Serve serve_;
  const std::function<void()> roomFreed_;
  std::mutex mutex_;
  std::condition_variable requestWaiting_;
  std::deque<ArrivedRequest> queued_;
  std::size_t idleThreads_ = 0;
  std::size_t startingThreads_ = 0;  // started, not yet waiting
  bool shuttingDown_ = false;
  std::vector<std::thread> threads_;  // only touched by the accept thread
};

}  // namespace vornix::stub
