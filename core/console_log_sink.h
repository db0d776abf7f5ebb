#pragma once

#include "core/bounded_line_writer.h"
#include "core/log_sink.h"

namespace vornix {

// The programs' sink: lines on standard error, in the level's ANSI colour when
// standard error is a terminal (decided once, at construction). A statement
// never waits for standard error: its line goes to a bounded buffer that a
// thread of the sink writes out. While nobody reads standard error (a stalled
// pipe, a terminal paused with Ctrl-S) lines beyond the buffer are dropped,
// and a WARN line tells how many once standard error takes lines again.
class ConsoleLogSink : public LogSink {
 public:
  ConsoleLogSink();
  // Writes out what is buffered while standard error takes it.
  ~ConsoleLogSink() override = default;
  ConsoleLogSink(const ConsoleLogSink&) = delete;
  ConsoleLogSink& operator=(const ConsoleLogSink&) = delete;

  void write(LogRecord& record) override;
  void flush() override;

  bool usesColour() const { return useColour_; }

 private:
  bool useColour_;
  BoundedLineWriter out_;
};

}  // namespace vornix
