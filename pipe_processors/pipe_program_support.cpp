#include "pipe_processors/pipe_program_support.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <system_error>

#include "core/library_log_bridge.h"

namespace vornix {

namespace {
constexpr int kLibraryLogSeverity = 9;  // VERB5
}  // namespace

std::string readEnvString(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

PipeEnvironment readPipeEnvironment() {
  PipeEnvironment environment;
  environment.storePathText = readEnvString("QVSTORE_PATH");
  environment.adminUser = readEnvString("ADMIN_USER");
  environment.adminSecret = readEnvString("ADMIN_SECRET");
  return environment;
}

void writeLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void stderrLogSink(int /*level*/, const std::string& text) { writeLine(text); }

bool isHelpRequested(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) return false;
  return ::strcasecmp(argv[1], "-h") == 0 || ::strcasecmp(argv[1], "--help") == 0;
}

bool isExistingDirectory(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && std::filesystem::is_directory(status);
}

void printUsage(const LibraryFunctions& library, const char* programName) {
  const std::string name = programName != nullptr ? programName : "(null)";
  const std::string rate = std::to_string(library.vornix_GetSampleRate());
  const std::string channels = std::to_string(library.vornix_GetChannelCount());
  const std::string format = " -ar " + rate + " -ac " + channels;
  const std::string player = " | ffplay -f f32le" + format + " -i -";
  std::fputs(("Usage: " + name + "\n"
              "  Reads audio from stdin and return processed audio in stdout\n"
              "Environment:\n"
              " - QVSTORE_PATH            : path to store config [default: (no storage)]\n"
              "\n"
              "Example:\n"
              "ffmpeg -re -i file.wav" + format + " -f f32le - | " + name + player + "\n"
              "ffmpeg -f pulse -i default" + format + " -f f32le - | " + name + player + "\n")
                 .c_str(),
             stderr);
  std::fflush(stderr);
}

std::optional<int> handleHelpAndStoreFolder(const LibraryFunctions& library, int argc, char** argv,
                                            const std::string& storePathText) {
  if (isHelpRequested(argc, argv)) {
    printUsage(library, argv[0]);
    return 0;
  }
  if (!storePathText.empty() && !isExistingDirectory(std::filesystem::path(storePathText))) {
    writeLine("Storage folder '" + storePathText + "' is not a valid directory");
    printUsage(library, argv[0]);
    return 1;
  }
  return std::nullopt;
}

void sendLibraryLogToStderr(const LibraryFunctions& library) {
  library.vornix_SetLogSeverity(kLibraryLogSeverity);
  libraryLogFunction = stderrLogSink;
  library.vornix_SetLoggerCallback(libraryLogCallback);
}

void setAdminParameters(const LibraryFunctions& library, ParametersHandle parameters,
                        const PipeEnvironment& environment) {
  if (!environment.adminUser.empty()) {
    library.vornix_SetParameter(parameters, "ADMIN_USER", environment.adminUser.c_str());
  }
  if (!environment.adminSecret.empty()) {
    library.vornix_SetParameter(parameters, "ADMIN_SECRET", environment.adminSecret.c_str());
  }
}

}  // namespace vornix
