#include "core/console_log_sink.h"

#include <unistd.h>

#include <iostream>

#include "core/log_level.h"
#include "core/log_line_format.h"
#include "core/log_record.h"

namespace vornix {

namespace {
constexpr const char* kColourReset = "\033[0m\033[0K";
}

ConsoleLogSink::ConsoleLogSink()
    : StreamLogSink(std::cerr), useColour_(::isatty(STDERR_FILENO) == 1), colourOut_(std::cerr) {}

void ConsoleLogSink::write(LogRecord& record) {
  const std::string line = formatLogLine(record);
  std::lock_guard lock(mutex_);
  if (useColour_) {
    if (const char* colour = logLevelColour(record.level())) colourOut_ << colour;
  }
  out_ << line;
  out_.flush();
  // The reset follows the newline so the next line (also from other writers)
  // starts uncoloured and the colour does not bleed to the end of the row.
  if (useColour_) {
    colourOut_ << kColourReset;
    colourOut_.flush();
  }
}

}  // namespace vornix
