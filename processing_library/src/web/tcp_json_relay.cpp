#include "web/tcp_json_relay.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/json_shape.h"
#include "common/library_log.h"

namespace vornix::stub {
namespace {

using Clock = std::chrono::steady_clock;

std::string errorAnswer(const std::string& reason) {
  return nlohmann::json{{"error", reason}}.dump();
}

int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for the events on fd until the deadline; false on timeout or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, millisecondsLeft(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The request as one line: the protocol is line based, so a newline inside
// would split it into two requests and shift every later answer by one.
// False for what the instance would refuse as bad JSON or not answer at all:
// a blank request is a blank line, which the JSON port skips without an
// answer, and a NUL would cut the line short on the way.
bool toRequestLine(const std::string& request, std::string& line) {
  if (request.find('\0') != std::string::npos) return false;
  const size_t end = request.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return false;
  line = request.substr(0, end + 1);
  if (line.find_first_of("\r\n") != std::string::npos) {
    // Pretty-printed JSON is fine once compacted; key order is kept.
    const auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
    if (parsed.is_discarded()) return false;
    line = parsed.dump();
  }
  line += '\n';
  return true;
}

// Every answer of the instance is one JSON object on one line. The parse is
// iterative, so a deep answer costs no stack; strings must be valid UTF-8.
bool isJsonObject(const std::string& answer) {
  return !answer.empty() && answer.front() == '{' && nlohmann::json::accept(answer);
}

}  // namespace

TcpJsonRelay::TcpJsonRelay(std::string host, int port, std::chrono::milliseconds connectTimeout,
                           std::chrono::milliseconds answerTimeout)
    : host_(std::move(host)),
      port_(port),
      connectTimeout_(connectTimeout),
      answerTimeout_(answerTimeout),
      spare_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

void TcpJsonRelay::dropConnection() {
  if (!connection_.valid() || spare_.valid()) {
    connection_.reset();
    return;
  }
  // Ended on the wire at once; the descriptor itself stays the relay's.
  ::shutdown(connection_.get(), SHUT_RDWR);
  spare_ = std::move(connection_);
}

std::string TcpJsonRelay::forward(const std::string& request) {
  // Refused as the instance would, before compacting: parsing and printing
  // a deep tree recurse per level.
  if (const std::string refusal = refusedJsonShape(request); !refusal.empty()) return errorAnswer(refusal);
  std::string line;
  if (!toRequestLine(request, line)) return errorAnswer("bad JSON");

  // Waiting for the turn is bounded too: a request queued behind one that
  // waits on a silent instance must not wait without end.
  std::unique_lock lock(connectionMutex_, std::defer_lock);
  if (!lock.try_lock_for(connectTimeout_ + answerTimeout_)) return errorAnswer("instance busy");

  std::string reason;
  std::string answer;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = connection_.valid();
    if (!reused && !connect(Clock::now() + connectTimeout_, reason)) {
      return errorAnswer("instance " + host_ + ":" + std::to_string(port_) + " unreachable: " + reason);
    }
    switch (exchange(line, Clock::now() + answerTimeout_, answer, reason)) {
      case Outcome::kAnswered:
        return answer;
      case Outcome::kConnectionLost:
        dropConnection();
        // A kept connection the instance has closed meanwhile: try once more
        // on a fresh one. A fresh one that is lost at once is a real failure.
        if (reused) continue;
        return errorAnswer("instance closed the connection");
      case Outcome::kFailed:
        dropConnection();
        return errorAnswer(reason);
    }
  }
  return errorAnswer("instance closed the connection");
}

bool TcpJsonRelay::connect(Clock::time_point deadline, std::string& reason) {
  if (port_ <= 0 || port_ > 65535) {
    reason = "bad port";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port_);
  int lookup = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &found);
  if (lookup == EAI_SYSTEM && (errno == EMFILE || errno == ENFILE) && spare_.valid()) {
    // Looking a name up opens files too.
    spare_.reset();
    lookup = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &found);
  }
  if (lookup != 0) {
    reason = gai_strerror(lookup);
    return false;
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

  reason = "no address";
  for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
    const auto openSocket = [address] {
      return SocketFd(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                               address->ai_protocol));
    };
    SocketFd socket = openSocket();
    if (!socket.valid() && (errno == EMFILE || errno == ENFILE) && spare_.valid()) {
      // Out of descriptors: the one held back for this is given up.
      spare_.reset();
      socket = openSocket();
    }
    if (!socket.valid()) {
      reason = std::strerror(errno);
      continue;
    }
    if (::connect(socket.get(), address->ai_addr, address->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        reason = std::strerror(errno);
        continue;
      }
      if (!waitFor(socket.get(), POLLOUT, deadline)) {
        reason = "connect timed out";
        continue;
      }
      int error = 0;
      socklen_t length = sizeof(error);
      ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        reason = std::strerror(error);
        continue;
      }
    }
    int yes = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    connection_ = std::move(socket);
    libraryLog(kVerb, "Relay connected to instance " + host_ + ":" + service);
    return true;
  }
  return false;
}

TcpJsonRelay::Outcome TcpJsonRelay::exchange(const std::string& line, Clock::time_point deadline,
                                             std::string& answer, std::string& reason) {
  const int fd = connection_.get();
  size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t written = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (written >= 0) {
      sent += static_cast<size_t>(written);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitFor(fd, POLLOUT, deadline)) {
        reason = "instance did not take the request in time";
        return Outcome::kFailed;
      }
      continue;
    }
    if (errno == EPIPE || errno == ECONNRESET) return Outcome::kConnectionLost;
    reason = std::string("send failed: ") + std::strerror(errno);
    return Outcome::kFailed;
  }

  answer.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t received = ::recv(fd, buffer, sizeof(buffer), 0);
    if (received > 0) {
      // Only the new bytes can hold the line's end.
      const size_t searched = answer.size();
      answer.append(buffer, static_cast<size_t>(received));
      const size_t newline = answer.find('\n', searched);
      if (newline != std::string::npos) {
        if (newline + 1 != answer.size()) {
          // More than one line for one request: the stream is out of step,
          // so this connection cannot be trusted for the next request.
          dropConnection();
        }
        answer.resize(newline);
        if (!answer.empty() && answer.back() == '\r') answer.pop_back();
        if (!isJsonObject(answer)) {
          // What answered is no instance (or one out of step): its bytes
          // must not reach the web client as if they were an answer.
          reason = "instance answered no JSON object";
          return Outcome::kFailed;
        }
        return Outcome::kAnswered;
      }
      if (answer.size() > kMaxAnswerBytes) {
        reason = "instance answer too long";
        return Outcome::kFailed;
      }
      continue;
    }
    if (received == 0) {
      if (answer.empty()) return Outcome::kConnectionLost;
      reason = "instance closed the connection mid-answer";
      return Outcome::kFailed;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitFor(fd, POLLIN, deadline)) {
        reason = "instance did not answer within " + std::to_string(answerTimeout_.count()) + " ms";
        return Outcome::kFailed;
      }
      continue;
    }
    if (errno == ECONNRESET && answer.empty()) return Outcome::kConnectionLost;
    reason = std::string("receive failed: ") + std::strerror(errno);
    return Outcome::kFailed;
  }
}

}  // namespace vornix::stub
