// pipe-processor-client: raw stereo float on stdin, processed by the linked
// library, on stdout; web interface on port 8080 while it runs.
#include <filesystem>
#include <optional>

#include "core/linked_library.h"
#include "core/process_instance.h"
#include "pipe_processors/pipe_program_support.h"
#include "pipe_processors/pipe_run.h"

int main(int argc, char** argv) {
  using namespace vornix;
  prepareStandardStreams();
  const PipeEnvironment environment = readPipeEnvironment();
  const LibraryFunctions& library = linkedLibraryFunctions();

  if (const std::optional<int> status = handleHelpAndStoreFolder(library, argc, argv, environment.storePathText)) {
    return *status;
  }
  sendLibraryLogToStderr(library);

  ProcessInstance holder(library);
  setAdminParameters(library, holder.parameters, environment);
  return createServeAndProcess(holder, std::filesystem::path(environment.storePathText));
}
