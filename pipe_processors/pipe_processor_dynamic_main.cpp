// pipe-processor-dynamic: pipe-processor-client with the processing library
// opened at run time (working directory first, then beside the program) and
// presets kept as files of the QVSTORE_PATH folder.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/process_instance.h"
#include "pipe_processors/folder_preset_manager.h"
#include "pipe_processors/library_binder.h"
#include "pipe_processors/pipe_program_support.h"
#include "pipe_processors/pipe_run.h"
#include "pipe_processors/preset_callbacks.h"

namespace {

// Exits the instance before the preset store it calls back into goes away,
// on every path out of main.
struct StopInstanceFirst {
  vornix::ProcessInstance& holder;
  ~StopInstanceFirst() { holder.stop(); }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace vornix;
  prepareStandardStreams();
  const PipeEnvironment environment = readPipeEnvironment();

  // Before the help option: the usage text asks the library for its facts.
  LibraryBinder binder;
  std::error_code cwdError;
  const std::filesystem::path workingDirectory = std::filesystem::current_path(cwdError);
  if (!binder.load(cwdError ? std::filesystem::path() : workingDirectory)) {
    writeLine("Failed to load processing library");
    return 1;
  }
  const LibraryFunctions& library = binder.functions();

  if (const std::optional<int> status = handleHelpAndStoreFolder(library, argc, argv, environment.storePathText)) {
    return *status;
  }
  sendLibraryLogToStderr(library);

  ProcessInstance holder(library);
  setAdminParameters(library, holder.parameters, environment);

  FolderPresetManager presetStore;
  const StopInstanceFirst stopInstanceFirst{holder};
  const std::string& storePathText = environment.storePathText;
  if (!storePathText.empty()) {
    const std::filesystem::path storeFolder(storePathText);
    presetStore.setFolder(storeFolder);
    if (!isExistingDirectory(storeFolder)) {
      writeLine("Failed to setup the custom preset manager on path " + storePathText);
      return 1;
    }
    // Saves cut short by a crash or a kill leave their temporary files.
    presetStore.removeInterruptedSaves();
    if (library.vornix_SetPresetManager != nullptr) {
      library.vornix_SetPresetManager(holder.parameters, presetLoadCallback, presetFreeStringCallback,
                                      presetSaveCallback, presetExistsCallback, presetListCallback,
                                      presetFreeListCallback, presetRemoveCallback, presetRenameCallback,
                                      nullptr, &presetStore);
    }
  }

  // Storage goes only through the preset store: the state path stays empty.
  return createServeAndProcess(holder, std::filesystem::path());
}
