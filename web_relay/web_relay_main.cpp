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

  vornix::relay::RelayWebServer webServer(settings);
  vornix::relay::logListeningPorts(settings, webServer.listeningStatus());

  while (vornix::stopRequested == 0) sleepOneSecond();

  return webServer.stop();
}
