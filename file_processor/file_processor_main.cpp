// file-processor: converts one audio file (or standard input) through one
// processing instance of the library into an output file (or standard output).
#include <cstdlib>
#include <iostream>
#include <memory>

#include "core/host_startup.h"
#include "core/logger.h"
#include "core/pending_file_removal.h"
#include "file_processor/file_processor.h"
#include "file_processor/file_processor_options.h"

namespace vornix {

namespace {

// SCHED_PRIO when set, not empty and at least 1; else 0 (no request).
int wantedRealtimePriority() {
  const char* text = std::getenv("SCHED_PRIO");
  if (text == nullptr || *text == '\0') return 0;
  const auto priority = static_cast<std::int32_t>(readDecimalLikeStrtol(text));
  return priority >= 1 ? priority : 0;
}

int run(int argc, char** argv) {
  ConsoleLogging logging;
  FileSettings settings;
  readStateDirEnvironment(settings.host);
  setStartupLogLevel();
  readPortEnvironment(settings.host);
  readProcVerbEnvironment(settings.host);
  if (const auto exitStatus = parseFileProcessorOptions(argc, argv, settings)) return *exitStatus;
  if (settings.inputs.empty()) {
    std::cerr << "Missing filename to process" << std::endl;
    return 1;
  }
  if (settings.inputs.size() > 1) {
    std::cerr << "Only a single file can be processed per call" << std::endl;
    return 1;
  }
  finishCommonStartup(settings.host);

  InstanceFactory factory = makeInstanceFactory(makeInstanceConfig(settings));
  auto processor = std::make_unique<FileProcessor>(factory);
  if (processor->configure(settings.inputs.front(), settings.outputName) != 0) {
    VLOG(LogLevel::ERROR) << "Error configuring input, quitting";
    processor.reset();
    factory = nullptr;
    return -1;
  }
  processor->estimateDuration();
  // A second stop signal, SIGHUP or SIGQUIT also removes the half-written output.
  installStopHandlerRemovingPendingFile(stopRequested);
  if (const int priority = wantedRealtimePriority(); priority >= 1) setRealtimePriority(priority);

  const int status = processor->run(&stopRequested);
  std::unique_ptr<AudioHost> host = std::move(processor);
  finishHostRun(host, factory, status);
  return status;
}

}  // namespace

}  // namespace vornix

int main(int argc, char** argv) { return vornix::run(argc, argv); }
