/*
 * Start-up steps for programs that call the library through a function table. The environment is
 * read once into a PipeEnvironment, whose texts then feed the folder check and the instance
 * parameters. Lines from the library reach standard error through libraryLogCallback and the sink
 * set here.
 */
#include "pipe_processors/pipe_program_support.h"

#include "core/library_log_bridge.h"

namespace vornix {

namespace {
constexpr int kLibraryLogSeverity = 9;  // VERB5
}  // namespace

PipeEnvironment readPipeEnvironment() {
  PipeEnvironment environment;
  environment.storePathText = readEnvString("QVSTORE_PATH");
  environment.adminUser = readEnvString("ADMIN_USER");
  environment.adminSecret = readEnvString("ADMIN_SECRET");
  return environment;
}

void stderrLogSink(int /*level*/, const std::string& text) { writeLine(text); }

void printUsage(const LibraryFunctions& library, const char* programName) {
  writeUsageText(programName, library.vornix_GetSampleRate(), library.vornix_GetChannelCount(), "(no storage)");
}

std::optional<int> handleHelpAndStoreFolder(const LibraryFunctions& library, int argc, char** argv,
                                            const std::string& storePathText) {
  if (isHelpRequested(argc, argv)) {
    printUsage(library, argv[0]);
    return 0;
  }
  // An empty path means no storage and passes; only a path that was given has to be an existing
  // directory.
  if (!storePathText.empty() && !isExistingDirectory(std::filesystem::path(storePathText))) {
    writeLine("Storage folder '" + storePathText + "' is not a valid directory");
    printUsage(library, argv[0]);
    return 1;
  }
  return std::nullopt;
}

void sendLibraryLogToStderr(const LibraryFunctions& library) {
  library.vornix_SetLogSeverity(kLibraryLogSeverity);
  // The sink is in place before the callback is registered, so the first line the library logs
  // already finds it.
  libraryLogFunction = stderrLogSink;
  library.vornix_SetLoggerCallback(libraryLogCallback);
}

void setAdminParameters(const LibraryFunctions& library, ParametersHandle parameters,
                        const PipeEnvironment& environment) {
  // Must run before the instance is created from these parameters. Empty texts are left out, so
  // the library sees no such parameter at all.
  if (!environment.adminUser.empty()) {
    library.vornix_SetParameter(parameters, "ADMIN_USER", environment.adminUser.c_str());
  }
  if (!environment.adminSecret.empty()) {
    library.vornix_SetParameter(parameters, "ADMIN_SECRET", environment.adminSecret.c_str());
  }
}

}  // namespace vornix
