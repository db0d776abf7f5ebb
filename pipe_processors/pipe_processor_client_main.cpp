// pipe-processor-client: raw stereo float on stdin, processed by the linked
// library, on stdout; web interface on port 8080 while it runs.
#include <filesystem>
#include <string>

#include "core/library_log_bridge.h"
#include "core/linked_library.h"
#include "core/process_instance.h"
#include "pipe_processors/pipe_program_support.h"
#include "pipe_processors/pipe_run.h"

namespace {
constexpr int kLibraryLogSeverity = 9;  // VERB5
constexpr unsigned kChunkFrames = 64;
}  // namespace

int main(int argc, char** argv) {
  using namespace vornix;
  const std::string storePathText = readEnvString("QVSTORE_PATH");
  const std::string adminUser = readEnvString("ADMIN_USER");
  const std::string adminSecret = readEnvString("ADMIN_SECRET");
  const LibraryFunctions& library = linkedLibraryFunctions();

  if (isHelpRequested(argc, argv)) {
    printUsage(library, argv[0]);
    return 0;
  }
  const std::filesystem::path storeFolder(storePathText);
  if (!storePathText.empty() && !isExistingDirectory(storeFolder)) {
    writeLine("Storage folder '" + storePathText + "' is not a valid directory");
    printUsage(library, argv[0]);
    return 1;
  }

  library.vornix_SetLogSeverity(kLibraryLogSeverity);
  libraryLogFunction = stderrLogSink;
  library.vornix_SetLoggerCallback(libraryLogCallback);

  ProcessInstance holder(library);
  if (!adminUser.empty()) library.vornix_SetParameter(holder.parameters, "ADMIN_USER", adminUser.c_str());
  if (!adminSecret.empty()) library.vornix_SetParameter(holder.parameters, "ADMIN_SECRET", adminSecret.c_str());

  writeLine("Creating");
  if (!ProcessInstance::create(holder, storeFolder, 0, kChunkFrames)) {
    writeLine("Failed to create the processing instance");
    return 1;
  }
  return serveAndProcess(holder);
}
