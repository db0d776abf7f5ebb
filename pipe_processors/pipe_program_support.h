// Routines shared by pipe-processor-client and pipe-processor-dynamic, which
// reach the library through a LibraryFunctions table.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/library_functions.h"
#include "pipe_processors/pipe_basics.h"

namespace vornix {

// What both programs read from the environment first, before anything else.
struct PipeEnvironment {
  std::string storePathText;  // QVSTORE_PATH
  std::string adminUser;      // ADMIN_USER
  std::string adminSecret;    // ADMIN_SECRET
};
PipeEnvironment readPipeEnvironment();

// The pipe processors' libraryLogFunction: the text as one plain line, the
// level ignored.
void stderrLogSink(int level, const std::string& text);

// The usage text on stderr, with no storage by default; the example lines ask
// the library for its rate and channel count.
void printUsage(const LibraryFunctions& library, const char* programName);

// The help option (usage, status 0) and the QVSTORE_PATH check (message and
// usage, status 1 when it is set and not a directory): the exit status when
// the program ends here, else nothing.
std::optional<int> handleHelpAndStoreFolder(const LibraryFunctions& library, int argc, char** argv,
                                            const std::string& storePathText);

// The library's log at VERB5, each line written plainly on stderr.
void sendLibraryLogToStderr(const LibraryFunctions& library);

// ADMIN_USER and ADMIN_SECRET become parameters when they are not empty.
void setAdminParameters(const LibraryFunctions& library, ParametersHandle parameters,
                        const PipeEnvironment& environment);

}  // namespace vornix
