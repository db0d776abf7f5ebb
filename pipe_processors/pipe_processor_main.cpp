// pipe-processor: the standalone pipe processor. It checks the linked
// library's facts, keeps the bare instance handle with its own update thread,
// serves HTTP 8080 and HTTPS 8443 and reports every step on stderr.

#include <filesystem>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "pipe_processors/block_loop.h"
#include "pipe_processors/pipe_basics.h"
#include "vornix.h"

namespace {

using vornix::isExistingDirectory;
using vornix::writeLine;

constexpr int kLibraryLogSeverity = 9;  // VERB5
constexpr unsigned kRequiredSampleRate = 48000;
constexpr unsigned kRequiredChunkFrames = 64;
constexpr unsigned kRequiredChannels = 2;
constexpr int kHttpPort = 8080;
constexpr int kHttpsPort = 8443;
constexpr int kHttpListeningBit = 1;
constexpr int kHttpsListeningBit = 2;
constexpr int kUpdateThreadReadyTimeoutMs = 5000;
constexpr int kWebServerStopTimeoutMs = 1000;
// 48000 frames a second / 1000, so it must change together with kRequiredSampleRate.
constexpr double kFramesPerMillisecond = 48.0;
// Samples of both channels in one block: 64 * 2 = 128 floats.
constexpr std::size_t kBlockSamples = kRequiredChunkFrames * kRequiredChannels;

// Kept for parity with the other pipe processors' helpers; unused here.
[[maybe_unused]] void printLine(const char* text) { writeLine(text != nullptr ? text : "(null)"); }

void printUsage(const char* programName) {
  vornix::writeUsageText(programName, kRequiredSampleRate, kRequiredChannels, "./state");
}

// Body of updateThread in main. The END line appears once vornix_StartUpdateThread returns, and
// main calls vornix_StopUpdateThread before it joins this thread.
void runUpdateThreadWithoutJsonPort(ProcessHandle instance) {
  writeLine("vornix_StartUpdateThread (no json port)");
  vornix_StartUpdateThread(instance, 0);
  writeLine("vornix_StartUpdateThread END");
}

// The input block in the first half, the output block in the second; the
// library's own buffers are not used.
int ProcessLoop(ProcessHandle instance) {
  // 256 floats. One half is 128 * 4 = 512 bytes, a multiple of 64, so the output half starts on a
  // 64-byte boundary too.
  alignas(64) float block[2 * kBlockSamples];
  const std::span output(block + kBlockSamples, kBlockSamples);
  // Both lambdas hand out views of the local block, which stays valid because runBlockLoop
  // finishes before this frame ends.
  return vornix::runBlockLoop([&] { return std::span(block, kBlockSamples); },
                              [&](std::span<float> input) {
                                vornix_ProcessAudio(instance, input.data(), output.data());
                                return std::span<const float>(output);
                              });
}

// Compares one fact of the linked library with the constant this program was built around. On a
// mismatch the library is asked a second time, for the text of the message.
bool checkLibraryValue(const char* what, unsigned expected, unsigned (*actual)()) {
  if (actual() == expected) return true;
  writeLine(std::string("Bad library ") + what + ", expecting '" + std::to_string(expected) + "' but has " +
            std::to_string(actual()));
  return false;
}

// Only reports; a web server that failed does not keep main from processing audio. The status is
// asked for only with a real id, since -1 stands for no server. The two ports are judged apart: a
// status of 1 means HTTP listens and HTTPS does not, 3 means both do.
void startWebServerLines(WebServerId webServer) {
  if (webServer == -1) {
    writeLine("Starting web server FAILED");
    return;
  }
  const int status = vornix_Webserver_Status(webServer);
  writeLine((status & kHttpListeningBit) != 0 ? "Web server listening on port " + std::to_string(kHttpPort)
                                              : "Web server failed to listen on port " + std::to_string(kHttpPort));
  writeLine((status & kHttpsListeningBit) != 0
                ? "Web server listening on secure port " + std::to_string(kHttpsPort)
                : "Web server failed to listen on secure port " + std::to_string(kHttpsPort));
  writeLine("Starting web server DONE");
}

}  // namespace

