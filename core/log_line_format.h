#pragma once

#include <string>

namespace vornix {

class LogRecord;

// One log line: "YYYY-MM-DD hh:mm:ss.mmm LEVEL message\n" in local time, the
// level name left-justified in five characters. Control characters of the
// message are escaped (log_text_escape.h), so the line is always one line.
std::string formatLogLine(LogRecord& record);

}  // namespace vornix
