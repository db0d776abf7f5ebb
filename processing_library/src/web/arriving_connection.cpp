/*
 * Moves one connection through its states without waiting: TLS handshake, reading until the
 * request is whole, sending the rest of an answer, lingering, gone. Each step works until it would
 * block, noting in wants_ the event it needs, or until it sets another state. The owner polls for
 * events(), calls advance when something happens and expireAt to apply the deadline. A connection
 * that comes back from a request thread enters through returned, which first finishes unsent bytes
 * and then follows next_.
 */
#include "web/arriving_connection.h"

#include <openssl/bio.h>
#include <netdb.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <string>

#include "common/library_log.h"

namespace vornix::stub {
namespace {

// After an answer that ends the connection, what the client still sends is
// taken (and dropped) for at most this long and this much.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kMaxLingerBytes = 256 * 1024;
constexpr std::size_t kReadSlice = 16 * 1024;
// An answer the request thread left unsent must have been taken by then.
constexpr std::chrono::seconds kAnswerTime{10};

std::string fixedAnswer(const char* statusLine, const std::string& body) {
  return std::string("HTTP/1.1 ") + statusLine + "\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Built once and kept, so the view passed to answerAndLinger stays valid.
const std::string& headTooLargeAnswer() {
  static const std::string answer = fixedAnswer("431 Request Header Fields Too Large", "Request header too large\n");
  return answer;
}

const std::string& badFramingAnswer() {
  static const std::string answer = fixedAnswer("400 Bad Request", "Bad request framing\n");
  return answer;
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Asks for the numeric address, so no name lookup can hold up the thread; "?" remains when the
// peer is unknown.
std::string peerOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  char host[64] = "?";
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    ::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof(host), nullptr, 0,
                  NI_NUMERICHOST);
  }
  return host;
}

}  // namespace

ArrivingConnection::ArrivingConnection(std::unique_ptr<HttpConnection> connection, const ArrivalLimits& limits)
    : connection_(std::move(connection)), limits_(limits), framing_(limits.maxBodyBytes) {}

ArrivingConnection::ArrivingConnection(std::unique_ptr<HttpConnection> connection, Clock::time_point now,
                                       const ArrivalLimits& limits)
    : ArrivingConnection(std::move(connection), limits) {
  accepted_ = now;
  deadline_ = now + limits.requestDeadline;
  if (connection_->ssl) state_ = State::kHandshake;
}

std::unique_ptr<ArrivingConnection> ArrivingConnection::returned(std::unique_ptr<HttpConnection> connection,
                                                                 Next next, Clock::time_point now,
                                                                 const ArrivalLimits& limits) {
  std::unique_ptr<ArrivingConnection> arriving(new ArrivingConnection(std::move(connection), limits));
  arriving->accepted_ = now;
  arriving->next_ = next;
  // Unsent bytes must go out first: lingering, closing or reading a next request before that would
  // cut the answer short.
  if (arriving->connection_->unsent().empty()) {
    arriving->afterAnswer(now);
  } else {
    arriving->state_ = State::kSending;
    arriving->wants_ = POLLOUT;
    arriving->deadline_ = now + kAnswerTime;
  }
  return arriving;
}

void ArrivingConnection::afterAnswer(Clock::time_point now) {
  switch (next_) {
    case Next::kLinger:
      startLingering(now);
      return;
    case Next::kClose:
      if (connection_->ssl) SSL_shutdown(connection_->ssl.get());
      state_ = State::kGone;
      return;
    case Next::kNextRequest:
      break;
  }
  state_ = State::kReading;
  wants_ = POLLIN;
  // Bytes already received are the start of the next request, so its deadline runs from now.
  // Otherwise the connection is idle and gets the keep-alive time until a first byte comes.
  if (connection_->received().empty()) {
    awaitingFirstByte_ = true;
    deadline_ = now + limits_.keepAlive;
  } else {
    deadline_ = now + limits_.requestDeadline;
  }
}

void ArrivingConnection::send(Clock::time_point now) {
  while (!connection_->unsent().empty()) {
    const std::string& unsent = connection_->unsent();
    if (SSL* ssl = connection_->ssl.get()) {
      // SSL_get_error also looks at this thread's error queue, where an old error from another
      // connection would make this one seem to have failed.
      ERR_clear_error();
      // The same bytes again, from the first the request thread could not send.
      const int sent = SSL_write(ssl, unsent.data(), static_cast<int>(std::min<std::size_t>(unsent.size(), INT_MAX)));
      if (sent > 0) {
        connection_->dropSent(static_cast<std::size_t>(sent));
        continue;
      }
      const int error = SSL_get_error(ssl, sent);
      if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
        // TLS may have to read before it can write on, so the event follows what it asks for, not
        // the direction of the data.
        wants_ = error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
        return;
      }
    } else {
      const ssize_t sent =
          ::send(connection_->fd.get(), unsent.data(), unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        connection_->dropSent(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wants_ = POLLOUT;
        return;
      }
    }
    // Any other result means the rest cannot be delivered, so next_ no longer matters.
    state_ = State::kGone;
    return;
  }
  afterAnswer(now);
}