int main(int argc, char** argv) {
  vornix::prepareStandardStreams();
  const std::string storePathText = vornix::readEnvString("QVSTORE_PATH");
  const std::string adminUser = vornix::readEnvString("ADMIN_USER");
  const std::string adminSecret = vornix::readEnvString("ADMIN_SECRET");

  // Answered before the folder check and before any library call, so help works without a store
  // folder; the usage text needs only the constants above.
  if (vornix::isHelpRequested(argc, argv)) {
    printUsage(argv[0]);
    return 0;
  }
  std::filesystem::path storeFolder(storePathText);
  if (storePathText.empty()) {
    std::error_code error;
    // When the working directory cannot be read, current_path returns an empty path and the folder
    // becomes the relative "state". The error needs no test of its own, because the directory
    // check below decides either way.
    storeFolder = std::filesystem::current_path(error) / "state";
  }
  const std::string storeFolderText = storeFolder.string();
  // The folder must already exist; it is not created here.
  if (!isExistingDirectory(storeFolder)) {
    writeLine("Storage folder '" + storeFolderText + "' is not a valid directory");
    printUsage(argv[0]);
    return 1;
  }

  vornix_SetLogSeverity(kLibraryLogSeverity);
  const char* version = vornix_GetVersion();
  writeLine(std::string("Process version: ") + (version != nullptr ? version : "(null)"));
  // The first mismatch ends the chain, so at most one bad value is reported. This must pass before
  // ProcessLoop runs, whose buffer is sized from the same constants.
  if (!checkLibraryValue("sampling rate", kRequiredSampleRate, vornix_GetSampleRate) ||
      !checkLibraryValue("frame size", kRequiredChunkFrames, vornix_GetChunkSizeInFrames) ||
      !checkLibraryValue("channel count", kRequiredChannels, vornix_GetChannelCount)) {
    return 1;
  }

  ParametersHandle parameters = vornix_NewParameters();
  if (parameters == nullptr) {
    writeLine("Failed to create the process instance");
    return 1;
  }
  // Set before vornix_InitProcess2, which receives the parameters. An empty variable counts as
  // unset and is not passed on.
  if (!adminUser.empty()) vornix_SetParameter(parameters, "ADMIN_USER", adminUser.c_str());
  if (!adminSecret.empty()) vornix_SetParameter(parameters, "ADMIN_SECRET", adminSecret.c_str());
  ProcessHandle instance = vornix_InitProcess2(storeFolderText.c_str(), parameters);
  // Freed before the null test, so both outcomes release the parameters.
  vornix_FreeParameters(parameters);
  if (instance == nullptr) {
    writeLine("Failed to create the process instance");
    return 1;
  }

  // From here to the join there must be no early return: destroying a std::thread that is still
  // joinable ends the process through std::terminate.
  std::thread updateThread(runUpdateThreadWithoutJsonPort, instance);
  writeLine("Waiting update thread");
  // A negative result is logged and the start goes on.
  if (vornix_WaitUpdateThreadReady(instance, kUpdateThreadReadyTimeoutMs) < 0) {
    writeLine("Timeout to create the process instance");
  }
  writeLine("Waiting update thread DONE");

  writeLine("Starting web server");
  const WebServerId webServer = vornix_Webserver(kHttpPort, kHttpsPort, instance);
  startWebServerLines(webServer);

  std::ostringstream delayLine;
  // Frames to milliseconds: a delay of 480 frames is printed as 10 ms.
  delayLine << "Estimated delay " << static_cast<double>(vornix_GetEstimatedDelay(instance)) / kFramesPerMillisecond
            << " ms";
  writeLine(delayLine.str());

  const int status = ProcessLoop(instance);

  writeLine("Stopping web server");
  if (webServer != -1) vornix_Webserver_Stop(webServer, kWebServerStopTimeoutMs);
  writeLine("Stopping web server DONE");
  writeLine("Stopping Update thread");
  // The order matters: the update thread is told to stop, then joined, and only then does the
  // instance go away, because that thread was given the same handle. The exit status remains the
  // one the block loop returned.
  vornix_StopUpdateThread(instance);
  writeLine("Stopping Update thread DONE");
  updateThread.join();
  vornix_ExitProcess(instance);
  return status;
}
