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
#include <optional>
#include <string>
#include <vector>

#include "common/accept_errors.h"
#include "common/library_log.h"
#include "web/connection_stream.h"
#include "web/socket_fd.h"
#include "web/worker_pool.h"

namespace vornix::stub {
namespace {

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool outOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// Out of descriptors or memory, accepting waits this long before it tries
// again: the clients wait in the listen backlog meanwhile.
constexpr std::chrono::milliseconds kAcceptPause{250};
// The longest the accept loop sleeps without looking at the deadlines.
constexpr std::chrono::milliseconds kLongestSleep{1000};
// Connections taken from the backlog before the others are looked at again.
constexpr int kAcceptsPerWake = 64;
// Complete requests waiting for a request thread; beyond these they wait
// where they are, read, in the line.
constexpr std::size_t kMaxQueuedRequests = 256;
// What the connections of one port may hold of bodies together, beyond a
// request head each.
constexpr std::size_t kBodyBudgetBytes = 16 * 1024 * 1024;
// An answer must have been taken by the client within this time.
constexpr std::chrono::seconds kAnswerDeadline{10};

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

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The request line and headers of a complete head (every line ended by
// CRLF), as httplib would give them to a handler; nullopt when the request
// line is malformed.
std::optional<httplib::Request> requestOfHead(std::string_view head, const HttpConnection& connection) {
  const std::string_view requestLine = head.substr(0, head.find("\r\n"));
  const auto firstSpace = requestLine.find(' ');
  const auto lastSpace = requestLine.rfind(' ');
  if (firstSpace == std::string_view::npos || lastSpace == firstSpace) return std::nullopt;
  httplib::Request request;
  request.method = requestLine.substr(0, firstSpace);
  request.version = requestLine.substr(lastSpace + 1);
  const std::string target(requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1));
  request.path = httplib::detail::decode_url(target.substr(0, target.find('?')), false);
  for (std::size_t start = head.find("\r\n") + 2, end; (end = head.find("\r\n", start)) != std::string_view::npos &&
                                                        end > start;
       start = end + 2) {
    const std::string_view line = head.substr(start, end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    request.headers.emplace(std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
  }
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  char host[NI_MAXHOST] = "";
  if (::getpeername(connection.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      ::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof(host), nullptr, 0,
                    NI_NUMERICHOST) == 0) {
    request.remote_addr = host;
  }
  return request;
}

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

void GuardedHttpServer::wake() {
  const std::uint64_t one = 1;
  // A full counter already wakes the accept loop.
  if (wake_.valid() && ::write(wake_.get(), &one, sizeof(one)) < 0) return;
}

void GuardedHttpServer::stopServing() {
  stopping_ = true;
  wake();
}

void GuardedHttpServer::giveBack(std::unique_ptr<HttpConnection> connection, ArrivingConnection::Next next) {
  {
    std::lock_guard lock(givenBackMutex_);
    if (!serving_) return;
    givenBack_.emplace_back(std::move(connection), next);
  }
  wake();
}

std::vector<std::pair<std::unique_ptr<HttpConnection>, ArrivingConnection::Next>> GuardedHttpServer::takeGivenBack() {
  std::lock_guard lock(givenBackMutex_);
  return std::exchange(givenBack_, {});
}

bool GuardedHttpServer::admitsContinue(std::string_view head, const HttpConnection& connection) const {
  if (!continueScreen_) return true;
  const auto request = requestOfHead(head, connection);
  return request && continueScreen_(*request);
}

bool GuardedHttpServer::serve() {
  const SocketFd listener(svr_sock_.exchange(INVALID_SOCKET));
  if (!listener.valid() || !wake_.valid() || !setNonBlocking(listener.get())) return false;
  serving_ = true;
  const auto budget = std::make_shared<ByteBudget>(RequestFraming::kMaxHeadBytes, kBodyBudgetBytes);
  const ArrivalLimits arrivalLimits{limits_.requestDeadline, std::chrono::seconds(keep_alive_timeout_sec_),
                                    payload_max_length_};
  ArrivalLine line(arrivalLimits, limits_.maxWaitingConnections,
                   [this](std::string_view head, const HttpConnection& connection) {
                     return admitsContinue(head, connection);
                   });
  WorkerPool pool(
      limits_.maxWorkerThreads, kMaxQueuedRequests, [this](ArrivedRequest request) { serveRequest(std::move(request)); },
      [this] { wake(); });
  AcceptFailures failures;
  // The wake-up, the port, then the connections.
  std::vector<pollfd> polled;
  constexpr std::size_t kFirstConnection = 2;
  Clock::time_point acceptPausedUntil{};
  bool portFailed = false;
  while (!stopping_ && !portFailed) {
    auto now = Clock::now();
    for (auto& [connection, next] : takeGivenBack()) line.addReturned(std::move(connection), next, now);
    line.dropEnded(now);
    pool.add(line.takeComplete(pool.room()));

    const bool accepting = now >= acceptPausedUntil;
    polled.clear();
    polled.push_back({wake_.get(), POLLIN, 0});
    polled.push_back({listener.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
    line.appendPolled(polled);
    auto sleepUntil = now + kLongestSleep;
    if (const auto deadline = line.nextDeadline()) sleepUntil = std::min(sleepUntil, *deadline);
    if (!accepting) sleepUntil = std::min(sleepUntil, acceptPausedUntil);
    const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(sleepUntil - now);
    if (::poll(polled.data(), polled.size(), static_cast<int>(std::max<long>(timeout.count(), 0))) < 0) continue;

    now = Clock::now();
    if (polled[0].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto taken = ::read(wake_.get(), &count, sizeof(count));
    }
    line.serve(polled, kFirstConnection, now);
    pool.add(line.takeComplete(pool.room()));
    if (!(polled[1].revents & (POLLIN | POLLERR))) continue;

    for (int taken = 0; taken < kAcceptsPerWake && !stopping_; ++taken) {
      SocketFd socket(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (socket.valid()) {
        std::unique_ptr<SSL, SslDeleter> ssl;
        if (tls_) {
          ssl.reset(SSL_new(tls_.get()));
          if (!ssl || SSL_set_fd(ssl.get(), socket.get()) != 1) continue;
        }
        line.add(std::make_unique<HttpConnection>(std::move(socket), std::move(ssl), budget), Clock::now());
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
      // A newcomer is preferred to a connection that has sent little for a
      // while; without one, retrying at once would spin until a deadline
      // frees descriptors.
      if (!refused && line.makeRoom(Clock::now())) continue;
      acceptPausedUntil = Clock::now() + kAcceptPause;
      failures.note(error, port_);
      break;
    }
    pool.add(line.takeComplete(pool.room()));
  }
  {
    std::lock_guard lock(givenBackMutex_);
    serving_ = false;
  }
  line.clear();
  pool.shutdown();
  takeGivenBack();
  return !portFailed;
}

void GuardedHttpServer::serveRequest(ArrivedRequest request) {
  HttpConnection& connection = *request.connection;
  ConnectionStream stream(connection, request.framing, [this] { return stopping_.load(); }, payload_max_length_,
                          Clock::now() + kAnswerDeadline);
  ++connection.requestsServed;
  const bool lastRequest = connection.requestsServed >= keep_alive_max_count_;
  bool connectionClosed = false;
  const bool served = process_request(stream, lastRequest, connectionClosed, [](httplib::Request&) {});
  if (stopping_) return;
  using Next = ArrivingConnection::Next;
  if (!stream.wholeRequestTaken()) {
    // Answered without its body: what follows is no request of its own.
    giveBack(std::move(request.connection), Next::kLinger);
  } else if (served && !connectionClosed && !lastRequest) {
    connection.setReceived(stream.leftover());
    giveBack(std::move(request.connection), Next::kNextRequest);
  } else if (!connection.unsent().empty()) {
    giveBack(std::move(request.connection), Next::kClose);
  } else if (connection.ssl) {
    SSL_shutdown(connection.ssl.get());
  }
}

}  // namespace vornix::stub