short ArrivingConnection::events() const {
  switch (state_) {
    case State::kHandshake:
    case State::kSending:
      return wants_;
    case State::kReading:
      // A parked connection has no room to read into; polling it for input would wake the loop
      // again and again for bytes it cannot take.
      return parked_ ? 0 : wants_;
    case State::kLingering:
      return POLLIN;
    case State::kComplete:
    case State::kGone:
      break;
  }
  return 0;
}

std::size_t ArrivingConnection::bytesSent() const {
  if (!connection_) return 0;
  // Counts the raw bytes read beneath TLS, so a client still in its handshake gets credit for what
  // it has sent.
  if (connection_->ssl) return BIO_number_read(SSL_get_rbio(connection_->ssl.get()));
  return plainBytesRead_;
}

void ArrivingConnection::expireAt(Clock::time_point now) {
  // A complete request is left alone, as its arrival is over.
  if (state_ != State::kComplete && state_ != State::kGone && now >= deadline_) state_ = State::kGone;
}

// The order of the checks lets one call pass through several states: a finished handshake or
// answer goes straight on to reading, and a refused request straight on to draining. This matters
// with TLS, where bytes may already be buffered and poll would report nothing for them.
void ArrivingConnection::advance(Clock::time_point now, const ContinueScreen& screen) {
  if (state_ == State::kHandshake) handshake();
  if (state_ == State::kSending) send(now);
  if (state_ == State::kReading) read(now, screen);
  if (state_ == State::kLingering) drain(now);
}

void ArrivingConnection::handshake() {
  SSL* ssl = connection_->ssl.get();
  ERR_clear_error();
  const int result = SSL_accept(ssl);
  if (result == 1) {
    state_ = State::kReading;
    wants_ = POLLIN;
    return;
  }
  const int error = SSL_get_error(ssl, result);
  if (error == SSL_ERROR_WANT_READ) {
    wants_ = POLLIN;
  } else if (error == SSL_ERROR_WANT_WRITE) {
    wants_ = POLLOUT;
  } else {
    state_ = State::kGone;
  }
}

