#include "web/guarded_http_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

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

}  // namespace

GuardedHttpServer::GuardedHttpServer(TlsContext tls, WebRequestLimits limits)
    : tls_(std::move(tls)), limits_(limits) {
  new_task_queue = [maxThreads = limits_.maxWorkerThreads] { return new WorkerPool(maxThreads); };
}

bool GuardedHttpServer::bindWithBacklog(const std::string& host, int port) {
  constexpr int kListenBacklog = 128;
  if (!bind_to_port(host, port)) return false;
  // Listening again only changes the backlog of the bound socket.
  ::listen(svr_sock_, kListenBacklog);
  return true;
}

bool GuardedHttpServer::process_and_close_socket(socket_t socket) {
  using Clock = ConnectionStream::Clock;
  const SocketFd connection(socket);
  const auto accepted = Clock::now();
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) return false;

  std::unique_ptr<SSL, SslDeleter> ssl;
  if (tls_) {
    ssl.reset(SSL_new(tls_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), socket) != 1) return false;
  }
  ConnectionStream stream(socket, ssl.get(), [this] { return svr_sock_ == INVALID_SOCKET; });
  if (!stream.acceptTls(accepted + limits_.requestDeadline)) return false;

  bool served = false;
  for (std::size_t count = 0; count < keep_alive_max_count_; ++count) {
    auto deadline = accepted + limits_.requestDeadline;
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
  return served;
}

}  // namespace vornix::stub
