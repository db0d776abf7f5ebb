// The request threads of one web port and the connections waiting for one.
// Threads are started on demand, up to a bound, and then kept until
// shutdown: an idle server costs no threads, and a burst of slow clients,
// each holding one thread until its deadline, leaves threads over for
// everyone else. A connection gets a thread only once it has sent something
// (the accept thread polls the others), so a crowd that connects and stays
// silent holds no thread at all; those that have sent are taken in the order
// they were accepted. The line of waiting connections is bounded; when it is
// full the one that has waited longest is closed to make room (it has used
// most of its deadline already, and a crowd that fills the line must not
// shut out every client that comes after it).
#pragma once

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "web/socket_fd.h"

namespace vornix::stub {

class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;
  // Serves one connection on a request thread; closing it is the caller's
  // part (the SocketFd).
  using Serve = std::function<void(SocketFd connection, Clock::time_point accepted)>;

  WorkerPool(std::size_t maxThreads, std::size_t maxWaiting, Serve serve);
  ~WorkerPool() { shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Called by the accept thread only (as are all but the destructor).
  void add(SocketFd connection, Clock::time_point accepted);
  // Appends a POLLIN entry for each waiting connection that has not sent
  // anything yet; after the poll, takeReady hands those with events on to
  // the threads.
  void appendSilent(std::vector<pollfd>& polled);
  void takeReady(const std::vector<pollfd>& polled, std::size_t first);
  // Closes the waiting connections accepted before `acceptedBefore`: their
  // deadline has passed without a thread to take them.
  void dropWaitingAcceptedBefore(Clock::time_point acceptedBefore);
  // Closes the longest waiting connection that has sent nothing since it
  // was accepted, before `acceptedBefore`; false when there is none.
  bool dropOldestSilent(Clock::time_point acceptedBefore);
  // Closes every waiting connection and joins every thread. Idempotent.
  void shutdown();

  std::size_t waiting();

 private:
  struct Waiting {
    SocketFd connection;
    Clock::time_point accepted;
    bool ready = false;  // has sent something: a thread may take it
  };

  void work();
  void startThreadIfNeeded();
  // Under mutex_: the connections no idle thread is about to take.
  std::size_t unclaimed() const { return waiting_.size() - std::min(readyCount_, idleThreads_); }

  const std::size_t maxThreads_;
  const std::size_t maxWaiting_;
  const Serve serve_;
  std::mutex mutex_;
  std::condition_variable connectionWaiting_;
  std::deque<Waiting> waiting_;  // in the order accepted
  std::size_t readyCount_ = 0;
  std::size_t idleThreads_ = 0;
  std::size_t startingThreads_ = 0;  // started, not yet waiting
  bool shuttingDown_ = false;
  std::vector<std::thread> threads_;  // only touched by the accept thread (add, shutdown)
};

}  // namespace vornix::stub
