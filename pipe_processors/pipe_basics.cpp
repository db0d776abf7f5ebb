#include "pipe_processors/pipe_basics.h"

#include <strings.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <system_error>

#include "core/bounded_line_writer.h"
#include "core/log_text_escape.h"
#include "core/standard_descriptors.h"
#include "pipe_processors/pipe_stop_signal.h"

namespace vornix {

namespace {

// Standard error of the pipe processors. Lines wait in a bounded buffer that
// a thread writes out, so neither the block loop nor a library thread ever
// waits for a reader of standard error. Made on first use and never
// destroyed, so a library thread that logs while the process ends still
// finds it; what it holds is written out at exit while standard error takes
// it.
BoundedLineWriter& standardError() {
  static BoundedLineWriter* const writer = new BoundedLineWriter(
      STDERR_FILENO, [](std::uint64_t dropped) { return droppedLogLinesText(dropped) + "\n"; });
  static const struct WriteOutAtExit {
    ~WriteOutAtExit() { writer->flush(BoundedLineWriter::kDefaultPatience); }
  } writeOutAtExit;
  return *writer;
}

}  // namespace

std::string readEnvString(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

void writeLine(std::string_view text) {
  // The one place the pipe processors' lines pass, the library's included:
  // nothing in a text can start a line of its own or colour the terminal.
  std::string line;
  appendEscaped(line, text);
  line += '\n';
  standardError().post(line);
}

void prepareStandardStreams() {
  openClosedStandardDescriptors();
  std::signal(SIGPIPE, SIG_IGN);
  installPipeStopHandler();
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
  std::string name;
  appendEscaped(name, programName != nullptr ? programName : "(null)");
  const std::string format = " -ar " + std::to_string(sampleRate) + " -ac " + std::to_string(channels);
  const std::string player = " | ffplay -f f32le" + format + " -i -";
  // One piece, so that it stays in order with the lines around it.
  standardError().post("Usage: " + name + "\n"
              "  Reads audio from stdin and return processed audio in stdout\n"
              "Environment:\n"
              " - QVSTORE_PATH            : path to store config [default: " + std::string(storeDefault) + "]\n"
              "\n"
              "Example:\n"
              "ffmpeg -re -i file.wav" + format + " -f f32le - | " + name + player + "\n"
              "ffmpeg -f pulse -i default" + format + " -f f32le - | " + name + player + "\n");
}

}  // namespace vornix
