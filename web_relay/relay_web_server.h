// The library's relay web server: serves the web interface of a processing
// instance that runs elsewhere, reached through that instance's TCP JSON port.
#pragma once

#include "vornix.h"
#include "web_relay/relay_settings.h"

namespace vornix::relay {

class RelayWebServer {
 public:
  static constexpr int kStopTimeoutMs = 5000;

  // Starts the server with an empty parameter set, freed right after the call
  // (the library copies what it keeps). A failed start leaves the id at -1,
  // which is handed to the library like any other id.
  explicit RelayWebServer(const RelaySettings& settings);
  // Stops a server that was not stopped explicitly, e.g. on an early return.
  ~RelayWebServer();

  RelayWebServer(const RelayWebServer&) = delete;
  RelayWebServer& operator=(const RelayWebServer&) = delete;

  // Bit 0: HTTP listening, bit 1: HTTPS listening.
  int listeningStatus() const;
  // Stops the server (once); the library's result, which becomes the exit
  // status. A second call returns the first call's result.
  int stop();

 private:
  WebServerId id_ = -1;
  bool stopped_ = false;
  int stopResult_ = 0;
};

// One line per port asked for: VERB3 when it listens, ERROR when not. False
// when ports were asked for and none of them listens: the relay then has
// nothing to serve.
bool logListeningPorts(const RelaySettings& settings, int listeningStatus);

}  // namespace vornix::relay
