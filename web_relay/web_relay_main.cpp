// web-relay: serves the processing library's web interface on local HTTP and
// HTTPS ports for a processing instance that runs in another process or on
// another host, reached through that instance's TCP JSON port.
#include <cerrno>
#include <ctime>
#include <iostream>

#include "core/host_startup.h"
#include "core/logger.h"
#include "vornix.h"
#include "web_relay/relay_command_line.h"
#include "web_relay/relay_settings.h"
#include "web_relay/relay_web_server.h"

namespace {

// The status of a relay none of whose web ports could be opened.
constexpr int kCannotStartStatus = 255;
// The status of a relay whose settings ask it to serve nothing.
constexpr int kBadSettingsStatus = 1;

// A signal cuts a sleep short; the rest of the second is still slept, so the
// stop flag is looked at once a second.
void sleepOneSecond() {
  timespec remaining{1, 0};
  while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  vornix::installStopHandler();

  vornix::ConsoleLogging logging;
  vornix::setStartupLogLevel();

  vornix::relay::RelaySettings settings;
  vornix::relay::readRelayEnvironment(settings);
  if (const auto exitStatus =
          vornix::relay::parseRelayCommandLine(argc, argv, settings, std::cout)) {
    return *exitStatus;
  }

  // No library log callback: the library logs as it does without one.
  logging.logger().setLevel(settings.verbosity);
  vornix_SetLogSeverity(settings.verbosity);

  // Both ports 0 (given so, or an empty or non-numeric value) would leave a
  // relay that serves nothing and says nothing until it is stopped.
  if (settings.httpPort == 0 && settings.httpsPort == 0) {
    VLOG(vornix::LogLevel::ERROR) << "No web port to serve: the HTTP and HTTPS ports are both 0";
    return kBadSettingsStatus;
  }

  vornix::relay::RelayWebServer webServer(settings);
  if (!vornix::relay::logListeningPorts(settings, webServer.listeningStatus())) {
    // Serving nothing is no job done: a script or service manager must see
    // it. The server (or what the library made of it) is stopped all the same.
    webServer.stop();
    return kCannotStartStatus;
  }

  while (vornix::stopRequested == 0) sleepOneSecond();

  return webServer.stop();
}
