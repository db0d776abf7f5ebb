// httplib's server with the connection handling of its own. One thread per
// port accepts and reads every request without blocking (driving the TLS
// handshake the same way), so a crowd that stalls before, during or after
// its head or body holds no request thread: a connection is handed to a
// request thread only once its whole request (and a body within the bound)
// has arrived, and comes back to the accept thread after the answer to wait
// for its next request. A request head is bounded in size and line count
// before httplib parses it, framing that parsers could read two ways is
// refused at once, and a whole request (and, on HTTPS, the handshake before
// it) must arrive within one deadline counted from the accept (from its
// first byte on a kept-alive connection). The accept loop backs off while
// descriptors or memory run out. Routing, parsing and answers stay httplib's.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "web/arrival_line.h"
#include "web/http_connection.h"
#include "web/socket_fd.h"
#include "web/tls_context.h"

namespace vornix::stub {

struct WebRequestLimits {
  // From the accept (or, kept alive, from the request's first byte) to its
  // last byte read.
  std::chrono::milliseconds requestDeadline{10000};
  std::size_t maxWorkerThreads = 128;
  // Connections whose request is still arriving; beyond these a newcomer
  // closes the one that has sent the least.
  std::size_t maxWaitingConnections = 512;
};

class GuardedHttpServer : public httplib::Server {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether a request (its head) that waits for "100 Continue" would be
  // taken: one that would not is answered without its body.
  using ContinueScreen = std::function<bool(const httplib::Request& head)>;

  // A null tls serves plain HTTP.
  GuardedHttpServer(TlsContext tls, WebRequestLimits limits);
  ~GuardedHttpServer() override;

  bool is_valid() const override { return true; }

  void setContinueScreen(ContinueScreen screen) { continueScreen_ = std::move(screen); }

  // bind_to_port with a listen backlog that takes a burst of connections
  // (a browser opens several at once) while the accept thread catches up.
  bool bindWithBacklog(const std::string& host, int port);

  // Accepts and serves on the calling thread until stopServing(); then
  // closes the port and every connection and joins the request threads.
  // False when the port was not bound or failed for good.
  bool serve();
  // From any thread, before or during serve(). Idempotent.
  void stopServing();
  bool serving() const { return serving_; }

 private:
  void serveRequest(ArrivedRequest request);
  // From a request thread: the connection goes back to the accept thread.
  void giveBack(std::unique_ptr<HttpConnection> connection, ArrivingConnection::Next next);
  std::vector<std::pair<std::unique_ptr<HttpConnection>, ArrivingConnection::Next>> takeGivenBack();
  void wake();
  bool admitsContinue(std::string_view head, const HttpConnection& connection) const;

  TlsContext tls_;
  WebRequestLimits limits_;
  ContinueScreen continueScreen_;
  int port_ = 0;  // for log lines
  SocketFd wake_;  // an eventfd: written by stopServing and giveBack, polled by serve
  std::atomic<bool> stopping_{false};
  std::atomic<bool> serving_{false};
  std::mutex givenBackMutex_;
  std::vector<std::pair<std::unique_ptr<HttpConnection>, ArrivingConnection::Next>> givenBack_;
};

}  // namespace vornix::stub
