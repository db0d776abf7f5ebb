// One accepted web connection (plain or TLS) as httplib reads and writes it,
// with every wait bounded: reads end at the deadline of the request being
// read, however slowly its bytes trickle in, and the request head is taken
// into a fixed buffer before httplib parses it, so a head of any size or line
// count costs no more than that buffer. Range headers are dropped there
// (every answer is whole). Used by one request thread.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace vornix::stub {

class ConnectionStream : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxHeadBytes = 16 * 1024;  // request line and header lines
  static constexpr std::size_t kMaxHeadLines = 100;        // request line included

  enum class Head { kComplete, kEnded, kTooLarge };

  // fd must be non-blocking; ssl (null for plain HTTP) is set on it. Both
  // stay owned by the caller. stopping() is polled during every wait so a
  // server stop ends the connection promptly. A body whose length the head
  // does not announce (chunked) is cut off past about maxBodyBytes.
  ConnectionStream(int fd, SSL* ssl, std::function<bool()> stopping, std::size_t maxBodyBytes);

  // The TLS handshake, finished before the deadline. False: drop the client.
  bool acceptTls(Clock::time_point deadline);
  // Waits for the first byte of a next request on a kept-alive connection.
  bool awaitRequest(Clock::time_point until);
  // Reads until the request head is complete (kept buffered for httplib),
  // the peer ends or fails, the deadline passes (kEnded), or the head breaks
  // a bound (kTooLarge). Reads of the body that follows end at the same
  // deadline.
  Head readHead(Clock::time_point deadline);
  // True when httplib took the whole request that readHead found the head
  // of: its body is known in size (Content-Length) and was read. When not
  // (a request refused before its body was read, a chunked body), whatever
  // follows is not a request boundary and the connection must not be reused:
  // bytes of a refused body would otherwise be parsed as a request of their
  // own.
  bool wholeRequestTaken() const;
  // Best effort: sends a complete response, then closes as closeLingering.
  void sendAndClose(const std::string& response);
  // Ends the sending side and takes (a bounded amount of) what the client
  // still sends, so that closing does not reset the connection before the
  // client has read the answer.
  void closeLingering();

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* destination, size_t size) override;
  ssize_t write(const char* source, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  // One read straight from the connection: > 0 bytes, 0 at its end, -1 on
  // failure or when the deadline passes.
  ssize_t receive(char* destination, size_t size, Clock::time_point deadline) const;
  ssize_t send(const char* source, size_t size, Clock::time_point deadline) const;
  bool waitFor(short events, Clock::time_point deadline) const;
  bool pendingInTls() const;

  int fd_;
  SSL* ssl_;
  std::function<bool()> stopping_;
  Clock::time_point readDeadline_;
  std::array<char, kMaxHeadBytes> buffer_{};
  std::size_t begin_ = 0;  // [begin_, end_) read but not yet taken by httplib
  std::size_t end_ = 0;
  // The request whose head readHead found: its whole length when known
  // (head plus Content-Length), and how much of it httplib has taken.
  std::optional<std::size_t> requestBytes_;
  std::size_t takenBytes_ = 0;
  // What httplib may take of that request: it reads a body of unannounced
  // length, or one announced where it sees none, into memory to its end.
  std::size_t takeLimit_ = 0;
  std::size_t maxBodyBytes_;
};

}  // namespace vornix::stub
