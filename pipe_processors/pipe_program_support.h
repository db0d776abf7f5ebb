// Small routines shared by pipe-processor-client and pipe-processor-dynamic:
// environment, plain stderr lines, the help option and the usage text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/library_functions.h"

namespace vornix {

// The variable's value, or "" when it is not set (unset and empty are alike).
std::string readEnvString(const char* name);

// One plain line on stderr: the text, a newline, a flush. No lock: lines of
// several threads may interleave.
void writeLine(std::string_view text);

// The pipe processors' libraryLogFunction: the text as one plain line, the
// level ignored.
void stderrLogSink(int level, const std::string& text);

// True when the first argument is "-h" or "--help" in any letter case.
bool isHelpRequested(int argc, char** argv);

// True only when the path's status can be read and it is a directory.
bool isExistingDirectory(const std::filesystem::path& path);

// The usage text on stderr; the example lines ask the library for its rate
// and channel count.
void printUsage(const LibraryFunctions& library, const char* programName);

}  // namespace vornix
