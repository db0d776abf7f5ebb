// The plain routines all three pipe processors share: environment, stderr
// lines, the help option, the store-folder test and the usage text. Nothing
// here touches the library or the core runtime, so pipe-processor can use it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vornix {

// The variable's value, or "" when it is not set (unset and empty are alike).
std::string readEnvString(const char* name);

// One plain line on stderr: the text, its control characters escaped, and a
// newline. The line is handed to a thread that writes standard error out, so
// the caller never waits for it; lines come out whole and in the order they
// were handed over. While nobody reads standard error, lines beyond a bounded
// buffer are dropped and one line then tells how many.
void writeLine(std::string_view text);

// The first thing each pipe program does: closed standard descriptors get
// /dev/null, and SIGPIPE is ignored, so that a reader of standard output that
// has gone shows as a failed write ("Failed to write audio output") and the
// instance is stopped in order, whether or not the library's web server has
// changed SIGPIPE meanwhile. SIGINT and SIGTERM end the block loop the same
// way (pipe_stop_signal.h), also when they come during the start.
void prepareStandardStreams();

// True when the first argument is "-h" or "--help" in any letter case.
bool isHelpRequested(int argc, char** argv);

// True only when the path's status can be read and it is a directory.
bool isExistingDirectory(const std::filesystem::path& path);

// The usage text on stderr. `storeDefault` is what QVSTORE_PATH defaults to;
// the example lines use the given rate and channel count.
void writeUsageText(const char* programName, unsigned sampleRate, unsigned channels,
                    std::string_view storeDefault);

}  // namespace vornix
