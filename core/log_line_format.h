#pragma once

#include <string>

namespace vornix {

class LogRecord;

// One log line: "YYYY-MM-DD hh:mm:ss.mmm LEVEL message\n" in local time, the
// level name left-justified in five characters.
std::string formatLogLine(LogRecord& record);

}  // namespace vornix
