// httplib's server with the connection handling of its own: each connection
// is served through a ConnectionStream, so a request head is bounded in size
// and line count before httplib parses it, and a whole request (and, on
// HTTPS, the TLS handshake before the first one) must arrive within one
// deadline that trickling bytes do not extend. Requests run on a WorkerPool
// large enough that a crowd of such slow clients, each dropped at its
// deadline, leaves threads for everyone else. Routing, parsing and answers
// stay httplib's.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "web/tls_context.h"

namespace vornix::stub {

struct WebRequestLimits {
  // From the connection (or, kept alive, from the request's first byte) to
  // its last byte read.
  std::chrono::milliseconds requestDeadline{10000};
  std::size_t maxWorkerThreads = 128;
};

class GuardedHttpServer : public httplib::Server {
 public:
  // A null tls serves plain HTTP.
  GuardedHttpServer(TlsContext tls, WebRequestLimits limits);

  bool is_valid() const override { return true; }

  // bind_to_port with a listen backlog that takes a burst of connections
  // (a browser opens several at once) while the accept thread catches up.
  bool bindWithBacklog(const std::string& host, int port);

 private:
  bool process_and_close_socket(socket_t socket) override;

  TlsContext tls_;
  WebRequestLimits limits_;
};

}  // namespace vornix::stub
