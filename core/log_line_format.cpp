#include "core/log_line_format.h"

#include <cstdio>
#include <ctime>

#include "core/log_level.h"
#include "core/log_record.h"
#include "core/log_text_escape.h"

namespace vornix {

std::string formatLogLine(LogRecord& record) {
  const auto [seconds, milliseconds] = record.timestamp();
  const std::time_t wallSeconds = static_cast<std::time_t>(seconds);
  std::tm local{};
  ::localtime_r(&wallSeconds, &local);

  char prefix[64];
  const int prefixLength =
      std::snprintf(prefix, sizeof prefix, "%d-%02d-%02d %02d:%02d:%02d.%03u %-5s ",
                    local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min, local.tm_sec, static_cast<unsigned>(milliseconds),
                    logLevelName(record.level()));
  std::string line(prefix, prefixLength > 0 ? static_cast<std::size_t>(prefixLength) : 0);
  // The one place every logged text passes: nothing in it can start a line
  // of its own or colour the terminal.
  appendEscaped(line, record.message());
  line += '\n';
  return line;
}

}  // namespace vornix
