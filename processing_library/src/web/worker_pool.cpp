#include "web/worker_pool.h"

#include <pthread.h>

#include <csignal>
#include <system_error>

namespace vornix::stub {

void WorkerPool::enqueue(std::function<void()> job) {
  bool startThread = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // Each idle thread takes one job; a job beyond them gets a thread of its
    // own while the bound allows.
    startThread = jobs_.size() > idleThreads_ && threads_.size() < maxThreads_;
  }
  if (startThread) {
    try {
      threads_.emplace_back([this] { work(); });
      return;
    } catch (const std::system_error&) {
      // No thread to be had now: the job waits for a running one.
    }
  }
  jobWaiting_.notify_one();
}

void WorkerPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shuttingDown_ = true;
  }
  jobWaiting_.notify_all();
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
  for (;;) {
    ++idleThreads_;
    jobWaiting_.wait(lock, [this] { return !jobs_.empty() || shuttingDown_; });
    --idleThreads_;
    if (jobs_.empty()) return;  // shutting down with nothing left to run
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace vornix::stub
