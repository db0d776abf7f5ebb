#include "control/json_port_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/library_log.h"

namespace vornix::stub {

JsonPortServer::JsonPortServer(std::shared_ptr<InstanceControl> control)
    : control_(std::move(control)) {}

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
  std::vector<pollfd> polled;
  polled.push_back({wakeFd, POLLIN, 0});
  if (listener_.valid()) polled.push_back({listener_.get(), POLLIN, 0});
  const std::size_t firstConnection = polled.size();
  for (const auto& connection : connections_) {
    short events = connection->closing ? 0 : POLLIN;
    if (!connection->output.empty()) events |= POLLOUT;
    polled.push_back({connection->fd.get(), events, 0});
  }
  const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(timeout.count()));
  if (ready <= 0) return;

  for (std::size_t i = 0; i < connections_.size(); ++i) {
    Connection& connection = *connections_[i];
    const short events = polled[firstConnection + i].revents;
    bool keep = true;
    if (events & (POLLIN | POLLHUP | POLLERR)) keep = readFrom(connection);
    if (keep && !connection.output.empty()) keep = writeTo(connection);
    if (keep && connection.closing && connection.output.empty()) keep = false;
    if (!keep) {
      libraryLog(kVerb, "JSON client disconnected: " + connection.peer);
      connections_[i].reset();
    }
  }
  std::erase(connections_, nullptr);
  if (listener_.valid() && (polled[1].revents & POLLIN)) accept();
}

void JsonPortServer::accept() {
  while (true) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    UniqueFd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length,
                          SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    const std::string peer = std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
    libraryLog(kVerb, "JSON client connected: " + peer);
    connections_.push_back(std::unique_ptr<Connection>(
        new Connection{std::move(fd), peer, {}, {}, JsonControlClient(control_)}));
  }
}

bool JsonPortServer::readFrom(Connection& connection) {
  char buffer[16384];
  while (true) {
    const ssize_t received = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
    if (received == 0) {
      // The peer is done sending; answer what it already sent, then close.
      connection.closing = true;
      return !connection.output.empty();
    }
    if (received < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    connection.input.append(buffer, static_cast<std::size_t>(received));
    std::size_t start = 0;
    for (std::size_t end; (end = connection.input.find('\n', start)) != std::string::npos;
         start = end + 1) {
      std::string line = connection.input.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      connection.output += connection.client.answer(line);
      connection.output += '\n';
    }
    connection.input.erase(0, start);
    if (connection.input.size() > kMaxLineBytes) {
      libraryLog(kWarn, "JSON client " + connection.peer + " sent an over-long line");
      return false;
    }
    if (connection.output.size() > kMaxPendingOutputBytes) return false;
  }
}

bool JsonPortServer::writeTo(Connection& connection) {
  while (!connection.output.empty()) {
    const ssize_t sent = ::send(connection.fd.get(), connection.output.data(),
                                connection.output.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    connection.output.erase(0, static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace vornix::stub
