// A connection whose next request has not arrived whole yet, as the accept
// thread holds it: it drives the TLS handshake and reads the request without
// ever blocking, answers what never becomes a request (a head over the
// bounds, refused framing) itself, and says when the request is complete so
// that a request thread can take it. Also a connection being closed after
// such an answer: what the client still sends is taken for a moment, so that
// closing does not reset the connection before the client has read it.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "web/http_connection.h"
#include "web/request_framing.h"

namespace vornix::stub {

struct ArrivalLimits {
  // From the accept (or, kept alive, from the request's first byte) to the
  // request's last byte.
  std::chrono::milliseconds requestDeadline{10000};
  // A kept-alive connection with no next request is closed after this.
  std::chrono::milliseconds keepAlive{1000};
  std::size_t maxBodyBytes = 64 * 1024;
};

class ArrivingConnection {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether a head that asks for "100 Continue" is admitted: when not, the
  // request is answered (refused) without its body.
  using ContinueScreen = std::function<bool(std::string_view head, const HttpConnection& connection)>;

  enum class State { kHandshake, kSending, kReading, kComplete, kLingering, kGone };
  // What becomes of a connection back from a request thread once its answer
  // has been sent whole.
  enum class Next { kNextRequest, kLinger, kClose };

  // A new connection, accepted at `now`.
  ArrivingConnection(std::unique_ptr<HttpConnection> connection, Clock::time_point now,
                     const ArrivalLimits& limits);
  // A connection back from a request thread, with what its answer could not
  // send yet: kept alive for its next request, or to be closed once the
  // client has had the answer.
  static std::unique_ptr<ArrivingConnection> returned(std::unique_ptr<HttpConnection> connection, Next next,
                                                      Clock::time_point now, const ArrivalLimits& limits);

  // Takes whatever has arrived, as far as the port's byte budget allows.
  void advance(Clock::time_point now, const ContinueScreen& screen);
  // Ends the connection at once when its deadline has passed.
  void expireAt(Clock::time_point now);

  State state() const { return state_; }
  // What to poll for; 0: nothing (complete, or waiting for the byte budget).
  short events() const;
  int fd() const { return connection_->fd.get(); }
  Clock::time_point deadline() const { return deadline_; }
  Clock::time_point accepted() const { return accepted_; }
  // How much the client has sent on this connection: the fewest bytes mark
  // the connection to close first when the line is full.
  std::size_t bytesSent() const;
  bool waitingForBudget() const { return parked_; }
  // The request's framing (kComplete).
  const RequestFraming& framing() const { return framing_; }
  // Hands the connection on (kComplete).
  std::unique_ptr<HttpConnection> take() { return std::move(connection_); }

 private:
  ArrivingConnection(std::unique_ptr<HttpConnection> connection, const ArrivalLimits& limits);

  void handshake();
  void send(Clock::time_point now);
  void afterAnswer(Clock::time_point now);
  void read(Clock::time_point now, const ContinueScreen& screen);
  // False when the request is still incomplete.
  bool assess(const ContinueScreen& screen);
  void drain(Clock::time_point now);
  // > 0 bytes, 0 at the end or on failure, -1 when nothing is there yet.
  long receive(char* destination, std::size_t size);
  bool sendAll(std::string_view bytes);
  void answerAndLinger(std::string_view answer);
  void startLingering(Clock::time_point now);

  std::unique_ptr<HttpConnection> connection_;
  const ArrivalLimits& limits_;
  RequestFraming framing_;
  State state_ = State::kReading;
  short wants_ = POLLIN;
  bool parked_ = false;
  bool awaitingFirstByte_ = false;
  bool continueDecided_ = false;
  Next next_ = Next::kNextRequest;
  Clock::time_point accepted_;
  Clock::time_point deadline_;
  std::size_t plainBytesRead_ = 0;
  std::size_t drained_ = 0;
};

}  // namespace vornix::stub
