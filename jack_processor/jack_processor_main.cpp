// jack-processor: one processing instance of the library inside a JACK graph.
// The audio is processed on JACK's thread (jack_client.cpp); main configures,
// checks the library, creates the instance and its web server, starts the
// JACK client, sleeps until told to stop and then takes everything down in
// order.
#include <unistd.h>

#include <stdexcept>

#include "core/host_startup.h"
#include "core/logger.h"
#include "jack_processor/global_process_instance.h"
#include "jack_processor/jack_client.h"
#include "jack_processor/jack_options.h"
#include "vornix.h"

namespace vornix {

namespace {

constexpr unsigned kChunkFrames = 64;
// The status of a run that could not start its job: no instance, no web
// server, no JACK client.
constexpr int kCannotStartStatus = 255;
constexpr unsigned kWebServerHttpBit = 1u << 0;
constexpr unsigned kWebServerHttpsBit = 1u << 1;

// The process callback hands the library planar 64-frame stereo blocks at
// 48000 Hz, so the library must be exactly that. Throws on the first
// difference.
void checkLibrary() {
  if (vornix_GetSampleRate() != 48000) throw std::runtime_error("Bad library sampling rate");
  if (vornix_GetChunkSizeInFrames() != kChunkFrames) throw std::runtime_error("Bad library frame size");
  if (vornix_GetChannelCount() != 2) throw std::runtime_error("Bad library channel count");
  if (vornix_GetAudioInputCount() != 1) throw std::runtime_error("Bad library input count");
  if (vornix_GetAudioOutputCount() != 1) throw std::runtime_error("Bad library output count");
}

// Starts the web server of the global instance; its id is kept in the holder
// at once, so the holder stops it even when it does not listen.
bool startWebServer(const HostSettings& host) {
  ProcessInstance& holder = globalProcessInstance;
  holder.webServer = vornix_Webserver(host.httpPort, host.httpsPort, holder.instance);
  if (holder.webServer == -1) return false;
  const unsigned status = static_cast<unsigned>(vornix_Webserver_Status(holder.webServer));
  if (host.httpPort != 0 && (status & kWebServerHttpBit) == 0) return false;
  if (host.httpsPort != 0 && (status & kWebServerHttpsBit) == 0) return false;
  return true;
}

int run(int argc, char** argv) {
  ConsoleLogging logging;
  JackSettings settings;
  readStateDirEnvironment(settings.host);
  setStartupLogLevel();
  readPortEnvironment(settings.host);
  readProcVerbEnvironment(settings.host);
  if (const auto exitStatus = parseJackOptions(argc, argv, settings)) return *exitStatus;
  finishCommonStartup(settings.host);

  try {
    checkLibrary();
  } catch (const std::runtime_error& error) {
    VLOG(LogLevel::ERROR) << error.what();
    return 1;
  }

  // The state file name lets instances share one state path, as in the
  // stream processor; nothing else is handed to the library.
  if (!settings.stateFileName.empty()) {
    vornix_SetParameter(globalProcessInstance.parameters, "STATE_FILENAME", settings.stateFileName.c_str());
  }

  // On the failures below the instance is stopped here rather than left to
  // the holder's exit-time destructor: by then the library log bridge may be
  // gone while the library still reports through it.
  if (!ProcessInstance::create(globalProcessInstance, settings.host.statePath, settings.host.jsonPort,
                               kChunkFrames)) {
    VLOG(LogLevel::FATAL) << "Error creating the process, aborting";
    globalProcessInstance.stop();
    return kCannotStartStatus;
  }
  if ((settings.host.httpPort != 0 || settings.host.httpsPort != 0) && !startWebServer(settings.host)) {
    VLOG(LogLevel::FATAL) << "Error starting web server, aborting";
    globalProcessInstance.stop();
    return kCannotStartStatus;
  }

  installStopHandler();

  const JackStartOutcome started = jackStartUnlessStopped(settings.clientName, settings.sessionId, stopRequested);
  if (started == JackStartOutcome::Started) {
    while (stopRequested == 0) {
      sleep(1);
      jackReportProcessErrors();
    }
  }

  VLOG(LogLevel::VERB5) << "MAIN stopping";
  if (stopRequested == 0) stopRequested = 1;
  jackClose();
  jackReportRemainingProcessErrors();
  globalProcessInstance.stop();
  VLOG(LogLevel::VERB5) << "MAIN exiting now";
  // Without a JACK client the program did not do its job: no server, a
  // client that could not be activated, or ports not registered. A stop that
  // came while the client was starting is a stop like any other.
  return started == JackStartOutcome::Failed ? kCannotStartStatus : 0;
}

}  // namespace

}  // namespace vornix

int main(int argc, char** argv) { return vornix::run(argc, argv); }
