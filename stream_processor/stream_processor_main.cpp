// stream-processor: one processing instance of the library between RTP
// streams (the default mode), between standard input and output (-r), or fed
// with synthetic signals for profiling (-T). Everything runs in the main
// thread: start-up, the mode's run loop and the orderly end.
#include <arpa/inet.h>

#include <csignal>

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "core/audio_host.h"
#include "core/host_startup.h"
#include "core/logger.h"
#include "stream_processor/raw_runner.h"
#include "stream_processor/rtp_runner.h"
#include "stream_processor/run_status.h"
#include "stream_processor/stream_instance_factory.h"
#include "stream_processor/stream_options.h"
#include "stream_processor/test_runner.h"

namespace vornix {

namespace {

constexpr int kDefaultRealtimePriority = 10;

// The mode object and what its configure step answered (0 = usable).
struct ConfiguredMode {
  std::unique_ptr<AudioHost> host;
  int configureStatus = 0;
};

// Creates and configures the mode object; the constructors create the
// processing instance. The object is returned also when its configure step
// refused the settings, so that the caller reports the refusal before the
// instance's own exit line.
ConfiguredMode makeModeObject(const StreamSettings& settings, const InstanceFactory& factory) {
  switch (settings.mode) {
    case StreamMode::Raw: {
      auto raw = std::make_unique<RawRunner>(factory);
      const int status = raw->setFds(0, 1);
      return {std::move(raw), status};
    }
    case StreamMode::Test: {
      auto test = std::make_unique<TestRunner>(factory);
      const int status = test->setTestNumber(settings.testNumber);
      return {std::move(test), status};
    }
    case StreamMode::Rtp:
      break;
  }
  auto rtp = std::make_unique<RtpRunner>(factory);
  RtpRunnerConfig rtpSettings;
  rtpSettings.sourceAddress = ntohl(settings.sourceAddress);
  rtpSettings.inputBindAddress = ntohl(settings.inputBindAddress);
  rtpSettings.outputBindAddress = ntohl(settings.outputBindAddress);
  rtpSettings.listenPort = settings.listenPort;
  rtpSettings.destinationAddress = ntohl(settings.destinationAddress);
  rtpSettings.destinationPort = settings.destinationPort;
  rtpSettings.sampleFormat = settings.sampleFormat;
  rtpSettings.receivedPayloadType = settings.payloadType;
  rtpSettings.sentPayloadType = settings.sentPayloadType;
  rtpSettings.sampleRate = kStreamSampleRate;
  rtpSettings.sendFrames = settings.sendFrames;
  rtpSettings.channels = settings.channels;
  const int status = rtp->configure(rtpSettings);
  return {std::move(rtp), status};
}

// RTP mode only: SCHED_PRIO (default 10) as the main thread's SCHED_RR
// priority; a value below 1 leaves the scheduling alone.
void raiseRealtimePriority() {
  int priority = kDefaultRealtimePriority;
  if (const char* text = std::getenv("SCHED_PRIO"); text != nullptr && *text != '\0') {
    priority = static_cast<int>(readDecimalLikeStrtol(text));
  }
  if (priority < 1) {
    VLOG(LogLevel::INFO) << "Setting process realtime priority has been disabled (SCHED_PRIO=0)";
    return;
  }
  setRealtimePriority(priority);
}

int run(int argc, char** argv) {
  ConsoleLogging logging;
  StreamSettings settings;
  readStateDirEnvironment(settings.host);
  setStartupLogLevel();
  if (const auto exitStatus = readStreamEnvironment(settings)) return *exitStatus;
  readPortEnvironment(settings.host);
  readProcVerbEnvironment(settings.host);
  if (const auto exitStatus = parseStreamOptions(argc, argv, settings)) return *exitStatus;
  finishCommonStartup(settings.host);

  if (settings.mode == StreamMode::Rtp) applyLivewireRules(settings);
  deriveSentPayloadType(settings);
  if (settings.mode == StreamMode::Rtp) logRtpSettings(settings);

  InstanceFactory factory = makeStreamInstanceFactory(makeStreamInstanceConfig(settings));
  ConfiguredMode configured = makeModeObject(settings, factory);
  std::unique_ptr<AudioHost> mode = std::move(configured.host);
  if (configured.configureStatus != 0) {
    VLOG(LogLevel::ERROR) << "Error configuring input, quitting";
    // The mode object (and with it the instance) goes before the factory.
    mode.reset();
    return kExitCouldNotStart;
  }

  installStopHandler();
  if (settings.mode == StreamMode::Rtp) raiseRealtimePriority();
  // A reader that goes away ends raw mode through its failed write, so the
  // instance is still disposed of in order and its state saved.
  if (settings.mode == StreamMode::Raw) std::signal(SIGPIPE, SIG_IGN);

  const int status = mode->run(&stopRequested);
  finishHostRun(mode, factory, status);
  return exitStatusOfRun(status);
}

}  // namespace

}  // namespace vornix

int main(int argc, char** argv) { return vornix::run(argc, argv); }
