#include "web/worker_pool.h"

#include <pthread.h>

#include <csignal>
#include <system_error>

namespace vornix::stub {

WorkerPool::WorkerPool(std::size_t maxThreads, std::size_t maxWaiting, Serve serve)
    : maxThreads_(maxThreads), maxWaiting_(maxWaiting), serve_(std::move(serve)) {}

void WorkerPool::add(SocketFd connection, Clock::time_point accepted) {
  SocketFd pushedOut;  // closed outside the lock
  std::lock_guard lock(mutex_);
  if (shuttingDown_) return;
  if (!waiting_.empty() && unclaimed() >= maxWaiting_) {
    if (waiting_.front().ready) --readyCount_;
    pushedOut = std::move(waiting_.front().connection);
    waiting_.pop_front();
  }
  waiting_.push_back({std::move(connection), accepted, false});
}

void WorkerPool::appendSilent(std::vector<pollfd>& polled) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : waiting_) {
    if (!entry.ready) polled.push_back({entry.connection.get(), POLLIN, 0});
  }
}

void WorkerPool::takeReady(const std::vector<pollfd>& polled, std::size_t first) {
  std::size_t becameReady = 0;
  {
    std::lock_guard lock(mutex_);
    // Both lists are in accept order, and only this thread removes silent
    // connections: one pass matches them.
    auto entry = waiting_.begin();
    for (std::size_t i = first; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      while (entry != waiting_.end() && entry->connection.get() != polled[i].fd) ++entry;
      if (entry == waiting_.end()) break;
      if (!entry->ready) {
        entry->ready = true;
        ++readyCount_;
        ++becameReady;
      }
    }
  }
  if (becameReady == 0) return;
  startThreadIfNeeded();
  connectionWaiting_.notify_all();
}

void WorkerPool::startThreadIfNeeded() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Each idle (or starting) thread takes one connection; one beyond
      // them gets a thread of its own while the bound allows.
      if (readyCount_ <= idleThreads_ + startingThreads_ || threads_.size() >= maxThreads_) return;
      ++startingThreads_;
    }
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No thread to be had now: the connection waits for a running one.
      std::lock_guard lock(mutex_);
      --startingThreads_;
      return;
    }
  }
}

void WorkerPool::dropWaitingAcceptedBefore(Clock::time_point acceptedBefore) {
  std::deque<Waiting> expired;  // closed outside the lock
  std::lock_guard lock(mutex_);
  while (unclaimed() > 0 && waiting_.front().accepted < acceptedBefore) {
    if (waiting_.front().ready) --readyCount_;
    expired.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
}

bool WorkerPool::dropOldestSilent(Clock::time_point acceptedBefore) {
  SocketFd oldest;  // closed outside the lock
  std::lock_guard lock(mutex_);
  const auto silent = std::find_if(waiting_.begin(), waiting_.end(), [](const Waiting& entry) { return !entry.ready; });
  if (silent == waiting_.end() || silent->accepted >= acceptedBefore) return false;
  oldest = std::move(silent->connection);
  waiting_.erase(silent);
  return true;
}

std::size_t WorkerPool::waiting() {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void WorkerPool::shutdown() {
  std::deque<Waiting> unserved;
  {
    std::lock_guard lock(mutex_);
    shuttingDown_ = true;
    unserved.swap(waiting_);
    readyCount_ = 0;
  }
  unserved.clear();
  connectionWaiting_.notify_all();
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
    connectionWaiting_.wait(lock, [this] { return readyCount_ > 0 || shuttingDown_; });
    --idleThreads_;
    if (shuttingDown_) return;
    const auto next = std::find_if(waiting_.begin(), waiting_.end(), [](const Waiting& entry) { return entry.ready; });
    Waiting taken = std::move(*next);
    waiting_.erase(next);
    --readyCount_;
    lock.unlock();
    serve_(std::move(taken.connection), taken.accepted);
    lock.lock();
  }
}

}  // namespace vornix::stub
