#pragma once

// A logger whose one sink writes into a string, for tests that check what was
// logged. Lines come back without their date and time.

#include <sstream>
#include <string>
#include <vector>

#include "core/logger.h"

namespace vornix::test {

class LogCapture {
 public:
  explicit LogCapture(int level = LogLevel::DEBUG) {
    logger_.clearSinks();
    logger_.addSink(&sink_);
    logger_.setLevel(level);
  }

  Logger& logger() { return logger_; }
  std::string text() const { return out_.str(); }

  // Each line from the level name on ("WARN  message"), newline removed.
  std::vector<std::string> lines() const {
    constexpr std::size_t kTimeLength = 24;  // "YYYY-MM-DD hh:mm:ss.mmm "
    std::vector<std::string> result;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) {
      result.push_back(line.size() >= kTimeLength ? line.substr(kTimeLength) : line);
    }
    return result;
  }

  bool contains(const std::string& levelAndMessage) const {
    for (const std::string& line : lines()) {
      if (line == levelAndMessage) return true;
    }
    return false;
  }

 private:
  std::ostringstream out_;
  StreamLogSink sink_{out_};
  Logger logger_;
};

}  // namespace vornix::test
