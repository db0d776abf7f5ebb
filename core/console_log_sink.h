#pragma once

#include <ostream>

#include "core/stream_log_sink.h"

namespace vornix {

// The programs' sink: lines on standard error, in the level's ANSI colour when
// standard error is a terminal (decided once, at construction).
class ConsoleLogSink : public StreamLogSink {
 public:
  ConsoleLogSink();

  void write(LogRecord& record) override;

  bool usesColour() const { return useColour_; }

 private:
  bool useColour_;
  std::ostream& colourOut_;
};

}  // namespace vornix
