#include "web/worker_pool.h"

#include <pthread.h>

#include <csignal>
#include <system_error>

namespace vornix::stub {

WorkerPool::WorkerPool(std::size_t maxThreads, std::size_t maxQueued, Serve serve, std::function<void()> roomFreed)
    : maxThreads_(maxThreads), maxQueued_(maxQueued), serve_(std::move(serve)), roomFreed_(std::move(roomFreed)) {}

std::size_t WorkerPool::room() {
  std::lock_guard lock(mutex_);
  return queued_.size() < maxQueued_ ? maxQueued_ - queued_.size() : 0;
}

void WorkerPool::add(std::vector<ArrivedRequest> requests) {
  if (requests.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (shuttingDown_) return;
    for (auto& request : requests) queued_.push_back(std::move(request));
  }
  startThreadIfNeeded();
  requestWaiting_.notify_all();
}

void WorkerPool::startThreadIfNeeded() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Each idle (or starting) thread takes one request; one beyond them
      // gets a thread of its own while the bound allows.
      if (queued_.size() <= idleThreads_ + startingThreads_ || threads_.size() >= maxThreads_) return;
      ++startingThreads_;
    }
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No thread to be had now: the request waits for a running one.
      std::lock_guard lock(mutex_);
      --startingThreads_;
      return;
    }
  }
}

void WorkerPool::shutdown() {
  std::deque<ArrivedRequest> unserved;
  {
    std::lock_guard lock(mutex_);
    shuttingDown_ = true;
    unserved.swap(queued_);
  }
  unserved.clear();
  requestWaiting_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void WorkerPool::work() {
  // TLS writes go through write(): a peer gone away must give EPIPE on this
  // thread, not a SIGPIPE that ends the host.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  std::unique_lock lock(mutex_);
  --startingThreads_;
  for (;;) {
    ++idleThreads_;
    requestWaiting_.wait(lock, [this] { return !queued_.empty() || shuttingDown_; });
    --idleThreads_;
    if (shuttingDown_) return;
    const bool wasFull = queued_.size() >= maxQueued_;
    ArrivedRequest taken = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    if (wasFull && roomFreed_) roomFreed_();
    serve_(std::move(taken));
    lock.lock();
  }
}

}  // namespace vornix::stub
