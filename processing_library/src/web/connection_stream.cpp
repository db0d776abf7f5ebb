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

bool ConnectionStream::is_writable() const { return waitFor(POLLOUT); }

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
  SSL* ssl = connection_.ssl.get();
  for (;;) {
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
    } else {
      const ssize_t sent = ::send(connection_.fd.get(), source, size, MSG_NOSIGNAL);
      if (sent >= 0) return sent;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
    if (!waitFor(waitEvents)) return -1;
  }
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
