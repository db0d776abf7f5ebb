#pragma once

// The process-wide logger and the log statement form. Including this header
// gives every logging piece: levels, records, sinks, line format.
//
// Usage:
//   ConsoleLogSink sink;               // lives until process exit
//   Logger logger;                     // sets Logger::current
//   logger.clearSinks(); logger.addSink(&sink); logger.setLevel(LogLevel::INFO);
//   VLOG(vornix::LogLevel::INFO) << "Listening on port " << port;
//
// A statement whose level the logger excludes (or with no logger) builds no
// record and evaluates none of its parts.

#include <new>
#include <string>
#include <vector>

#include "core/console_log_sink.h"
#include "core/log_level.h"
#include "core/log_line_format.h"
#include "core/log_record.h"
#include "core/log_sink.h"
#include "core/stream_log_sink.h"

namespace vornix {

// A level and the sinks that receive what passes it. The level and the sink
// list are set up on the main thread before other threads start and are read
// without a lock afterwards. The logger does not own its sinks.
class Logger {
 public:
  // Level WARN, no sinks; becomes Logger::current.
  Logger();
  // Clears Logger::current, so statements after it write nothing.
  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Hands the record to every sink when its level passes.
  virtual void write(LogRecord& record);

  int level() const { return level_; }
  void setLevel(int level) { level_ = level; }
  bool passes(int level) const { return level <= level_; }

  const std::vector<LogSink*>& sinks() const { return sinks_; }
  void addSink(LogSink* sink) { sinks_.push_back(sink); }
  void clearSinks() { sinks_.clear(); }

  static inline Logger* current = nullptr;

 private:
  int level_ = LogLevel::WARN;
  std::vector<LogSink*> sinks_;
};

// What the file, stream and JACK processors store in libraryLogFunction: the
// library's message becomes a record of the same level. The library's DEBUG
// messages are dropped whatever the logger's level.
void forwardLibraryLog(int level, const std::string& text);

// The machinery behind VLOG; not used directly.
class LogStatement {
 public:
  LogStatement(int level, long line) {
    Logger* logger = Logger::current;
    if (logger != nullptr && logger->passes(level)) {
      logger_ = logger;
      new (&storage_.record) LogRecord(level, "", line, "", nullptr);
    }
  }
  ~LogStatement() {
    if (logger_ != nullptr) storage_.record.~LogRecord();
  }
  LogStatement(const LogStatement&) = delete;
  LogStatement& operator=(const LogStatement&) = delete;

  bool pending() const { return logger_ != nullptr && !written_; }
  LogRecord& record() { return storage_.record; }
  void finish() {
    for (LogSink* sink : logger_->sinks()) sink->write(storage_.record);
    written_ = true;
  }

 private:
  // A union keeps the record on the stack without constructing it when the
  // statement is filtered out.
  union Storage {
    Storage() {}
    ~Storage() {}
    LogRecord record;
  } storage_;
  Logger* logger_ = nullptr;
  bool written_ = false;
};

}  // namespace vornix

// VLOG(level) << part << part ...;  One statement, safe inside if/else.
#define VLOG(level)                                                                   \
  for (::vornix::LogStatement vornixLogStatement_((level), __LINE__); vornixLogStatement_.pending(); \
       vornixLogStatement_.finish())                                                  \
  vornixLogStatement_.record()
