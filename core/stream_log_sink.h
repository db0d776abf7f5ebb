#pragma once

#include <mutex>
#include <ostream>

#include "core/log_sink.h"

namespace vornix {

// Writes each record as one formatted line to a stream. Formatting happens
// before the lock so that the critical section is only the write and flush.
class StreamLogSink : public LogSink {
 public:
  explicit StreamLogSink(std::ostream& out);
  StreamLogSink(const StreamLogSink&) = delete;
  StreamLogSink& operator=(const StreamLogSink&) = delete;

  void write(LogRecord& record) override;

 protected:
  std::ostream& out_;
  std::mutex mutex_;
};

}  // namespace vornix
