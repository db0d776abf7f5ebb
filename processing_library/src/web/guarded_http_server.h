// httplib's server with the connection handling of its own: its own accept
// loop, which backs off while descriptors or memory run out and stamps each
// connection with the moment it was accepted; and each connection served
// through a ConnectionStream, so a request head is bounded in size and line
// count before httplib parses it, and a whole request (and, on HTTPS, the TLS
// handshake before the first one) must arrive within one deadline counted
// from the accept, which neither trickling bytes nor waiting for a request
// thread extend. Requests run on a WorkerPool large enough that a crowd of
// such slow clients, each dropped at its deadline, leaves threads for
// everyone else; connections that have sent nothing wait for a thread in a
// bounded line, polled by the accept thread. Routing, parsing and answers
// stay httplib's.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "web/socket_fd.h"
#include "web/tls_context.h"

namespace vornix::stub {

struct WebRequestLimits {
  // From the accept (or, kept alive, from the request's first byte) to its
  // last byte read.
  std::chrono::milliseconds requestDeadline{10000};
  std::size_t maxWorkerThreads = 128;
  // Accepted connections waiting for a thread beyond these are closed,
  // the longest waiting first.
  std::size_t maxWaitingConnections = 128;
};

class GuardedHttpServer : public httplib::Server {
 public:
  using Clock = std::chrono::steady_clock;

  // A null tls serves plain HTTP.
  GuardedHttpServer(TlsContext tls, WebRequestLimits limits);
  ~GuardedHttpServer() override;

  bool is_valid() const override { return true; }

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
  void serveConnection(SocketFd connection, Clock::time_point accepted);

  TlsContext tls_;
  WebRequestLimits limits_;
  int port_ = 0;  // for log lines
  SocketFd wake_;  // an eventfd: written by stopServing, polled by serve
  std::atomic<bool> stopping_{false};
  std::atomic<bool> serving_{false};
};

}  // namespace vornix::stub
