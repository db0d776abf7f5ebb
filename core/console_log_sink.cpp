#include "core/console_log_sink.h"

#include <unistd.h>

#include "core/log_level.h"
#include "core/log_line_format.h"
#include "core/log_record.h"

namespace vornix {

namespace {

constexpr const char* kColourReset = "\033[0m\033[0K";

// The line as it goes out: with colour, the level's colour sequence first
// and the reset after the newline, so the next line (also from other
// writers) starts uncoloured and the colour does not bleed to the end of
// the row.
std::string outgoingLine(bool useColour, int level, std::string line) {
  if (!useColour) return line;
  std::string coloured;
  if (const char* colour = logLevelColour(level)) coloured = colour;
  coloured += line;
  coloured += kColourReset;
  return coloured;
}

}  // namespace

ConsoleLogSink::ConsoleLogSink()
    : useColour_(::isatty(STDERR_FILENO) == 1),
      // Runs on the writing thread, which may outlive the sink: it holds
      // nothing of the sink.
      out_(STDERR_FILENO, [useColour = useColour_](std::uint64_t dropped) {
        LogRecord record(LogLevel::WARN, "", 0, "", nullptr);
        record << droppedLogLinesText(dropped);
        return outgoingLine(useColour, LogLevel::WARN, formatLogLine(record));
      }) {}

void ConsoleLogSink::write(LogRecord& record) {
  out_.post(outgoingLine(useColour_, record.level(), formatLogLine(record)));
}

void ConsoleLogSink::flush() { out_.flush(BoundedLineWriter::kDefaultPatience); }

}  // namespace vornix
