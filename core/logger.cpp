#include "core/logger.h"

namespace vornix {

Logger::Logger() { current = this; }

Logger::~Logger() {
  sinks_.clear();
  current = nullptr;
}

void Logger::write(LogRecord& record) {
  if (!passes(record.level())) return;
  for (LogSink* sink : sinks_) sink->write(record);
}

void forwardLibraryLog(int level, const std::string& text) {
  if (level == LogLevel::DEBUG) return;
  Logger* logger = Logger::current;
  if (logger == nullptr || !logger->passes(level)) return;
  LogRecord record(level, "", 0, "", nullptr);
  record.text() << text;
  for (LogSink* sink : logger->sinks()) sink->write(record);
}

}  // namespace vornix
