// The web-server functions of the library's C interface.
#include <chrono>
#include <memory>
#include <string>

#include "common/call_record.h"
#include "common/instance_bridge.h"
#include "common/library_log.h"
#include "common/test_knobs.h"
#include "vornix.h"
#include "web/tcp_json_relay.h"
#include "web/web_server.h"
#include "web/web_server_registry.h"

namespace vornix::stub {
namespace {

std::string portsText(int httpPort, int httpsPort) {
  return std::to_string(httpPort) + " " + std::to_string(httpsPort);
}

// WEB_NO_LISTEN keeps the HTTP port, the HTTPS port or both closed; a value other than "http",
// "https" or "all" closes neither. With ports 80 and 443 and "https", the result is {80, 443,
// false, true}, and WebServer logs and skips the 443 listener alone.
WebServerPorts portsWanted(int httpPort, int httpsPort) {
  WebServerPorts ports{httpPort, httpsPort, false, false};
  if (const auto closed = knob("WEB_NO_LISTEN")) {
    ports.httpKeptClosed = *closed == "http" || *closed == "all";
    ports.httpsKeptClosed = *closed == "https" || *closed == "all";
  }
  return ports;
}

WebServerId startServer(JsonEndpoint endpoint, WebLogin login, int httpPort, int httpsPort) {
  warnAboutUnworkableLogin(login);
  try {
    // An exception while the server is made or registered becomes a log line and -1, so it does
    // not pass through the C interface. A port that cannot be bound is no exception: the server is
    // still registered, and its status lacks that port's bit.
    auto server = std::make_unique<WebServer>(std::move(endpoint), WebLoginCheck(std::move(login)),
                                              portsWanted(httpPort, httpsPort));
    return WebServerRegistry::instance().add(std::move(server));
  } catch (const std::exception& error) {
    libraryLog(kError, std::string("Web server could not be made: ") + error.what());
    return -1;
  }
}

WebServerId startRelay(int httpPort, int httpsPort, const char* host, int port, WebLogin login) {
  if (knobEnabled("WEB_FAIL")) return -1;
  // Must come before the relay and the log line, which both build a std::string from host; doing
  // that from null is undefined.
  if (host == nullptr) {
    libraryLog(kError, "Relay web server needs the host of the instance");
    return -1;
  }
  auto relay = std::make_shared<TcpJsonRelay>(host, port);
  libraryLog(kInfo, "Relay web server for instance " + std::string(host) + ":" + std::to_string(port));
  // The lambda owns a share of the relay, which keeps it alive for requests still finishing after
  // a stop.
  return startServer([relay](const std::string& request) { return relay->forward(request); },
                     std::move(login), httpPort, httpsPort);
}

}  // namespace
}  // namespace vornix::stub

using namespace vornix::stub;

extern "C" {

VORNIX_API WebServerId vornix_Webserver(int httpPort, int httpsPort, ProcessHandle instance) {
  // Recorded before the checks, so refused calls are recorded too.
  recordCall("vornix_Webserver", portsText(httpPort, httpsPort));
  if (knobEnabled("WEB_FAIL")) return -1;
  auto endpoint = jsonEndpointFor(instance);
  if (!endpoint) {
    libraryLog(kError, "Web server needs a live instance");
    return -1;
  }
  return startServer(std::move(*endpoint), webLoginFor(instance), httpPort, httpsPort);
}

VORNIX_API WebServerId vornix_Webserver_tcp2(int httpPort, int httpsPort, const char* host, int port,
                                             ParametersHandle parameters) {
  recordCall("vornix_Webserver_tcp2", portsText(httpPort, httpsPort) + " " +
                                          (host == nullptr ? "(null)" : host) + " " + std::to_string(port));
  // The login is copied now: the host may free the parameters right after.
  return startRelay(httpPort, httpsPort, host, port, webLoginFor(parameters));
}

VORNIX_API WebServerId vornix_Webserver_tcp(int httpPort, int httpsPort, const char* host, int port) {
  recordCall("vornix_Webserver_tcp", portsText(httpPort, httpsPort) + " " +
                                         (host == nullptr ? "(null)" : host) + " " + std::to_string(port));
  // The typed null selects the form of webLoginFor that takes parameters; vornix_Webserver passes
  // it an instance instead.
  return startRelay(httpPort, httpsPort, host, port, webLoginFor(static_cast<ParametersHandle>(nullptr)));
}

VORNIX_API int vornix_Webserver_Status(WebServerId id) {
  recordCall("vornix_Webserver_Status", std::to_string(id));
  return WebServerRegistry::instance().status(id);
}

VORNIX_API int vornix_Webserver_Stop(WebServerId id, int timeoutMs) {
  recordCall("vornix_Webserver_Stop", std::to_string(id) + " " + std::to_string(timeoutMs));
  // A negative timeout counts as 0, with which WebServer::stop asks its listeners once and leaves
  // those still busy to a background thread.
  return WebServerRegistry::instance().stop(id, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs));
}

}  // extern "C"
