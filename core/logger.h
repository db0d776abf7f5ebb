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

#include <atomic>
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

class Logger;

// Logger::current: the live logger or null, read by any thread (library
// threads, web-server request threads), written by the logger's constructor
// and destructor. Sequentially consistent: a statement notes that it looks
// and then reads it, the destructor clears it and then reads that note; with
// acquire/release alone both could miss the other's write.
class CurrentLogger {
 public:
  operator Logger*() const { return pointer_.load(); }
  Logger* operator->() const { return *this; }
  CurrentLogger& operator=(Logger* logger) {
    pointer_.store(logger);
    return *this;
  }
  // Clears the pointer only while it still points to `logger`.
  bool clearIf(Logger* logger) { return pointer_.compare_exchange_strong(logger, nullptr); }

 private:
  std::atomic<Logger*> pointer_{nullptr};
};

// A level and the sinks that receive what passes it. The sink list is set up
// on the main thread before other threads start and is read without a lock
// afterwards; the level may change at any time. The logger does not own its
// sinks. Its destructor clears Logger::current (when it is still this
// logger) and waits for the statements that are still writing through it, so
// a thread that logs while the process ends never reaches a destroyed logger
// or sink. Sinks do not wait for their output (ConsoleLogSink buffers), so
// that wait is short.
class Logger {
 public:
  // Level WARN, no sinks; becomes Logger::current.
  Logger();
  // Clears Logger::current when it is this logger, so statements after it
  // write nothing, then waits for the statements writing through it.
  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Hands the record to every sink when its level passes.
  virtual void write(LogRecord& record);

  int level() const { return level_.load(std::memory_order_relaxed); }
  void setLevel(int level);
  bool passes(int level) const { return level <= this->level(); }

  const std::vector<LogSink*>& sinks() const { return sinks_; }
  void addSink(LogSink* sink) { sinks_.push_back(sink); }
  void clearSinks() { sinks_.clear(); }
  // Main thread: returns once every sink has written out what it was given
  // (bounded by each sink), so that what follows on standard error directly
  // comes after the log lines before it.
  void flush();

  static inline CurrentLogger current;

  // The level of Logger::current (below every level when there is none): a
  // statement it excludes costs one load and touches no logger.
  static int currentLevel() { return currentLevel_.load(std::memory_order_relaxed); }

  // Brackets the use of Logger::current by a statement: the logger to write
  // through (counted on that logger until release), or null when there is
  // none or it does not pass `level` (nothing to release then).
  static Logger* acquire(int level);
  static void release(Logger* logger);

 private:
  static constexpr int kNoLevel = 0;
  static inline std::atomic<int> currentLevel_{kNoLevel};
  // Statements between reading Logger::current and counting themselves on the
  // logger they found: a few instructions, after which the destructor knows
  // that no statement it has not seen can still reach it.
  static inline std::atomic<int> lookingUp_{0};

  // Statements writing through this logger.
  std::atomic<int> activeStatements_{0};
  std::atomic<int> level_{LogLevel::WARN};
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
    if (level > Logger::currentLevel()) return;
    logger_ = Logger::acquire(level);
    if (logger_ != nullptr) new (&storage_.record) LogRecord(level, "", line, "", nullptr);
  }
  ~LogStatement() {
    if (logger_ == nullptr) return;
    storage_.record.~LogRecord();
    Logger::release(logger_);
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
