#include "pipe_processors/pipe_basics.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace vornix {

std::string readEnvString(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

void writeLine(std::string_view text) {
  // One write for the whole line: standard error is unbuffered, and the
  // library's threads log there too.
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool isHelpRequested(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) return false;
  return ::strcasecmp(argv[1], "-h") == 0 || ::strcasecmp(argv[1], "--help") == 0;
}

bool isExistingDirectory(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && std::filesystem::is_directory(status);
}

void writeUsageText(const char* programName, unsigned sampleRate, unsigned channels,
                    std::string_view storeDefault) {
  const std::string name = programName != nullptr ? programName : "(null)";
  const std::string format = " -ar " + std::to_string(sampleRate) + " -ac " + std::to_string(channels);
  const std::string player = " | ffplay -f f32le" + format + " -i -";
  std::fputs(("Usage: " + name + "\n"
              "  Reads audio from stdin and return processed audio in stdout\n"
              "Environment:\n"
              " - QVSTORE_PATH            : path to store config [default: " + std::string(storeDefault) + "]\n"
              "\n"
              "Example:\n"
              "ffmpeg -re -i file.wav" + format + " -f f32le - | " + name + player + "\n"
              "ffmpeg -f pulse -i default" + format + " -f f32le - | " + name + player + "\n")
                 .c_str(),
             stderr);
  std::fflush(stderr);
}

}  // namespace vornix
