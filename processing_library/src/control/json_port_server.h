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
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;
  // A client that does not read its answers is dropped past this much backlog.
  static constexpr std::size_t kMaxPendingOutputBytes = 4 * 1024 * 1024;

  explicit JsonPortServer(std::shared_ptr<InstanceControl> control);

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
    bool closing = false;
  };

  void accept();
  // False when the connection must go.
  bool readFrom(Connection& connection);
  bool writeTo(Connection& connection);

  std::shared_ptr<InstanceControl> control_;
  UniqueFd listener_;
  int port_ = 0;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace vornix::stub
