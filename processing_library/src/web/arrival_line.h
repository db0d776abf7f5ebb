// The connections of one port whose requests are still arriving, held by the
// accept thread: each is read without blocking until its request is whole,
// and only then handed to a request thread, so clients that stall before,
// during or after their head or body hold no thread at all. The line is
// bounded: a newcomer to a full line closes the waiting connection that has
// sent the least (the oldest of those), sparing connections accepted a
// moment ago that may not have been read yet; a complete request is never
// in the line, so it is never the one closed.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "web/arriving_connection.h"

namespace vornix::stub {

// A request that has arrived whole, for a request thread.
struct ArrivedRequest {
  std::unique_ptr<HttpConnection> connection;
  RequestFraming framing;
};

class ArrivalLine {
 public:
  using Clock = std::chrono::steady_clock;

  ArrivalLine(ArrivalLimits limits, std::size_t maxWaiting, ArrivingConnection::ContinueScreen screen)
      : limits_(limits), maxWaiting_(maxWaiting), screen_(std::move(screen)) {}

  // A newly accepted connection; read at once, so that a request already
  // there is taken without a poll.
  void add(std::unique_ptr<HttpConnection> connection, Clock::time_point now);
  // A connection back from a request thread (kept alive, or lingering).
  void addReturned(std::unique_ptr<HttpConnection> connection, ArrivingConnection::Next next, Clock::time_point now);

  // Appends a pollfd for each connection that waits for an event.
  void appendPolled(std::vector<pollfd>& polled);
  // Reads from the connections whose entries (from `first` on) have events,
  // and from those that waited for the byte budget.
  void serve(const std::vector<pollfd>& polled, std::size_t first, Clock::time_point now);
  // Closes what has ended or passed its deadline.
  void dropEnded(Clock::time_point now);
  // Up to `count` complete requests, in the order they were completed.
  std::vector<ArrivedRequest> takeComplete(std::size_t count);
  bool hasComplete() const;

  // Closes one connection to make room when descriptors run out: a
  // lingering one, else the waiting one that has sent the least, of those
  // accepted a while ago. False when there is none.
  bool makeRoom(Clock::time_point now);

  std::optional<Clock::time_point> nextDeadline() const;
  std::size_t waiting() const;
  std::size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  bool isWaiting(const ArrivingConnection& entry) const;
  void keepWithinBound(Clock::time_point now);
  // The waiting connection to close first; with `sparingNew`, none accepted
  // within the grace time.
  std::vector<std::unique_ptr<ArrivingConnection>>::iterator victim(Clock::time_point now, bool sparingNew);

  const ArrivalLimits limits_;
  const std::size_t maxWaiting_;
  const ArrivingConnection::ContinueScreen screen_;
  std::vector<std::unique_ptr<ArrivingConnection>> entries_;  // in the order added
  std::vector<ArrivingConnection*> polledEntries_;  // matches the pollfds of the last appendPolled
};

}  // namespace vornix::stub
