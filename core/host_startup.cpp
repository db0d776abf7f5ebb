/*
 * Startup and shutdown steps shared by programs that run an audio host. Settings gather in one
 * HostSettings, filled from environment variables and option letters; what the environment gave is
 * queued as text in deferredLines, because the final log level is not known yet.
 * finishCommonStartup then closes the gathering: it applies the level, settles the ports and logs
 * the queued lines, so it belongs after the last reader. While the host runs, stopRequested
 * carries the wish to stop, set by a signal or by finishHostRun.
 */
#include "core/host_startup.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/audio_host.h"
#include "core/library_log_bridge.h"
#include "core/standard_descriptors.h"
#include "vornix.h"

namespace vornix {

StopFlag stopRequested{0};

// Only resets handlers and sets a flag, as little else is allowed inside a signal handler. With
// the default actions back, a second SIGINT or SIGTERM ends the process at once, even if the
// orderly stop hangs.
extern "C" void onStopSignal(int /*signalNumber*/) {
  std::signal(SIGABRT, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  stopRequested = 1;
}

void installStopHandler() {
  std::signal(SIGTERM, onStopSignal);
  std::signal(SIGINT, onStopSignal);
}

ConsoleLogging::StandardDescriptors::StandardDescriptors() { openClosedStandardDescriptors(); }

ConsoleLogging::ConsoleLogging() {
  logger_.clearSinks();
  logger_.addSink(&sink_);
}

// Reads up to the first character that is not a digit: "80x" gives 80. Null and text without a
// leading number both give 0, so callers cannot tell these from a real "0".
long readDecimalLikeStrtol(const char* text) {
  if (text == nullptr) return 0;
  return std::strtol(text, nullptr, 10);
}

// Splits at the first '=' only, so "a=b=c" becomes key "a" with value "b=c". Without '=' the list
// stays as it was. The text must not be null.
bool addKeyValueArgument(const char* text, KeyValueList& list) {
  const std::string argument(text);
  const std::size_t equals = argument.find('=');
  if (equals == std::string::npos) return false;
  list.emplace_back(argument.substr(0, equals), argument.substr(equals + 1));
  return true;
}

// False means the letter is not a common one and nothing was changed, so the caller can try its
// own options. Each 'v' raises the verbosity by one step.
bool applyCommonHostOption(int option, const char* argument, HostSettings& settings) {
  switch (option) {
    case 'v':
      settings.verbosity = raiseVerbosity(settings.verbosity);
      return true;
    case 'j':
      settings.jsonPort = extractNumber<std::uint16_t>(argument);
      return true;
    case 'D':
      settings.statePath = argument;
      return true;
    default:
      return false;
  }
}

namespace {

// The text of a variable that is set and not empty, else null.
const char* nonEmptyEnvironment(const char* name) {
  const char* text = std::getenv(name);
  return (text != nullptr && *text != '\0') ? text : nullptr;
}

}  // namespace

// Unlike the port variables, a STATE_DIR that is set but empty counts and replaces the default.
void readStateDirEnvironment(HostSettings& settings) {
  const char* text = std::getenv("STATE_DIR");
  settings.statePath = text != nullptr ? text : kDefaultStatePath;
}

void setStartupLogLevel() {
  if (Logger::current != nullptr) Logger::current->setLevel(LogLevel::INFO);
}

void readPortEnvironment(HostSettings& settings) {
  if (const char* text = nonEmptyEnvironment("PROC_PORT")) {
    settings.jsonPort = static_cast<std::uint16_t>(readDecimalLikeStrtol(text));
    settings.deferredLines.push_back(std::string("ENV proc port ") + text);
  }
  if (const char* text = nonEmptyEnvironment("HTTP_PORT")) {
    settings.httpPort = static_cast<std::int32_t>(readDecimalLikeStrtol(text));
    settings.deferredLines.push_back(std::string("ENV http port ") + text);
  }
  if (const char* text = nonEmptyEnvironment("HTTPS_PORT")) {
    settings.httpsPort = static_cast<std::int32_t>(readDecimalLikeStrtol(text));
    settings.deferredLines.push_back(std::string("ENV https port ") + text);
  }
}

// Each 'v' adds one step above INFO: "-vv" gives INFO + 2. The result is 0 for "-", for any other
// letter and for more steps than maxVerbosity allows; such text is refused, not clamped.
int verbosityFromText(std::string_view text, int maxVerbosity) {
  if (text.size() < 2 || text.front() != '-') return 0;
  const std::string_view letters = text.substr(1);
  if (letters.find_first_not_of('v') != std::string_view::npos) return 0;
  const int verbosity = LogLevel::INFO + static_cast<int>(letters.size());
  return verbosity <= maxVerbosity ? verbosity : 0;
}

void readProcVerbEnvironment(HostSettings& settings, int maxVerbosity, bool queueDeferredLine) {
  settings.verbosity = LogLevel::INFO;
  const char* text = nonEmptyEnvironment("PROC_VERB");
  if (text == nullptr) return;
  if (const int verbosity = verbosityFromText(text, maxVerbosity); verbosity != 0) {
    settings.verbosity = verbosity;
  } else {
    VLOG(LogLevel::WARN) << "ENV PROC_VERB unknown " << text;
    // Out before the option parser may write to standard error itself.
    if (Logger::current != nullptr) Logger::current->flush();
  }
  // Queued for unknown text too; an unset or empty variable has already returned above.
  if (queueDeferredLine) settings.deferredLines.push_back(std::string("ENV PROC_VERB ") + text);
}

int raiseVerbosity(int verbosity, int maxVerbosity) {
  return (verbosity >= LogLevel::INFO && verbosity < maxVerbosity) ? verbosity + 1 : verbosity;
}

void applyLogLevel(int verbosity) {
  if (Logger::current != nullptr) Logger::current->setLevel(verbosity);
  vornix_SetLogSeverity(verbosity);
  // Stored before the library receives the callback, so no call through this registration can come
  // while it is still unset.
  libraryLogFunction = forwardLibraryLog;
  vornix_SetLoggerCallback(libraryLogCallback);
}

// The default applies only when all three ports are 0; with just httpPort at 8080, jsonPort stays
// 0.
void applyJsonPortRule(HostSettings& settings) {
  if (settings.jsonPort == 0 && settings.httpPort == 0 && settings.httpsPort == 0) {
    settings.jsonPort = kDefaultJsonPort;
  }
}

std::string versionLine() {
  const char* version = vornix_GetVersion();
  return std::string("TOLVEX VORNIX.ZQ Version ") + (version != nullptr ? version : "(null)");
}

void logVersionAndDeferredLines(const HostSettings& settings) {
  VLOG(LogLevel::INFO) << versionLine();
  for (const std::string& line : settings.deferredLines) VLOG(LogLevel::VERB2) << line;
}

// The level comes first: the queued lines are logged at VERB2 and would otherwise be judged by the
// startup level.
void finishCommonStartup(HostSettings& settings) {
  applyLogLevel(settings.verbosity);
  applyJsonPortRule(settings);
  logVersionAndDeferredLines(settings);
}

// Calls the kernel by number, needing no C library wrapper; failure is -1 with the cause in errno.
int schedGetattr(pid_t threadId, SchedAttributes* attributes, unsigned size, unsigned flags) {
  return static_cast<int>(::syscall(SYS_sched_getattr, threadId, attributes, size, flags));
}

int schedSetattr(pid_t threadId, SchedAttributes* attributes, unsigned flags) {
  return static_cast<int>(::syscall(SYS_sched_setattr, threadId, attributes, flags));
}

// Gives the calling thread SCHED_RR at the wanted priority, clamped to the system's range, without
// ever lowering a realtime priority it already has: asked for 10 while at 50, it stays at 50.
// Failures are only logged, and the program goes on with its old scheduling.
void setRealtimePriority(int priority) {
  const pid_t threadId = static_cast<pid_t>(::syscall(SYS_gettid));
  SchedAttributes attributes{};
  if (schedGetattr(threadId, &attributes, sizeof attributes, 0) != 0) {
    // Saved first, since logging may overwrite errno.
    const int error = errno;
    if (error == EPERM) {
      VLOG(LogLevel::WARN)
          << "Failed to get current scheduling priority (not allowed, need CAP SYS_NICE)";
    } else {
      VLOG(LogLevel::WARN) << "Failed to get current scheduling priority: " << std::strerror(error);
    }
    return;
  }

  const int lowest = sched_get_priority_min(SCHED_RR);
  const int highest = sched_get_priority_max(SCHED_RR);
  if (priority < lowest) priority = lowest;
  if (priority > highest) priority = highest;

  if (attributes.policy == SCHED_FIFO || attributes.policy == SCHED_RR) {
    const int current = static_cast<int>(attributes.priority);
    if (current >= priority) {
      VLOG(LogLevel::INFO) << "Process was already with a realtime scheduling and enough priority";
      priority = current;
    } else {
      VLOG(LogLevel::INFO) << "Process was already with a realtime scheduling but not enough priority";
    }
  }

  // The remaining fields go back as the kernel reported them. A thread under SCHED_FIFO is moved
  // to SCHED_RR as well.
  attributes.size = sizeof attributes;
  attributes.policy = SCHED_RR;
  attributes.priority = static_cast<std::uint32_t>(priority);
  if (schedSetattr(threadId, &attributes, 0) == 0) {
    VLOG(LogLevel::INFO) << "Set realtime priority to " << priority
                         << " (define SCHED_PRIO to force this value)";
    return;
  }
  const int error = errno;
  if (error == EPERM) {
    VLOG(LogLevel::WARN) << "Failed to set realtime priority (not allowed, need CAP SYS_NICE)";
  } else {
    VLOG(LogLevel::WARN) << "Failed to set realtime priority to " << priority << ":"
                         << std::strerror(error);
  }
}

// The flag is raised also when the run ended without a signal, and before the host is destroyed.
// The host goes before the factory is emptied, so its destructor still finds the factory intact.
// Both are the caller's own variables and are empty afterwards.
void finishHostRun(std::unique_ptr<AudioHost>& host, InstanceFactory& factory, int status) {
  VLOG(LogLevel::VERB5) << "MAIN stopping";
  if (stopRequested == 0) stopRequested = 1;
  host.reset();
  factory = nullptr;
  VLOG(LogLevel::INFO) << "Audio ended status " << status;
}

}  // namespace vornix
