// pipe-processor-dynamic: pipe-processor-client with the processing library
// opened at run time (working directory first, then beside the program) and
// presets kept as files of the QVSTORE_PATH folder.
#include <filesystem>
#include <string>
#include <system_error>

#include "core/library_log_bridge.h"
#include "core/process_instance.h"
#include "pipe_processors/folder_preset_manager.h"
#include "pipe_processors/library_binder.h"
#include "pipe_processors/pipe_program_support.h"
#include "pipe_processors/pipe_run.h"
#include "pipe_processors/preset_callbacks.h"

namespace {

constexpr int kLibraryLogSeverity = 9;  // VERB5
constexpr unsigned kChunkFrames = 64;

// Exits the instance before the preset store it calls back into goes away,
// on every path out of main.
struct StopInstanceFirst {
  vornix::ProcessInstance& holder;
  ~StopInstanceFirst() { holder.stop(); }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace vornix;
  const std::string storePathText = readEnvString("QVSTORE_PATH");
  const std::string adminUser = readEnvString("ADMIN_USER");
  const std::string adminSecret = readEnvString("ADMIN_SECRET");

  // Before the help option: the usage text asks the library for its facts.
  LibraryBinder binder;
  std::error_code cwdError;
  const std::filesystem::path workingDirectory = std::filesystem::current_path(cwdError);
  if (!binder.load(cwdError ? std::filesystem::path() : workingDirectory)) {
    writeLine("Failed to load processing library");
    return 1;
  }
  const LibraryFunctions& library = binder.functions();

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

  FolderPresetManager presetStore;
  const StopInstanceFirst stopInstanceFirst{holder};
  if (!storePathText.empty()) {
    presetStore.setFolder(storeFolder);
    if (!isExistingDirectory(storeFolder)) {
      writeLine("Failed to setup the custom preset manager on path " + storePathText);
      return 1;
    }
    if (library.vornix_SetPresetManager != nullptr) {
      library.vornix_SetPresetManager(holder.parameters, presetLoadCallback, presetFreeStringCallback,
                                      presetSaveCallback, presetExistsCallback, presetListCallback,
                                      presetFreeListCallback, presetRemoveCallback, presetRenameCallback,
                                      nullptr, &presetStore);
    }
  }

  // Storage goes only through the preset store: the state path stays empty.
  writeLine("Creating");
  if (!ProcessInstance::create(holder, std::filesystem::path(), 0, kChunkFrames)) {
    writeLine("Failed to create the processing instance");
    return 1;
  }
  return serveAndProcess(holder);
}
