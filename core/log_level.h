#pragma once

namespace vornix {

// Log levels shared with the processing library's log callback and
// vornix_SetLogSeverity: a lower number is more severe, and a logger of level N
// passes records of levels 1 to N. The enumerators live in their own namespace
// so that common macro-like names (ERROR, DEBUG) stay out of the global scope;
// write them as LogLevel::INFO. Values convert to int implicitly.

#pragma push_macro("FATAL")
#pragma push_macro("ERROR")
#pragma push_macro("WARN")
#pragma push_macro("INFO")
#pragma push_macro("DEBUG")
#undef FATAL
#undef ERROR
#undef WARN
#undef INFO
#undef DEBUG

namespace log_level {
enum LogLevel : int {
  FATAL = 1,
  ERROR = 2,
  WARN = 3,
  INFO = 4,
  VERB = 5,
  VERB2 = 6,
  VERB3 = 7,
  VERB4 = 8,
  VERB5 = 9,
  DEBUG = 10,
};
}  // namespace log_level

using LogLevel = log_level::LogLevel;

#pragma pop_macro("DEBUG")
#pragma pop_macro("INFO")
#pragma pop_macro("WARN")
#pragma pop_macro("ERROR")
#pragma pop_macro("FATAL")

// The level name printed in a log line ("NONE" for any number outside 1..10).
const char* logLevelName(int level);

// The ANSI colour sequence of a level on a terminal, or null outside 1..10.
const char* logLevelColour(int level);

}  // namespace vornix
