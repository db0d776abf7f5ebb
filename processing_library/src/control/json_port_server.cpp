#include "control/json_port_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <tuple>

#include "common/accept_errors.h"
#include "common/library_log.h"

namespace vornix::stub {

JsonPortServer::JsonPortServer(std::shared_ptr<InstanceControl> control,
                               std::chrono::milliseconds idleTimeout)
    : control_(std::move(control)), idleTimeout_(idleTimeout) {}

bool JsonPortServer::listen(int port) {
  if (port < 0 || port > 65535) {
    libraryLog(kError, "Cannot open JSON port " + std::to_string(port) + ": not a port number");
    return false;
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int yes = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (!fd.valid() || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    libraryLog(kError, "Cannot open JSON port " + std::to_string(port) + ": " +
                           std::strerror(errno));
    return false;
  }
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  listener_ = std::move(fd);
  libraryLog(kVerb, "JSON port listening on " + std::to_string(port_));
  return true;
}

void JsonPortServer::serve(int wakeFd, std::chrono::milliseconds timeout) {
  const bool accepting = listener_.valid() && Clock::now() >= acceptPausedUntil_;
  std::vector<pollfd> polled;
  polled.push_back({wakeFd, POLLIN, 0});
  if (accepting) polled.push_back({listener_.get(), POLLIN, 0});
  const std::size_t firstConnection = polled.size();
  bool linesWaiting = false;
  for (const auto& connection : connections_) {
    // Nothing more is read while a line waits for its turn.
    short events = connection->closing || connection->lineWaiting ? 0 : POLLIN;
    if (!connection->output.empty()) events |= POLLOUT;
    polled.push_back({connection->fd.get(), events, 0});
    linesWaiting = linesWaiting || connection->lineWaiting;
  }
  const int ready = ::poll(polled.data(), polled.size(), linesWaiting ? 0 : static_cast<int>(timeout.count()));

  const auto now = Clock::now();
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    Connection& connection = *connections_[i];
    const short events = ready > 0 ? polled[firstConnection + i].revents : 0;
    bool keep = true;
    if (events & (POLLIN | POLLHUP | POLLERR)) keep = readFrom(connection);
    if (keep && connection.lineWaiting) {
      keep = answerLines(connection);
      if (!keep) libraryLog(kWarn, "JSON client " + connection.peer + " sent an over-long line");
    }
    if (keep && connection.output.size() > kMaxPendingOutputBytes) keep = false;
    if (keep && !connection.output.empty()) keep = writeTo(connection);
    if (keep && connection.closing && connection.output.empty() && !connection.lineWaiting) keep = false;
    if (keep && now - connection.lastActivity > idleTimeout_) {
      libraryLog(kVerb, "JSON client idle for too long: " + connection.peer);
      keep = false;
    }
    if (!keep) {
      libraryLog(kVerb, "JSON client disconnected: " + connection.peer);
      connections_[i].reset();
    }
  }
  std::erase(connections_, nullptr);
  if (accepting && ready > 0 && (polled[1].revents & POLLIN)) accept();
}

void JsonPortServer::accept() {
  while (true) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    UniqueFd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length,
                          SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (acceptFailedForConnection(errno)) continue;
      pauseAccepting(errno);
      return;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    const std::string peer = std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
    libraryLog(kVerb, "JSON client connected: " + peer);
    if (connections_.size() >= kMaxClients) closeForNewcomer();
    const auto now = Clock::now();
    connections_.push_back(std::unique_ptr<Connection>(
        new Connection{std::move(fd), peer, {}, {}, JsonControlClient(control_), now, now}));
  }
}

void JsonPortServer::closeForNewcomer() {
  const auto now = Clock::now();
  // Clients accepted a moment ago sort last (they may not have sent their
  // first line yet); then the fewest bytes sent, then the oldest.
  const auto rank = [now](const std::unique_ptr<Connection>& connection) {
    return std::make_tuple(now - connection->accepted < kGraceForNew, connection->bytesReceived,
                           connection->accepted);
  };
  const auto victim = std::min_element(connections_.begin(), connections_.end(),
                                       [&rank](const auto& a, const auto& b) { return rank(a) < rank(b); });
  if (victim == connections_.end()) return;
  libraryLog(kVerb, "JSON client closed to make room for a new one: " + (*victim)->peer);
  connections_.erase(victim);
}

void JsonPortServer::pauseAccepting(int error) {
  const auto now = Clock::now();
  acceptPausedUntil_ = now + kAcceptPause;
  ++failedAcceptsSinceLog_;
  if (lastAcceptLog_ != Clock::time_point{} && now - lastAcceptLog_ < kAcceptLogInterval) return;
  libraryLog(kWarn, "JSON port " + std::to_string(port_) + " cannot accept clients: " +
                        std::strerror(error) + " (" + std::to_string(failedAcceptsSinceLog_) +
                        " failed accepts since the last message); new clients wait");
  lastAcceptLog_ = now;
  failedAcceptsSinceLog_ = 0;
}

bool JsonPortServer::readFrom(Connection& connection) {
  char buffer[16384];
  while (!connection.lineWaiting) {
    const ssize_t received = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
    if (received == 0) {
      // The peer is done sending; answer what it already sent, then close.
      connection.closing = true;
      return true;
    }
    if (received < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    connection.lastActivity = Clock::now();
    connection.bytesReceived += static_cast<std::size_t>(received);
    connection.input.append(buffer, static_cast<std::size_t>(received));
    connection.lineWaiting = std::memchr(buffer, '\n', static_cast<std::size_t>(received)) != nullptr;
    // What is held has no newline yet; it may still end in the "\r" of one.
    const bool endsInReturn = connection.input.back() == '\r';
    if (!connection.lineWaiting && connection.input.size() > kMaxLineBytes + (endsInReturn ? 1 : 0)) {
      libraryLog(kWarn, "JSON client " + connection.peer + " sent an over-long line");
      return false;
    }
  }
  return true;
}

bool JsonPortServer::answerLines(Connection& connection) {
  std::string& input = connection.input;
  std::size_t start = 0;
  std::size_t answered = 0;
  const auto turnEnds = Clock::now() + kTurnTime;
  for (std::size_t end;
       answered < kLinesPerTurn && (answered == 0 || Clock::now() < turnEnds) &&
       (end = input.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::size_t length = end - start;
    if (length > 0 && input[end - 1] == '\r') --length;
    if (length > kMaxLineBytes) return false;
    const std::string_view line(input.data() + start, length);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    connection.output += connection.client.answer(std::string(line));
    connection.output += '\n';
    ++answered;
  }
  input.erase(0, start);
  connection.lineWaiting = input.find('\n') != std::string::npos;
  const bool endsInReturn = !input.empty() && input.back() == '\r';
  return connection.lineWaiting || input.size() <= kMaxLineBytes + (endsInReturn ? 1 : 0);
}

bool JsonPortServer::writeTo(Connection& connection) {
  while (!connection.output.empty()) {
    const ssize_t sent = ::send(connection.fd.get(), connection.output.data(),
                                connection.output.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    connection.lastActivity = Clock::now();
    connection.output.erase(0, static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace vornix::stub
