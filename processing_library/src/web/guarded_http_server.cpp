#include "web/guarded_http_server.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/accept_errors.h"
#include "common/library_log.h"
#include "web/connection_stream.h"
#include "web/socket_fd.h"
#include "web/worker_pool.h"

namespace vornix::stub {
namespace {

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

const std::string& headTooLargeAnswer() {
  static const std::string answer = [] {
    const std::string body = "Request header too large\n";
    return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  return answer;
}

std::string peerOf(const ConnectionStream& stream) {
  std::string ip = "?";
  int port = 0;
  stream.get_remote_ip_and_port(ip, port);
  return ip;
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool outOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// Out of descriptors or memory, accepting waits this long before it tries
// again: the clients wait in the listen backlog meanwhile.
constexpr std::chrono::milliseconds kAcceptPause{250};
// How often connections waiting for a thread are checked against their
// deadline.
constexpr std::chrono::milliseconds kWaitingCheck{250};
// Out of descriptors, a connection silent for this long since its accept
// makes room for a newcomer; a younger one may simply not have been polled.
constexpr std::chrono::milliseconds kSilentBeforeDrop{500};
// What a connection taken by a thread close to its deadline is given at
// least: what it sent while waiting is not lost to the wait.
constexpr std::chrono::milliseconds kGraceOnTaking{1000};
// Connections taken from the backlog before the deadlines are checked again.
constexpr int kAcceptsPerWake = 64;

// Failed accepts, logged at most every 10 s with their count.
class AcceptFailures {
 public:
  void note(int error, int port) {
    const auto now = std::chrono::steady_clock::now();
    ++sinceLog_;
    if (logged_ && now - lastLog_ < std::chrono::seconds(10)) return;
    libraryLog(kWarn, "Web server port " + std::to_string(port) + " cannot accept clients: " +
                          std::strerror(error) + " (" + std::to_string(sinceLog_) +
                          " failed accepts since the last message); new clients wait");
    logged_ = true;
    lastLog_ = now;
    sinceLog_ = 0;
  }

 private:
  bool logged_ = false;
  std::chrono::steady_clock::time_point lastLog_;
  unsigned sinceLog_ = 0;
};

}  // namespace

GuardedHttpServer::GuardedHttpServer(TlsContext tls, WebRequestLimits limits)
    : tls_(std::move(tls)), limits_(limits), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

GuardedHttpServer::~GuardedHttpServer() {
  // A port bound but never served.
  SocketFd unserved(svr_sock_.exchange(INVALID_SOCKET));
}

bool GuardedHttpServer::bindWithBacklog(const std::string& host, int port) {
  constexpr int kListenBacklog = 128;
  if (!bind_to_port(host, port)) return false;
  // Listening again only changes the backlog of the bound socket.
  ::listen(svr_sock_, kListenBacklog);
  port_ = port;
  return true;
}

void GuardedHttpServer::stopServing() {
  stopping_ = true;
  const std::uint64_t one = 1;
  // A full counter already wakes the accept loop.
  if (wake_.valid() && ::write(wake_.get(), &one, sizeof(one)) < 0) return;
}

bool GuardedHttpServer::serve() {
  const SocketFd listener(svr_sock_.exchange(INVALID_SOCKET));
  if (!listener.valid() || !wake_.valid() || !setNonBlocking(listener.get())) return false;
  serving_ = true;
  WorkerPool pool(limits_.maxWorkerThreads, limits_.maxWaitingConnections,
                  [this](SocketFd connection, Clock::time_point accepted) {
                    serveConnection(std::move(connection), accepted);
                  });
  AcceptFailures failures;
  // The wake-up, the port, then the connections that have not sent yet.
  std::vector<pollfd> polled;
  constexpr std::size_t kFirstConnection = 2;
  Clock::time_point acceptPausedUntil{};
  bool portFailed = false;
  while (!stopping_ && !portFailed) {
    const auto now = Clock::now();
    pool.dropWaitingAcceptedBefore(now - limits_.requestDeadline);
    const bool accepting = now >= acceptPausedUntil;
    polled.clear();
    polled.push_back({wake_.get(), POLLIN, 0});
    polled.push_back({listener.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
    pool.appendSilent(polled);
    int timeoutMs = pool.waiting() > 0 ? static_cast<int>(kWaitingCheck.count()) : -1;
    if (!accepting) {
      const auto pauseLeft = std::chrono::ceil<std::chrono::milliseconds>(acceptPausedUntil - now);
      timeoutMs = timeoutMs < 0 ? static_cast<int>(pauseLeft.count())
                                : std::min(timeoutMs, static_cast<int>(pauseLeft.count()));
    }
    if (::poll(polled.data(), polled.size(), timeoutMs) <= 0) continue;
    pool.takeReady(polled, kFirstConnection);
    if (!(polled[1].revents & (POLLIN | POLLERR))) continue;

    for (int taken = 0; taken < kAcceptsPerWake && !stopping_; ++taken) {
      SocketFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (connection.valid()) {
        pool.add(std::move(connection), Clock::now());
        continue;
      }
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      if (acceptFailedForConnection(error)) continue;
      // A security module's refusal leaves the connection queued: like a
      // shortage, it is waited out rather than retried at once.
      const bool refused = error == EPERM;
      if (!outOfResources(error) && !refused) {
        libraryLog(kError, "Web server stopped accepting on port " + std::to_string(port_) + ": " +
                               std::strerror(error));
        portFailed = true;
        break;
      }
      // A newcomer is preferred to a connection that has stayed silent for a
      // while (as when the line is full); without one, retrying at once
      // would spin until a deadline frees descriptors.
      if (!refused && pool.dropOldestSilent(Clock::now() - kSilentBeforeDrop)) continue;
      acceptPausedUntil = Clock::now() + kAcceptPause;
      failures.note(error, port_);
      break;
    }
  }
  serving_ = false;
  pool.shutdown();
  return !portFailed;
}

void GuardedHttpServer::serveConnection(SocketFd connection, Clock::time_point accepted) {
  const int socket = connection.get();

  std::unique_ptr<SSL, SslDeleter> ssl;
  if (tls_) {
    ssl.reset(SSL_new(tls_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), socket) != 1) return;
  }
  ConnectionStream stream(socket, ssl.get(), [this] { return stopping_.load(); }, payload_max_length_);
  // The deadline counts from the accept; one taken close to it still gets a
  // moment for what it has sent (the TLS handshake needs a round trip more).
  const auto firstDeadline = std::max(accepted + limits_.requestDeadline,
                                      std::min(Clock::now(), accepted + limits_.requestDeadline) + kGraceOnTaking);
  if (!stream.acceptTls(firstDeadline)) return;

  bool served = false;
  for (std::size_t count = 0; count < keep_alive_max_count_; ++count) {
    auto deadline = firstDeadline;
    if (count > 0) {
      if (!stream.awaitRequest(Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_))) break;
      deadline = Clock::now() + limits_.requestDeadline;
    }
    const auto head = stream.readHead(deadline);
    if (head == ConnectionStream::Head::kEnded) break;
    if (head == ConnectionStream::Head::kTooLarge) {
      if (logEnabled(kVerb)) {
        libraryLog(kVerb, "Web request from " + peerOf(stream) + " refused: request header over " +
                              std::to_string(ConnectionStream::kMaxHeadBytes) + " bytes or " +
                              std::to_string(ConnectionStream::kMaxHeadLines) + " lines");
      }
      stream.sendAndClose(headTooLargeAnswer());
      break;
    }
    bool connectionClosed = false;
    const bool lastRequest = count + 1 == keep_alive_max_count_;
    served = process_request(stream, lastRequest, connectionClosed, [](httplib::Request&) {});
    if (!stream.wholeRequestTaken()) {
      stream.closeLingering();
      break;
    }
    if (!served || connectionClosed) break;
  }
  if (ssl) SSL_shutdown(ssl.get());
}

}  // namespace vornix::stub
