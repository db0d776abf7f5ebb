#include "web/connection_stream.h"

#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

namespace vornix::stub {
namespace {

// Waits are cut into slices so that a server stop is seen quickly.
constexpr std::chrono::milliseconds kWaitSlice{100};

void addressText(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
  char host[NI_MAXHOST] = "";
  char service[NI_MAXSERV] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof(host), service,
                    sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  port = std::atoi(service);
}

}  // namespace

ConnectionStream::ConnectionStream(HttpConnection& connection, const RequestFraming& framing,
                                   std::function<bool()> stopping, std::size_t maxBodyBytes,
                                   Clock::time_point writeDeadline)
    : connection_(connection), stopping_(std::move(stopping)), writeDeadline_(writeDeadline) {
  const std::size_t headBytes = framing.headBytes().value_or(0);
  // Every answer is whole: the interface needs no ranges, and httplib would
  // build an answer of every range asked for, however many, in memory.
  disableHeader(connection_, headBytes, "range:");
  requestBytes_ = framing.requestBytes();
  // Unannounced (or announced over the bound), the body bound again covers
  // the chunks' framing.
  takeLimit_ = requestBytes_ ? *requestBytes_ : headBytes + 2 * maxBodyBytes;
}

bool ConnectionStream::waitFor(short events) const {
  for (;;) {
    if (stopping_ && stopping_()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(writeDeadline_ - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{connection_.fd.get(), events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min(left, kWaitSlice).count()));
    if (ready > 0) return true;  // errors and hang-ups are seen by the next write
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool ConnectionStream::wholeRequestTaken() const { return requestBytes_ && begin_ >= *requestBytes_; }

std::string ConnectionStream::leftover() const {
  const std::string& received = connection_.received();
  return begin_ < received.size() ? received.substr(begin_) : std::string();
}

bool ConnectionStream::is_readable() const {
  return begin_ < std::min(takeLimit_, connection_.received().size());
}

// Writes never wait here: write() keeps what the connection cannot take.
bool ConnectionStream::is_writable() const { return !(stopping_ && stopping_()); }

ssize_t ConnectionStream::read(char* destination, size_t size) {
  // Past an announced length the request has ended; past what arrived of an
  // unannounced one (within its bound) it is cut off.
  const std::size_t available = std::min(takeLimit_, connection_.received().size());
  if (begin_ >= available) return requestBytes_ && begin_ >= *requestBytes_ ? 0 : -1;
  const std::size_t taken = std::min(size, available - begin_);
  std::memcpy(destination, connection_.received().data() + begin_, taken);
  begin_ += taken;
  return static_cast<ssize_t>(taken);
}

ssize_t ConnectionStream::write(const char* source, size_t size) {
  // A client that reads slowly must not hold the request thread: what the
  // connection cannot take now is kept (within the port's byte budget) and
  // sent by the accept thread. Past the budget, the thread waits as long as
  // the answer's deadline allows.
  const auto keep = [&] {
    if (connection_.budget().roomFor(connection_.bytesHeld()) < size) return false;
    connection_.appendUnsent(source, size);
    return true;
  };
  if (!connection_.unsent().empty() && keep()) return static_cast<ssize_t>(size);
  SSL* ssl = connection_.ssl.get();
  for (;;) {
    if (!connection_.unsent().empty() && !flushUnsent()) return -1;
    short waitEvents = POLLOUT;
    if (ssl != nullptr) {
      ERR_clear_error();
      const int sent = SSL_write(ssl, source, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (sent > 0) return sent;
      const int error = SSL_get_error(ssl, sent);
      if (error == SSL_ERROR_WANT_READ) {
        waitEvents = POLLIN;
      } else if (error != SSL_ERROR_WANT_WRITE) {
        return -1;
      }
      // A retry must offer the same bytes again: kept, they are the start of
      // what the accept thread retries.
    } else {
      const ssize_t sent = ::send(connection_.fd.get(), source, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) return sent;
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
    if (keep()) return static_cast<ssize_t>(size);
    if (!waitFor(waitEvents)) return -1;
  }
}

bool ConnectionStream::flushUnsent() {
  while (!connection_.unsent().empty()) {
    const std::string& unsent = connection_.unsent();
    short waitEvents = POLLOUT;
    if (SSL* ssl = connection_.ssl.get()) {
      ERR_clear_error();
      const int sent = SSL_write(ssl, unsent.data(), static_cast<int>(std::min<size_t>(unsent.size(), INT_MAX)));
      if (sent > 0) {
        connection_.dropSent(static_cast<std::size_t>(sent));
        continue;
      }
      const int error = SSL_get_error(ssl, sent);
      if (error == SSL_ERROR_WANT_READ) {
        waitEvents = POLLIN;
      } else if (error != SSL_ERROR_WANT_WRITE) {
        return false;
      }
    } else {
      const ssize_t sent = ::send(connection_.fd.get(), unsent.data(), unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        connection_.dropSent(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
    if (!waitFor(waitEvents)) return false;
  }
  return true;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getpeername(connection_.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    addressText(address, length, ip, port);
  }
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(connection_.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    addressText(address, length, ip, port);
  }
}

}  // namespace vornix::stub
