#include "core/logger.h"

#include <thread>

namespace vornix {

namespace {

// Ends the counted use of a logger, also when a sink throws.
struct ReleaseOnExit {
  Logger* logger;
  ~ReleaseOnExit() { Logger::release(logger); }
};

}  // namespace

Logger::Logger() {
  current = this;
  currentLevel_.store(level(), std::memory_order_relaxed);
}

Logger::~Logger() {
  // Another logger made since keeps its place.
  if (current.clearIf(this)) currentLevel_.store(kNoLevel, std::memory_order_relaxed);
  // A statement that read current before it was cleared has counted itself
  // on this logger once it is no longer looking up; it may still be writing:
  // the sinks and this object stay until it is done. No sink waits for its
  // output, so neither does this, however long it takes.
  while (lookingUp_.load() != 0) std::this_thread::yield();
  while (activeStatements_.load() != 0) std::this_thread::yield();
  sinks_.clear();
}

void Logger::setLevel(int level) {
  level_.store(level, std::memory_order_relaxed);
  if (current == this) currentLevel_.store(level, std::memory_order_relaxed);
}

Logger* Logger::acquire(int level) {
  // Noted before current is read: the destructor, which clears current
  // first, then sees the note and waits until the statement has counted
  // itself on the logger it found.
  lookingUp_.fetch_add(1);
  Logger* logger = current;
  if (logger != nullptr && logger->passes(level)) {
    logger->activeStatements_.fetch_add(1);
  } else {
    logger = nullptr;
  }
  lookingUp_.fetch_sub(1);
  return logger;
}

void Logger::release(Logger* logger) { logger->activeStatements_.fetch_sub(1); }

void Logger::flush() {
  for (LogSink* sink : sinks_) sink->flush();
}

void Logger::write(LogRecord& record) {
  if (!passes(record.level())) return;
  for (LogSink* sink : sinks_) sink->write(record);
}

void forwardLibraryLog(int level, const std::string& text) {
  if (level == LogLevel::DEBUG || level > Logger::currentLevel()) return;
  Logger* logger = Logger::acquire(level);
  if (logger == nullptr) return;
  const ReleaseOnExit release{logger};
  LogRecord record(level, "", 0, "", nullptr);
  record.text() << text;
  for (LogSink* sink : logger->sinks()) sink->write(record);
}

}  // namespace vornix
