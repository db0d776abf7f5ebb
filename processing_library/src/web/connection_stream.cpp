#include "web/connection_stream.h"

#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vornix::stub {
namespace {

// Waits are cut into slices so that a server stop is seen quickly.
constexpr std::chrono::milliseconds kWaitSlice{100};
constexpr std::chrono::seconds kWriteTimeout{5};
constexpr std::string_view kHeadEnd = "\r\n\r\n";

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

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool namesField(std::string_view name, std::string_view field) {
  return name.size() == field.size() && std::equal(name.begin(), name.end(), field.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// The body length a head announces: its one Content-Length; nullopt when it
// has a Transfer-Encoding, conflicting or malformed lengths.
std::optional<std::size_t> announcedBodyBytes(std::string_view head) {
  std::optional<std::size_t> length;
  bool lengthSeen = false;
  for (std::size_t start = head.find('\n'); start != std::string_view::npos && start + 1 < head.size();) {
    const std::size_t end = head.find('\n', start + 1);
    const std::size_t lineEnd = end == std::string_view::npos ? head.size() : end;
    const std::string_view line = head.substr(start + 1, lineEnd - start - 1);
    start = end;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trimmed(line.substr(0, colon));
    if (namesField(name, "transfer-encoding")) return std::nullopt;
    if (!namesField(name, "content-length")) continue;
    const std::string_view value = trimmed(line.substr(colon + 1));
    std::size_t parsed = 0;
    const auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    const bool valid = !value.empty() && error == std::errc() && rest == value.data() + value.size();
    if (!valid || (lengthSeen && length != parsed)) return std::nullopt;
    length = parsed;
    lengthSeen = true;
  }
  return lengthSeen ? length : std::optional<std::size_t>(0);
}

// Renames every Range header of a head in place, so that httplib answers the
// whole resource: the interface needs no ranges, and httplib would build an
// answer of every range asked for, however many, in memory.
void ignoreRangeHeaders(char* head, std::size_t headBytes) {
  const std::string_view text(head, headBytes);
  for (std::size_t start = text.find('\n'); start != std::string_view::npos && start + 1 < text.size();) {
    const std::size_t lineStart = start + 1;
    start = text.find('\n', lineStart);
    const std::size_t lineEnd = start == std::string_view::npos ? text.size() : start;
    const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trimmed(line.substr(0, colon));
    if (namesField(name, "range")) head[lineStart + static_cast<std::size_t>(name.data() - line.data())] = 'X';
  }
}

}  // namespace

ConnectionStream::ConnectionStream(int fd, SSL* ssl, std::function<bool()> stopping, std::size_t maxBodyBytes)
    : fd_(fd), ssl_(ssl), stopping_(std::move(stopping)), readDeadline_(Clock::now()), maxBodyBytes_(maxBodyBytes) {}

bool ConnectionStream::waitFor(short events, Clock::time_point deadline) const {
  for (;;) {
    if (stopping_ && stopping_()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd_, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min(left, kWaitSlice).count()));
    if (ready > 0) return true;  // errors and hang-ups are seen by the next read or write
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool ConnectionStream::pendingInTls() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

bool ConnectionStream::acceptTls(Clock::time_point deadline) {
  if (ssl_ == nullptr) return true;
  for (;;) {
    ERR_clear_error();
    const int result = SSL_accept(ssl_);
    if (result == 1) return true;
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ) {
      if (!waitFor(POLLIN, deadline)) return false;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      if (!waitFor(POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
}

ssize_t ConnectionStream::receive(char* destination, size_t size, Clock::time_point deadline) const {
  for (;;) {
    short waitEvents = POLLIN;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      const int received = SSL_read(ssl_, destination, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (received > 0) return received;
      const int error = SSL_get_error(ssl_, received);
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      if (error == SSL_ERROR_WANT_WRITE) {
        waitEvents = POLLOUT;
      } else if (error != SSL_ERROR_WANT_READ) {
        return -1;
      }
    } else {
      const ssize_t received = ::recv(fd_, destination, size, 0);
      if (received >= 0) return received;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
    if (!waitFor(waitEvents, deadline)) return -1;
  }
}

ssize_t ConnectionStream::send(const char* source, size_t size, Clock::time_point deadline) const {
  for (;;) {
    short waitEvents = POLLOUT;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      const int sent = SSL_write(ssl_, source, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (sent > 0) return sent;
      const int error = SSL_get_error(ssl_, sent);
      if (error == SSL_ERROR_WANT_READ) {
        waitEvents = POLLIN;
      } else if (error != SSL_ERROR_WANT_WRITE) {
        return -1;
      }
    } else {
      const ssize_t sent = ::send(fd_, source, size, MSG_NOSIGNAL);
      if (sent >= 0) return sent;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
    if (!waitFor(waitEvents, deadline)) return -1;
  }
}

bool ConnectionStream::awaitRequest(Clock::time_point until) {
  return begin_ < end_ || pendingInTls() || waitFor(POLLIN, until);
}

ConnectionStream::Head ConnectionStream::readHead(Clock::time_point deadline) {
  readDeadline_ = deadline;
  // What is left from the previous request (pipelined bytes) moves to the
  // front, so the whole buffer is there for this head.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  std::size_t searchedUpTo = 0;  // the head end cannot start before this
  for (;;) {
    const std::string_view held(buffer_.data(), end_);
    const auto headEnd = held.find(kHeadEnd, searchedUpTo);
    if (headEnd != std::string_view::npos) {
      const auto lines = static_cast<std::size_t>(std::count(held.begin(), held.begin() + headEnd, '\n')) + 1;
      if (lines > kMaxHeadLines) return Head::kTooLarge;
      ignoreRangeHeaders(buffer_.data(), headEnd);
      const std::size_t headBytes = headEnd + kHeadEnd.size();
      auto bodyBytes = announcedBodyBytes(held.substr(0, headEnd));
      // A length too large to add up is as good as none: it must not wrap
      // into one that ends inside the head.
      if (bodyBytes && *bodyBytes > SIZE_MAX - headBytes) bodyBytes.reset();
      requestBytes_ = bodyBytes ? std::optional(headBytes + *bodyBytes) : std::nullopt;
      takenBytes_ = 0;
      // Unannounced, the body bound again covers the chunks' framing.
      takeLimit_ = requestBytes_ ? *requestBytes_
                                 : headBytes + std::min(maxBodyBytes_, (SIZE_MAX - headBytes) / 2) * 2;
      return Head::kComplete;
    }
    if (end_ == buffer_.size()) return Head::kTooLarge;
    searchedUpTo = end_ >= kHeadEnd.size() ? end_ - (kHeadEnd.size() - 1) : 0;
    const ssize_t received = receive(buffer_.data() + end_, buffer_.size() - end_, deadline);
    if (received <= 0) return Head::kEnded;
    end_ += static_cast<std::size_t>(received);
  }
}

void ConnectionStream::sendAndClose(const std::string& response) {
  const auto deadline = Clock::now() + kWriteTimeout;
  std::size_t offset = 0;
  while (offset < response.size()) {
    const ssize_t sent = send(response.data() + offset, response.size() - offset, deadline);
    if (sent <= 0) return;
    offset += static_cast<std::size_t>(sent);
  }
  closeLingering();
}

bool ConnectionStream::wholeRequestTaken() const { return requestBytes_ && takenBytes_ >= *requestBytes_; }

void ConnectionStream::closeLingering() {
  if (ssl_ != nullptr) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // one try: the close notify, no waiting for the peer's
  }
  ::shutdown(fd_, SHUT_WR);
  const auto drainUntil = Clock::now() + std::chrono::milliseconds(500);
  char discard[4096];
  for (std::size_t drained = 0; drained < 256 * 1024;) {
    const ssize_t received = ::recv(fd_, discard, sizeof(discard), 0);
    if (received == 0) return;
    if (received > 0) {
      drained += static_cast<std::size_t>(received);
    } else if (errno == EINTR) {
      continue;
    } else if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(POLLIN, drainUntil)) {
      return;
    }
  }
}

bool ConnectionStream::is_readable() const { return begin_ < end_ || pendingInTls() || waitFor(POLLIN, readDeadline_); }

bool ConnectionStream::is_writable() const { return waitFor(POLLOUT, Clock::now() + kWriteTimeout); }

ssize_t ConnectionStream::read(char* destination, size_t size) {
  // Past an announced length the request has ended; past the bound of an
  // unannounced one it is cut off.
  if (takenBytes_ >= takeLimit_) return requestBytes_ ? 0 : -1;
  size = std::min(size, takeLimit_ - takenBytes_);
  if (begin_ < end_) {
    const std::size_t taken = std::min(size, end_ - begin_);
    std::memcpy(destination, buffer_.data() + begin_, taken);
    begin_ += taken;
    takenBytes_ += taken;
    return static_cast<ssize_t>(taken);
  }
  const ssize_t received = receive(destination, size, readDeadline_);
  if (received > 0) takenBytes_ += static_cast<std::size_t>(received);
  return received;
}

ssize_t ConnectionStream::write(const char* source, size_t size) {
  return send(source, size, Clock::now() + kWriteTimeout);
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) addressText(address, length, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) addressText(address, length, ip, port);
}

}  // namespace vornix::stub
