// stream-processor: one processing instance of the library between RTP
// streams (the default mode), between standard input and output (-r), or fed
// with synthetic signals for profiling (-T). Everything runs in the main
// thread: start-up, the mode's run loop and the orderly end.
#include <arpa/inet.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "core/audio_host.h"
#include "core/host_startup.h"
#include "core/logger.h"
#include "stream_processor/raw_runner.h"
#include "stream_processor/rtp_runner.h"
#include "stream_processor/stream_instance_factory.h"
#include "stream_processor/stream_options.h"
#include "stream_processor/test_runner.h"

namespace vornix {

namespace {

constexpr int kConfigureFailedStatus = 255;
constexpr int kDefaultRealtimePriority = 10;

// Creates and configures the mode object; the constructors create the
// processing instance. Null when the configure step refused the settings.
std::unique_ptr<AudioHost> makeModeObject(const StreamSettings& settings, const InstanceFactory& factory) {
  switch (settings.mode) {
    case StreamMode::Raw: {
      auto raw = std::make_unique<RawRunner>(factory);
      if (raw->setFds(0, 1) != 0) return nullptr;
      return raw;
    }
    case StreamMode::Test: {
      auto test = std::make_unique<TestRunner>(factory);
      if (test->setTestNumber(settings.testNumber) != 0) return nullptr;
      return test;
    }
    case StreamMode::Rtp:
      break;
  }
  auto rtp = std::make_unique<RtpRunner>(factory);
  if (rtp->configure(ntohl(settings.sourceAddress), settings.listenPort, ntohl(settings.destinationAddress),
                     settings.destinationPort, settings.channels, settings.sampleFormat, settings.payloadType,
                     settings.sentPayloadType, kStreamSampleRate, settings.sendFrames,
                     ntohl(settings.inputBindAddress), ntohl(settings.outputBindAddress)) != 0) {
    return nullptr;
  }
  return rtp;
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
  std::unique_ptr<AudioHost> mode = makeModeObject(settings, factory);
  if (!mode) {
    VLOG(LogLevel::ERROR) << "Error configuring input, quitting";
    return kConfigureFailedStatus;
  }

  installStopHandler();
  if (settings.mode == StreamMode::Rtp) raiseRealtimePriority();

  const int status = mode->run(&stopRequested);
  finishHostRun(mode, factory, status);
  return 0;
}

}  // namespace

}  // namespace vornix

int main(int argc, char** argv) { return vornix::run(argc, argv); }
