// Loopback helpers for the relay tests: free ports, readiness and one JSON
// line exchanged with a TCP JSON control port. Everything stays on 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace relay_test {

// A TCP socket bound to 127.0.0.1 on an ephemeral port and never listening:
// connections to it are refused for as long as it lives, and no other program
// can take the port meanwhile.
class BoundSocket {
 public:
  // With `listening`, connections are accepted into its backlog instead (a
  // port another server holds).
  explicit BoundSocket(bool listening = false);
  ~BoundSocket();
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port another server holds for as long as it lives.
struct ListeningSocket : BoundSocket {
  ListeningSocket() : BoundSocket(true) {}
};

// A port that was free a moment ago (bound to port 0, then released).
int freePort();

// True once a TCP connection to 127.0.0.1:port succeeds within `timeout`.
bool waitUntilListening(int port, std::chrono::milliseconds timeout);

// Sends `request` plus "\n" to 127.0.0.1:port and returns the answer line
// without its "\n"; nullopt when no whole line came within `timeout`.
std::optional<std::string> exchangeJsonLine(int port, const std::string& request,
                                            std::chrono::milliseconds timeout);

}  // namespace relay_test
