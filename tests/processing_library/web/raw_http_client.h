// A plain TCP client of 127.0.0.1 for tests that write requests byte for
// byte, as a hostile client would.
#pragma once

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vornix::stub {

// The status code of an HTTP/1.1 answer; 0 when there is none.
inline int statusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// A plain TCP client of 127.0.0.1 whose every send and receive gives up
// after timeout.
class RawClient {
 public:
  RawClient(int port, std::chrono::milliseconds timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Small, so that a client that does not read is soon full.
    const int receiveBuffer = 16 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    const timeval limit{static_cast<time_t>(timeout.count() / 1000),
                        static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send(const std::string& data) {
    std::size_t offset = 0;
    while (offset < data.size()) {
      const ssize_t sent = ::send(fd_, data.data() + offset, data.size() - offset, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      offset += static_cast<std::size_t>(sent);
    }
    return true;
  }
  // Everything until the server closes, fails or the timeout passes.
  std::string receiveAll() {
    std::string received;
    char buffer[4096];
    for (;;) {
      const ssize_t count = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (count <= 0) return received;
      received.append(buffer, static_cast<std::size_t>(count));
    }
  }
  // What one receive brings (empty at the end, on failure or timeout).
  std::string receiveSome() {
    char buffer[4096];
    const ssize_t count = ::recv(fd_, buffer, sizeof(buffer), 0);
    return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : std::string();
  }
  // True once the server has closed (or reset) the connection; false while
  // it stays open for the whole timeout.
  bool closedByServer() {
    char byte;
    const ssize_t count = ::recv(fd_, &byte, 1, 0);
    return count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A TLS client of 127.0.0.1 (no certificate check) that writes its
// request bytes as it is told, after a complete handshake.
class RawTlsClient {
 public:
  RawTlsClient(int port, std::chrono::milliseconds timeout)
      : tcp_(port, timeout), context_(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free) {
    if (!tcp_.connected() || !context_) return;
    ssl_.reset(SSL_new(context_.get()));
    SSL_set_fd(ssl_.get(), tcp_.fd());
    handshakeDone_ = SSL_connect(ssl_.get()) == 1;
  }
  bool connected() const { return handshakeDone_; }
  bool send(const std::string& data) {
    return handshakeDone_ && SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())) ==
                                 static_cast<int>(data.size());
  }
  // Everything until the server closes, fails or the timeout passes.
  std::string receiveAll() {
    std::string received;
    char buffer[4096];
    for (;;) {
      const int count = SSL_read(ssl_.get(), buffer, sizeof(buffer));
      if (count <= 0) return received;
      received.append(buffer, static_cast<std::size_t>(count));
    }
  }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  RawClient tcp_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool handshakeDone_ = false;
};

}  // namespace vornix::stub
