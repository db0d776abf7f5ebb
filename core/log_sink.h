#pragma once

namespace vornix {

class LogRecord;

// Receives every record that passes the logger's level. Implementations may be
// called from any thread at the same time and must serialise their output.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(LogRecord& record) = 0;
};

}  // namespace vornix
