// One request that has arrived whole, as httplib reads and answers it on a
// request thread: reads come only from the bytes the accept thread took
// (never from the socket, so no client can make a request thread wait for
// it), and what the client does not take at once is kept for the accept
// thread to send (within the port's byte budget; past it, writes wait until
// the answer's deadline). Range headers are dropped (every answer is whole).
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "web/http_connection.h"
#include "web/request_framing.h"

namespace vornix::stub {

class ConnectionStream : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  // The connection's fd is non-blocking. stopping() is polled during every
  // wait so a server stop ends the connection promptly. A chunked body that
  // did not end within its bound is cut off there.
  ConnectionStream(HttpConnection& connection, const RequestFraming& framing, std::function<bool()> stopping,
                   std::size_t maxBodyBytes, Clock::time_point writeDeadline);

  // True when httplib took the whole request: its end is known and was read.
  // When not (a request refused before its body was read), whatever follows
  // is not a request boundary and the connection must not be reused.
  bool wholeRequestTaken() const;
  // The bytes after what httplib took (of a next request).
  std::string leftover() const;

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* destination, size_t size) override;
  ssize_t write(const char* source, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return connection_.fd.get(); }

 private:
  bool waitFor(short events) const;
  // Sends what was kept, waiting until the answer's deadline; false on failure.
  bool flushUnsent();

  HttpConnection& connection_;
  std::function<bool()> stopping_;
  Clock::time_point writeDeadline_;
  std::size_t begin_ = 0;  // the next byte httplib takes
  std::optional<std::size_t> requestBytes_;
  // What httplib may take: it reads a body of unannounced length into
  // memory to its end.
  std::size_t takeLimit_ = 0;
};

}  // namespace vornix::stub
