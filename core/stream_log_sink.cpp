/*
 * Writes and flushes each line under one mutex, so lines from threads sharing a sink do not mix.
 */
#include "core/stream_log_sink.h"

#include "core/log_line_format.h"

namespace vornix {

StreamLogSink::StreamLogSink(std::ostream& out) : out_(out) {}

void StreamLogSink::write(LogRecord& record) {
  const std::string line = formatLogLine(record);
  std::lock_guard lock(mutex_);
  out_ << line;
  out_.flush();
}

}  // namespace vornix
