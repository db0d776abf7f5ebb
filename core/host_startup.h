#pragma once

// The start-up, stop and scheduling pieces shared by the host programs (file,
// stream and JACK processors; the web relay uses the stop handler and the
// verbosity helpers). Each program calls them in its own order; the common
// order is:
//
//   ConsoleLogging logging;                       // 1: sink, then logger
//   HostSettings settings;
//   readStateDirEnvironment(settings);            // 2
//   setStartupLogLevel();                         // 3: INFO while reading
//   readPortEnvironment(settings);                // 4
//   readProcVerbEnvironment(settings);            // 5
//   ... options; each -v: settings.verbosity = raiseVerbosity(settings.verbosity);   // 6
//   finishCommonStartup(settings);                // 7-10: level and library
//                                                 //   callback, JSON port rule,
//                                                 //   version line, ENV lines
//   ... configure the host ...
//   installStopHandler();
//   while (!stopRequested) { ... }
//   finishHostRun(host, factory, status);         // common end (file/stream)

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/instance_factory.h"
#include "core/logger.h"
#include "core/stop_signal.h"

namespace vornix {

class AudioHost;

// ---- settings read at start-up -------------------------------------------

inline constexpr const char* kDefaultStatePath = "/usr/share/tolvex/vornix";
inline constexpr std::uint16_t kDefaultJsonPort = 5010;

// What main holds while it starts; copied into the instance configuration.
struct HostSettings {
  std::string statePath = kDefaultStatePath;
  std::uint16_t jsonPort = 0;   // 0 = none
  std::int32_t httpPort = 0;    // 0 = none
  std::int32_t httpsPort = 0;   // 0 = none
  int verbosity = LogLevel::INFO;
  // "ENV ..." lines noted while the environment is read, logged at VERB2
  // after the version line.
  std::vector<std::string> deferredLines;
};

// Step 1: the console sink and the process-wide logger, in that order, so that
// at exit the logger goes first and Logger::current is null before the sink
// goes. Make one in main (or as a static) and keep it until exit. Before the
// sink, closed standard descriptors get /dev/null (standard_descriptors.h).
class ConsoleLogging {
 public:
  ConsoleLogging();
  ConsoleLogging(const ConsoleLogging&) = delete;
  ConsoleLogging& operator=(const ConsoleLogging&) = delete;

  Logger& logger() { return logger_; }
  ConsoleLogSink& sink() { return sink_; }

 private:
  struct StandardDescriptors {
    StandardDescriptors();
  } standardDescriptors_;
  ConsoleLogSink sink_;
  Logger logger_;
};

// A text read like strtol base 10: leading blanks and a sign accepted, reading
// stops at the first other character, no digits give 0, no error reported.
long readDecimalLikeStrtol(const char* text);

// Option arguments: decimal, leading blanks skipped, reading stops at the
// first character that is not part of the number, no number gives 0 and a
// number too large for the width gives the width's largest value (what
// stream extraction does).
template <typename Number>
Number extractNumber(const char* text) {
  Number value = 0;
  std::istringstream(text) >> value;
  return value;
}

// -a and -m: splits "key=value" at the first "=" (the value may be empty or
// hold "="); false when there is none.
bool addKeyValueArgument(const char* text, KeyValueList& list);

// The getopt cases the file, stream and JACK processors read alike: -v (one
// level more), -j json_port and -D storepath. True when `option` was one of
// them and is applied.
bool applyCommonHostOption(int option, const char* argument, HostSettings& settings);

// Step 2: STATE_DIR when it exists (an empty text included), else the default.
void readStateDirEnvironment(HostSettings& settings);

// Step 3: the logger passes INFO while the environment and options are read,
// so their warnings show at once.
void setStartupLogLevel();

// Step 4: PROC_PORT (low 16 bits), HTTP_PORT and HTTPS_PORT (low 32 bits),
// each only when set and not empty, each queueing "ENV proc port <text>",
// "ENV http port <text>" or "ENV https port <text>".
void readPortEnvironment(HostSettings& settings);

// The verbosity of a PROC_VERB text: "-v" gives 5 up to maxVerbosity ("-vvvvvv"
// = 10); 0 for any other text.
int verbosityFromText(std::string_view text, int maxVerbosity = LogLevel::DEBUG);

// Step 5: PROC_VERB. Unset or empty: verbosity 4. An unknown text logs WARN
// "ENV PROC_VERB unknown <text>" and gives 4. When queueDeferredLine, any set,
// non-empty text queues "ENV PROC_VERB <text>".
void readProcVerbEnvironment(HostSettings& settings, int maxVerbosity = LogLevel::DEBUG,
                             bool queueDeferredLine = true);

// Step 6, per -v: one level more while the verbosity is 4 to maxVerbosity - 1.
int raiseVerbosity(int verbosity, int maxVerbosity = LogLevel::DEBUG);

// Step 7: the logger's level and vornix_SetLogSeverity become the verbosity;
// libraryLogFunction = forwardLibraryLog, then the library's log callback is
// registered.
void applyLogLevel(int verbosity);

// Step 8: JSON, HTTP and HTTPS port all 0 -> JSON port 5010.
void applyJsonPortRule(HostSettings& settings);

// "TOLVEX VORNIX.ZQ Version <version>" ("(null)" when the library has none):
// the -V output and the first line of every help text.
std::string versionLine();

// Steps 9 and 10: INFO version line, then each deferred line at VERB2.
void logVersionAndDeferredLines(const HostSettings& settings);

// Steps 7 to 10 in order.
void finishCommonStartup(HostSettings& settings);

// ---- real-time priority ---------------------------------------------------

// The kernel's scheduling attributes (56 bytes, with the utilisation clamps).
struct SchedAttributes {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;
  std::uint64_t deadline;
  std::uint64_t period;
  std::uint32_t utilMin;
  std::uint32_t utilMax;
};
static_assert(sizeof(SchedAttributes) == 56);

// Thin wrappers of the system calls (the C library has none): 0, or -1 with
// errno set.
int schedGetattr(pid_t threadId, SchedAttributes* attributes, unsigned size, unsigned flags);
int schedSetattr(pid_t threadId, SchedAttributes* attributes, unsigned flags);

// Asks for SCHED_RR at `priority` (clamped to the SCHED_RR range) for the
// calling thread, never lowering a real-time priority it already has. Logs its
// outcome; a failure leaves the scheduling as it was. Main thread only.
void setRealtimePriority(int priority);

// ---- common end (file and stream processors) ------------------------------

// After the host's run returned `status`: VERB5 "MAIN stopping", stop flag
// set, the host destroyed (disposing of its instance), then the factory, then
// INFO "Audio ended status <status>".
void finishHostRun(std::unique_ptr<AudioHost>& host, InstanceFactory& factory, int status);

}  // namespace vornix
