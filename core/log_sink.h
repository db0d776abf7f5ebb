#pragma once

namespace vornix {

class LogRecord;

// Receives every record that passes the logger's level. Implementations may be
// called from any thread at the same time and must serialise their output.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(LogRecord& record) = 0;
  // Returns once what was written before is out (or can wait no longer). A
  // sink that writes at once has nothing to do.
  virtual void flush() {}
};

}  // namespace vornix
