/*
 * Loopback TCP helpers for the relay tests: holding or finding a port, waiting for a server and
 * exchanging one JSON line. The client functions create a Socket per attempt and connect it with
 * connectLoopback, so its destructor closes it on every return path. BoundSocket owns its
 * descriptor separately because it stays bound for as long as the object lives.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace relay_test {

namespace {

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Owns one socket descriptor.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool connectLoopback(const Socket& socket, int port) {
  const sockaddr_in address = loopbackAddress(port);
  return ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Never negative, since poll would then wait without limit; 0 makes it check once and return.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// Binding to port 0 lets the system choose a free port, and getsockname then reads back which one.
// Without listening the port is taken but connections to it are refused.
BoundSocket::BoundSocket(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && ::listen(fd_, 4) != 0) ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot bind a loopback socket");
  }
  port_ = ntohs(address.sin_port);
}

BoundSocket::~BoundSocket() {
  if (fd_ >= 0) ::close(fd_);
}

int freePort() {
  // The socket is closed on return, so the number is free for a program to bind but is not
  // reserved.
  const BoundSocket socket;
  return socket.port();
}

bool waitUntilListening(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // A new socket for each attempt, tried before the deadline is checked, so even a zero timeout
    // gets one attempt.
    const Socket socket;
    if (connectLoopback(socket, port)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<std::string> exchangeJsonLine(int port, const std::string& request,
                                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const Socket socket;
  if (!connectLoopback(socket, port)) return std::nullopt;
  const std::string line = request + "\n";
  if (::send(socket.fd(), line.data(), line.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(line.size())) {
    return std::nullopt;
  }
  std::string answer;
  while (true) {
    // Looks for the newline before polling, so a complete answer is returned without another wait.
    // Only the first line is returned, without its newline.
    if (const auto end = answer.find('\n'); end != std::string::npos) return answer.substr(0, end);
    pollfd readable{socket.fd(), POLLIN, 0};
    if (::poll(&readable, 1, remainingMs(deadline)) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t received = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (received <= 0) return std::nullopt;
    answer.append(buffer, static_cast<std::size_t>(received));
  }
}

}  // namespace relay_test