// Returns the bytes read, -1 when it would block (with wants_ set for the next poll), or 0 when
// the peer has closed or the read failed.
long ArrivingConnection::receive(char* destination, std::size_t size) {
  if (SSL* ssl = connection_->ssl.get()) {
    ERR_clear_error();
    const int received = SSL_read(ssl, destination, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (received > 0) return received;
    const int error = SSL_get_error(ssl, received);
    if (error == SSL_ERROR_WANT_READ) {
      wants_ = POLLIN;
      return -1;
    }
    if (error == SSL_ERROR_WANT_WRITE) {
      wants_ = POLLOUT;
      return -1;
    }
    return 0;
  }
  for (;;) {
    // No MSG_DONTWAIT here, so the socket itself must be non-blocking.
    const ssize_t received = ::recv(connection_->fd.get(), destination, size, 0);
    if (received > 0) {
      plainBytesRead_ += static_cast<std::size_t>(received);
      return received;
    }
    if (received == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wants_ = POLLIN;
      return -1;
    }
    return 0;
  }
}

void ArrivingConnection::read(Clock::time_point now, const ContinueScreen& screen) {
  char buffer[kReadSlice];
  for (;;) {
    // Judged before each read, since the bytes held may already make a whole request, as after a
    // kept-alive answer.
    if (assess(screen)) return;
    const std::size_t held = connection_->received().size();
    const std::size_t wanted = framing_.wantedBytes();
    // With 1000 bytes wanted and 300 held, at most 700 are read, or fewer if the budget gives
    // less. The first test keeps the unsigned subtraction from wrapping.
    const std::size_t room = std::min(wanted > held ? wanted - held : 0, connection_->budget().roomFor(held));
    parked_ = room == 0;
    if (parked_) return;
    const long received = receive(buffer, std::min(room, sizeof(buffer)));
    if (received < 0) return;
    if (received == 0) {
      state_ = State::kGone;
      return;
    }
    if (awaitingFirstByte_) {
      awaitingFirstByte_ = false;
      // Set once, at the first byte, and not moved by later ones, so a client that sends slowly
      // gains no time.
      deadline_ = now + limits_.requestDeadline;
    }
    connection_->append(buffer, static_cast<std::size_t>(received));
  }
}

// Returns true when reading must stop, with the state already changed to complete, lingering or
// gone; false means more bytes are needed.
bool ArrivingConnection::assess(const ContinueScreen& screen) {
  switch (framing_.update(connection_->received())) {
    case RequestFraming::Outcome::kComplete:
      // Its body came unasked, or it is refused from its head: either way no
      // "100 Continue" is due.
      if (framing_.expectsContinue() && !continueDecided_) disableHeader(*connection_, *framing_.headBytes(), "expect:");
      state_ = State::kComplete;
      return true;
    case RequestFraming::Outcome::kHeadTooLarge:
      // Checked first so that the peer lookup and the text are made only when they will be logged.
      if (logEnabled(kVerb)) {
        libraryLog(kVerb, "Web request from " + peerOf(fd()) + " refused: request header over " +
                              std::to_string(RequestFraming::kMaxHeadBytes) + " bytes or " +
                              std::to_string(RequestFraming::kMaxHeadLines) + " lines");
      }
      answerAndLinger(headTooLargeAnswer());
      return true;
    case RequestFraming::Outcome::kBadFraming:
      if (logEnabled(kVerb)) {
        libraryLog(kVerb, "Web request from " + peerOf(fd()) +
                              " refused: line not ended by CRLF, or unclear transfer coding or length");
      }
      answerAndLinger(badFramingAnswer());
      return true;
    case RequestFraming::Outcome::kIncomplete:
      break;
  }
  // continueDecided_ limits the decision to one per request; otherwise each later read would
  // screen the head and send the line again.
  if (!framing_.headBytes() || !framing_.expectsContinue() || continueDecided_) return false;
  // The client waits for leave to send its body: a request that would be
  // refused is answered now, without it; any other is invited.
  continueDecided_ = true;
  const std::size_t headBytes = *framing_.headBytes();
  // The screen sees the head alone, and with no screen set the request counts as not admitted.
  const bool admitted = screen && screen(std::string_view(connection_->received()).substr(0, headBytes), *connection_);
  // The answer to it is decided here: httplib must not give it again.
  disableHeader(*connection_, headBytes, "expect:");
  if (!admitted) {
    // Complete without its body: the client is holding that back, so waiting for it would last
    // until the deadline.
    state_ = State::kComplete;
    return true;
  }
  if (!sendAll(kContinue)) {
    state_ = State::kGone;
    return true;
  }
  return false;
}

// Makes a single try and treats a partial or blocked write as failure. Nothing is kept for later,
// so callers must close the connection on false.
bool ArrivingConnection::sendAll(std::string_view bytes) {
  if (SSL* ssl = connection_->ssl.get()) {
    ERR_clear_error();
    return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // A fresh connection's send buffer takes a short answer whole.
  const ssize_t sent = ::send(connection_->fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return sent == static_cast<ssize_t>(bytes.size());
}

void ArrivingConnection::answerAndLinger(std::string_view answer) {
  if (!sendAll(answer)) {
    state_ = State::kGone;
    return;
  }
  startLingering(Clock::now());
}

// Ends the sending side but keeps reading for a while: closing a socket with unread input can make
// TCP reset the connection, and the client might lose the answer it has not read yet.
void ArrivingConnection::startLingering(Clock::time_point now) {
  if (SSL* ssl = connection_->ssl.get()) {
    ERR_clear_error();
    SSL_shutdown(ssl);  // one try: the close notify, no waiting for the peer's
  }
  ::shutdown(connection_->fd.get(), SHUT_WR);
  // What was buffered belongs to no further request and need not be held while lingering.
  connection_->setReceived({});
  state_ = State::kLingering;
  deadline_ = now + kLingerTime;
}

void ArrivingConnection::drain(Clock::time_point now) {
  char discard[kReadSlice];
  for (;;) {
    // Read straight from the socket even under TLS, as bytes that are thrown away need no
    // decryption.
    const ssize_t received = ::recv(connection_->fd.get(), discard, sizeof(discard), 0);
    if (received > 0) {
      drained_ += static_cast<std::size_t>(received);
      // Sixteen full slices of 16 KiB reach the 256 KiB limit and end the connection, even before
      // its time is up.
      if (drained_ >= kMaxLingerBytes) break;
      continue;
    }
    if (received < 0 && errno == EINTR) continue;
    // Stays open only while nothing is there to read and time remains; end of stream, an error or
    // a passed deadline leads to kGone.
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && now < deadline_) return;
    break;
  }
  state_ = State::kGone;
}

}  // namespace vornix::stub
