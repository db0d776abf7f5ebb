/*
 * Runs a non-blocking exchange over one loopback socket: a single poll loop writes the joined
 * requests and counts the newlines that come back. Sending and receiving overlap, so a peer that
 * waits for its answers to be read cannot stall the burst. Both poll waits and the loop itself use
 * the time left until one deadline; a failure ends the loop with the answers counted so far.
 */
#include "json_line_burst.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace vornix::testsupport {

int sendJsonLines(std::uint16_t port, const std::vector<std::string>& requests, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(ms.count(), 0));
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);

  std::string out;
  for (const std::string& request : requests) out += request + "\n";
  std::size_t sent = 0;
  int answers = 0;
  while (answers < static_cast<int>(requests.size()) && left() > 0) {
    // Write readiness is asked for only while bytes remain; a drained socket stays writable, and
    // poll would return at once and spin.
    pollfd ready{fd, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
    if (::poll(&ready, 1, left()) <= 0) break;
    // After a hang-up, answers still readable are counted first.
    if ((ready.revents & (POLLERR | POLLHUP)) != 0 && (ready.revents & POLLIN) == 0) break;
    if ((ready.revents & POLLOUT) != 0) {
      const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if ((ready.revents & POLLIN) != 0) {
      char buffer[65536];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answers += static_cast<int>(std::count(buffer, buffer + n, '\n'));
    }
  }
  ::close(fd);
  return answers;
}

std::vector<std::string> r128Toggles(int count) {
  std::vector<std::string> requests;
  for (int i = 0; i < count; ++i) {
    requests.push_back(std::string(R"({"set":{"settings":{"r128":{"on":)") + (i % 2 == 0 ? "true" : "false") + "}}}}");
  }
  return requests;
}

}  // namespace vornix::testsupport
