// One web server of the library: the web page and the /json endpoint on an
// HTTP port and/or an HTTPS port, every request answered through a
// JsonEndpoint (a local instance, or the relay to a remote one). Hostile
// clients are held off by GuardedHttpServer (bounded request heads, a
// whole-request deadline, threads to spare) and by the POST /json rule
// (JSON only, no cross-site Origin). The ports are
// bound in the constructor so that status() is truthful as soon as it
// returns; httplib's own threads accept and answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "common/instance_bridge.h"
#include "web/guarded_http_server.h"
#include "web/web_login.h"

namespace vornix::stub {

struct WebServerPorts {
  int httpPort = 0;   // 0 = no HTTP wanted
  int httpsPort = 0;  // 0 = no HTTPS wanted
  // Test knob: made but never bound, as if the port could not be opened.
  bool httpKeptClosed = false;
  bool httpsKeptClosed = false;
};

class WebServer {
 public:
  static constexpr int kHttpListening = 1;
  static constexpr int kHttpsListening = 2;
  static constexpr std::size_t kMaxRequestBytes = 64 * 1024;

  // HTTPS takes its certificate and key from the files named by
  // SSL_CERTIFICATE_PATH and SSL_PRIVATE_PATH, read here.
  WebServer(JsonEndpoint endpoint, WebLoginCheck login, WebServerPorts ports, WebRequestLimits limits = {});
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Bit 0: HTTP listening, bit 1: HTTPS listening.
  int status() const { return status_; }

  // Closes the ports at once and waits up to timeout for the request threads
  // to end. False when they did not end in time (an idle kept-alive browser
  // connection lingers up to a second): they then end in the background,
  // owning everything they use. Nothing is accepted after a stop.
  bool stop(std::chrono::milliseconds timeout);

  struct Handling;   // what the request handlers share
  struct Listener;   // one bound port with its accept thread

 private:
  void startListener(int port, bool secure, bool keptClosed);

  std::shared_ptr<const Handling> handling_;
  WebRequestLimits limits_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  int status_ = 0;
};

}  // namespace vornix::stub
