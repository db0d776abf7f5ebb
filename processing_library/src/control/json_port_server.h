// The TCP JSON control port: one request per line in, one answer per line
// out, many clients at once. Driven by the update loop's thread through
// serve(), so it needs no thread of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "control/instance_control.h"
#include "control/json_control_client.h"
#include "control/unique_fd.h"

namespace vornix::stub {

class JsonPortServer {
 public:
  using Clock = std::chrono::steady_clock;

  // A line (without its "\n" and an optional "\r" before it) longer than this
  // closes the client.
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;
  // A client that does not read its answers is dropped past this much backlog.
  static constexpr std::size_t kMaxPendingOutputBytes = 4 * 1024 * 1024;
  // A client that neither sends nor takes any byte for this long is dropped,
  // so idle connections cannot hold the process's descriptors for ever.
  static constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::seconds(60);
  // How long the listener is left alone after accept failed for lack of
  // descriptors or memory: it stays readable, and polling it would spin.
  static constexpr std::chrono::milliseconds kAcceptPause = std::chrono::milliseconds(250);
  // Lines answered for one client before the others get their turn (fewer
  // when they take long, as saves that wait for the disk do): a client that
  // pipelines thousands of requests delays the others by one turn at most.
  static constexpr std::size_t kLinesPerTurn = 8;
  static constexpr std::chrono::milliseconds kTurnTime{5};
  // Clients served at once: a newcomer past these closes the client that has
  // sent the fewest bytes (the oldest of those), sparing clients accepted
  // within kGraceForNew while others are there. So a crowd of idle or
  // trickling connections can neither take every descriptor of the process
  // (the web server and the state file need theirs) nor lock newcomers out.
  static constexpr std::size_t kMaxClients = 128;
  static constexpr std::chrono::milliseconds kGraceForNew{250};
  // At most one message about failed accepts per this interval.
  static constexpr std::chrono::seconds kAcceptLogInterval = std::chrono::seconds(10);

  explicit JsonPortServer(std::shared_ptr<InstanceControl> control,
                          std::chrono::milliseconds idleTimeout = kIdleTimeout);

  // Listens on all interfaces (the web relay may reach the port from another
  // host). False, with an ERROR log, when the port cannot be bound.
  bool listen(int port);
  // The bound port (useful when listen(0) chose one); 0 when not listening.
  int port() const { return port_; }

  // Waits up to timeout for clients or for wakeFd to become readable, and
  // serves whatever is ready. Returns early when wakeFd is readable.
  void serve(int wakeFd, std::chrono::milliseconds timeout);

 private:
  struct Connection {
    UniqueFd fd;
    std::string peer;
    std::string input;
    std::string output;
    JsonControlClient client;
    Clock::time_point lastActivity;
    Clock::time_point accepted;
    std::size_t bytesReceived = 0;
    bool closing = false;
    bool lineWaiting = false;  // input holds a complete line not answered yet
  };

  void accept();
  // Closes a client to make room for a newcomer (see kMaxClients).
  void closeForNewcomer();
  void pauseAccepting(int error);
  // Reads until a complete line is there (or nothing more is); false when
  // the connection must go.
  bool readFrom(Connection& connection);
  // Answers one turn of complete lines of connection.input; false when a
  // line is too long.
  bool answerLines(Connection& connection);
  bool writeTo(Connection& connection);

  std::shared_ptr<InstanceControl> control_;
  const std::chrono::milliseconds idleTimeout_;
  UniqueFd listener_;
  int port_ = 0;
  std::vector<std::unique_ptr<Connection>> connections_;
  Clock::time_point acceptPausedUntil_{};
  Clock::time_point lastAcceptLog_{};
  unsigned failedAcceptsSinceLog_ = 0;
};

}  // namespace vornix::stub
