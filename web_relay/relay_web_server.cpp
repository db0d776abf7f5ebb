/*
 * Ties one library web server to an object's lifetime: construction starts it and keeps the id
 * that the status query and the stop use. The stop result is cached, so the destructor does
 * nothing more after an explicit stop. Judging the outcome is separate: the caller passes the
 * status bits in with the settings, and each requested port is logged.
 */
#include "web_relay/relay_web_server.h"

#include <memory>

#include "core/logger.h"

namespace vornix::relay {

namespace {

struct ParametersDeleter {
  void operator()(vornix_parameters* parameters) const { vornix_FreeParameters(parameters); }
};
using ParametersPtr = std::unique_ptr<vornix_parameters, ParametersDeleter>;

constexpr int kHttpListeningBit = 0x1;
constexpr int kHttpsListeningBit = 0x2;

void logListeningPort(int port, bool listening) {
  // Port 0 was not asked for, so its clear bit is no failure to log.
  if (port == 0) return;
  if (listening) {
    VLOG(LogLevel::VERB3) << "Web server listening on port " << port;
  } else {
    VLOG(LogLevel::ERROR) << "Web server failed to listen on port " << port;
  }
}

}  // namespace

RelayWebServer::RelayWebServer(const RelaySettings& settings) {
  const ParametersPtr parameters(vornix_NewParameters());
  id_ = vornix_Webserver_tcp2(settings.httpPort, settings.httpsPort, settings.instanceHost.c_str(),
                              settings.instancePort, parameters.get());
}

RelayWebServer::~RelayWebServer() { stop(); }

int RelayWebServer::listeningStatus() const { return vornix_Webserver_Status(id_); }

int RelayWebServer::stop() {
  if (!stopped_) {
    stopResult_ = vornix_Webserver_Stop(id_, kStopTimeoutMs);
    stopped_ = true;
  }
  return stopResult_;
}

bool logListeningPorts(const RelaySettings& settings, int listeningStatus) {
  // A negative status (e.g. for a server that could not be made) has every
  // bit set; it must not read as "listening".
  if (listeningStatus < 0) listeningStatus = 0;
  const bool httpListening = (listeningStatus & kHttpListeningBit) != 0;
  const bool httpsListening = (listeningStatus & kHttpsListeningBit) != 0;
  logListeningPort(settings.httpPort, httpListening);
  logListeningPort(settings.httpsPort, httpsListening);
  const bool asked = settings.httpPort != 0 || settings.httpsPort != 0;
  // A listening bit counts only for a requested port: with HTTP 8080, HTTPS 0 and status 2, the
  // result is false. With both ports 0 it is true.
  return !asked || (settings.httpPort != 0 && httpListening) || (settings.httpsPort != 0 && httpsListening);
}

}  // namespace vornix::relay
