#include "core/logger.h"

#include <chrono>
#include <thread>

namespace vornix {

namespace {

constexpr std::chrono::seconds kWriterWait{2};

// Ends the counted use of Logger::current, also when a sink throws.
struct ReleaseOnExit {
  ~ReleaseOnExit() { Logger::release(); }
};

}  // namespace

Logger::Logger() {
  current = this;
  currentLevel_.store(level(), std::memory_order_relaxed);
}

Logger::~Logger() {
  current = nullptr;
  currentLevel_.store(kNoLevel, std::memory_order_relaxed);
  // A statement that found this logger current before it was cleared may
  // still be writing: the sinks and this object stay until it is done. The
  // wait is bounded, should a writer be stuck on a blocked output at exit.
  const auto deadline = std::chrono::steady_clock::now() + kWriterWait;
  while (activeStatements_.load() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  sinks_.clear();
}

void Logger::setLevel(int level) {
  level_.store(level, std::memory_order_relaxed);
  if (current == this) currentLevel_.store(level, std::memory_order_relaxed);
}

Logger* Logger::acquire(int level) {
  // Counted before current is read: the destructor, which clears current
  // first, then sees the count and waits.
  activeStatements_.fetch_add(1);
  Logger* logger = current;
  if (logger != nullptr && logger->passes(level)) return logger;
  activeStatements_.fetch_sub(1);
  return nullptr;
}

void Logger::release() { activeStatements_.fetch_sub(1); }

void Logger::write(LogRecord& record) {
  if (!passes(record.level())) return;
  for (LogSink* sink : sinks_) sink->write(record);
}

void forwardLibraryLog(int level, const std::string& text) {
  if (level == LogLevel::DEBUG || level > Logger::currentLevel()) return;
  Logger* logger = Logger::acquire(level);
  if (logger == nullptr) return;
  const ReleaseOnExit release;
  LogRecord record(level, "", 0, "", nullptr);
  record.text() << text;
  for (LogSink* sink : logger->sinks()) sink->write(record);
}

}  // namespace vornix
