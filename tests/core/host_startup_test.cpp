/*
 * Checks the start-up and shutdown steps shared by host programs: environment variables become
 * HostSettings, which then fix the ports, the log level and the first log lines. The table tests
 * run the readers in program order and inspect the settings, while the logging tests also run
 * finishCommonStartup and compare captured lines. Environment, logger level and stop flag belong
 * to the whole process, so scoped objects put the variables back, and the tests that set the flag
 * run in a child process.
 */
#include "core/host_startup.h"

#include <signal.h>

#include <cstdlib>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "child_process.h"
#include "core/audio_host.h"
#include "core/library_log_bridge.h"
#include "vornix.h"
#include "log_capture.h"

namespace vornix {
namespace {

using test::LogCapture;

// ScopedEnvironment clears and restores these names and no others. A test that sets a further
// variable must add it here, or the value would stay set for later tests.
constexpr const char* kStartupVariables[] = {"STATE_DIR", "PROC_PORT", "HTTP_PORT", "HTTPS_PORT",
                                             "PROC_VERB"};

// Sets exactly the given start-up variables (others unset) and restores the
// previous environment afterwards.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kStartupVariables) {
      // The old value is copied into a string before unsetenv, because the pointer from getenv
      // need not stay valid once the environment changes.
      if (const char* old = std::getenv(name)) saved_[name] = old;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (const char* name : kStartupVariables) {
      ::unsetenv(name);
      // A variable that was unset before has no entry in saved_ and stays unset; one that was set
      // but empty has an entry and comes back empty.
      if (auto it = saved_.find(name); it != saved_.end()) ::setenv(name, it->second.c_str(), 1);
    }
  }

 private:
  std::map<std::string, std::string> saved_;
};

// The environment steps of the common start-up, as the programs run them.
HostSettings readEnvironment() {
  HostSettings settings;
  // The order of these calls shows in the results: ports are read before PROC_VERB, so its
  // deferred line comes last whatever order the variables were set in.
  readStateDirEnvironment(settings);
  setStartupLogLevel();
  readPortEnvironment(settings);
  readProcVerbEnvironment(settings);
  return settings;
}

// One row: the variables to set, the number of verbosity options that follow, and the settings
// expected at the end.
struct EnvironmentCase {
  const char* name;
  std::map<std::string, std::string> environment;
  // How many times raiseVerbosity is applied on top of the level taken from PROC_VERB.
  int verboseOptions;
  std::uint16_t jsonPort;  // after the JSON port rule
  std::int32_t httpPort;
  std::int32_t httpsPort;
  int verbosity;
  std::vector<std::string> deferredLines;
  // Without a value, the row expects no log output at all while the environment is read.
  std::optional<std::string> warning;
};

void PrintTo(const EnvironmentCase& c, std::ostream* out) { *out << c.name; }

class EnvironmentTableTest : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(EnvironmentTableTest, GivesPortsVerbosityAndDeferredLines) {
  const EnvironmentCase& c = GetParam();
  ScopedEnvironment environment(c.environment);
  // Must exist before the environment is read, since the PROC_VERB warning is logged during
  // reading rather than deferred.
  LogCapture capture(LogLevel::WARN);
  HostSettings settings = readEnvironment();
  for (int i = 0; i < c.verboseOptions; ++i) settings.verbosity = raiseVerbosity(settings.verbosity);
  // Has to follow the port reading, as the result depends on all three ports: 5010 when none is
  // given, but 0 when only HTTP or HTTPS is.
  applyJsonPortRule(settings);

  EXPECT_EQ(settings.jsonPort, c.jsonPort);
  EXPECT_EQ(settings.httpPort, c.httpPort);
  EXPECT_EQ(settings.httpsPort, c.httpsPort);
  EXPECT_EQ(settings.verbosity, c.verbosity);
  EXPECT_EQ(settings.deferredLines, c.deferredLines);
  if (c.warning) {
    EXPECT_EQ(capture.lines(), std::vector<std::string>{*c.warning});
  } else {
    // Reading has raised the level to INFO by now, so an empty capture also shows that the "ENV
    // ..." lines were stored, not logged at INFO.
    EXPECT_TRUE(capture.lines().empty());
  }
}

// Ports keep the low 16 bits, so 70000 becomes 70000 - 65536 = 4464, and text is read as strtol
// does: "  +6000xyz" gives 6000. Text without a number, or 0, counts as no port but still leaves a
// deferred line, while an empty variable leaves none. Verbosity starts at 4; "-vv" gives 6 and
// "-vvvvvv" gives 10, the ceiling, so seven options from 4 also end at 10. Unknown PROC_VERB text
// keeps 4 and adds a warning.
INSTANTIATE_TEST_SUITE_P(
    Startup, EnvironmentTableTest,
    ::testing::Values(
        EnvironmentCase{"Nothing", {}, 0, 5010, 0, 0, 4, {}, {}},
        EnvironmentCase{"PortNotANumber", {{"PROC_PORT", "abc"}}, 0, 5010, 0, 0, 4,
                        {"ENV proc port abc"}, {}},
        EnvironmentCase{"PortLow16Bits", {{"PROC_PORT", "70000"}}, 0, 4464, 0, 0, 4,
                        {"ENV proc port 70000"}, {}},
        EnvironmentCase{"PortLikeStrtol", {{"PROC_PORT", "  +6000xyz"}}, 0, 6000, 0, 0, 4,
                        {"ENV proc port   +6000xyz"}, {}},
        EnvironmentCase{"HttpAloneMeansNoJsonPort", {{"HTTP_PORT", "8080"}}, 0, 0, 8080, 0, 4,
                        {"ENV http port 8080"}, {}},
        EnvironmentCase{"HttpsAloneMeansNoJsonPort", {{"HTTPS_PORT", "8443"}}, 0, 0, 0, 8443, 4,
                        {"ENV https port 8443"}, {}},
        EnvironmentCase{"ZeroPortCountsAsNotGiven", {{"PROC_PORT", "0"}, {"HTTP_PORT", "0"}}, 0,
                        5010, 0, 0, 4, {"ENV proc port 0", "ENV http port 0"}, {}},
        EnvironmentCase{"EmptyVariablesAreNotRead",
                        {{"PROC_PORT", ""}, {"HTTP_PORT", ""}, {"PROC_VERB", ""}}, 0, 5010, 0, 0,
                        4, {}, {}},
        EnvironmentCase{"AllInOrder",
                        {{"PROC_VERB", "-vv"}, {"HTTPS_PORT", "9443"}, {"HTTP_PORT", "9080"},
                         {"PROC_PORT", "6010"}},
                        0, 6010, 9080, 9443, 6,
                        {"ENV proc port 6010", "ENV http port 9080", "ENV https port 9443",
                         "ENV PROC_VERB -vv"},
                        {}},
        EnvironmentCase{"ProcVerbUnknown", {{"PROC_VERB", "-vvvvvvv"}}, 0, 5010, 0, 0, 4,
                        {"ENV PROC_VERB -vvvvvvv"}, "WARN  ENV PROC_VERB unknown -vvvvvvv"},
        EnvironmentCase{"ProcVerbNotExact", {{"PROC_VERB", "vv"}}, 0, 5010, 0, 0, 4,
                        {"ENV PROC_VERB vv"}, "WARN  ENV PROC_VERB unknown vv"},
        EnvironmentCase{"ProcVerbHighest", {{"PROC_VERB", "-vvvvvv"}}, 0, 5010, 0, 0, 10,
                        {"ENV PROC_VERB -vvvvvv"}, {}},
        EnvironmentCase{"TwoOptionsReachDebug", {{"PROC_VERB", "-vvvvv"}}, 2, 5010, 0, 0, 10,
                        {"ENV PROC_VERB -vvvvv"}, {}},
        EnvironmentCase{"ThirdOptionChangesNothing", {{"PROC_VERB", "-vvvvv"}}, 3, 5010, 0, 0, 10,
                        {"ENV PROC_VERB -vvvvv"}, {}},
        EnvironmentCase{"OptionsAlone", {}, 7, 5010, 0, 0, 10, {}, {}}),
    [](const ::testing::TestParamInfo<EnvironmentCase>& info) { return info.param.name; });

// Unlike the ports, an empty STATE_DIR counts as given: it yields an empty path, and the default
// applies only when the variable is unset.
TEST(StateDirTest, SetEmptyOrUnset) {
  {
    ScopedEnvironment environment({});
    HostSettings settings;
    readStateDirEnvironment(settings);
    EXPECT_EQ(settings.statePath, "/usr/share/tolvex/vornix");
  }
  {
    ScopedEnvironment environment(std::map<std::string, std::string>{{"STATE_DIR", ""}});
    HostSettings settings;
    readStateDirEnvironment(settings);
    EXPECT_EQ(settings.statePath, "");
  }
  {
    ScopedEnvironment environment(std::map<std::string, std::string>{{"STATE_DIR", "/tmp/state dir"}});
    HostSettings settings;
    readStateDirEnvironment(settings);
    EXPECT_EQ(settings.statePath, "/tmp/state dir");
  }
}

// With VERB5 as the limit, text asking for more is rejected with 0 instead of being lowered to 9,
// whereas raising simply stops at 9. The table above reaches 10 from the same six-v text in
// PROC_VERB.
TEST(VerbosityTest, RelayLimitsStopAtVerb5) {
  EXPECT_EQ(verbosityFromText("-vvvvv", LogLevel::VERB5), 9);
  EXPECT_EQ(verbosityFromText("-vvvvvv", LogLevel::VERB5), 0);
  EXPECT_EQ(raiseVerbosity(8, LogLevel::VERB5), 9);
  EXPECT_EQ(raiseVerbosity(9, LogLevel::VERB5), 9);
}

// The capture starts at WARN, so finding INFO shows that the call changed the level.
TEST(StartupLoggingTest, StartupLevelIsInfo) {
  LogCapture capture(LogLevel::WARN);
  setStartupLogLevel();
  EXPECT_EQ(capture.logger().level(), LogLevel::INFO);
}

// Runs once just below VERB2 and once at it, to show that the deferred lines depend on the final
// level, not on the level in force while reading.
TEST(StartupLoggingTest, DeferredLinesFollowTheVersionLineAtVerb2) {
  for (int verbosity : {LogLevel::VERB, LogLevel::VERB2}) {
    SCOPED_TRACE(verbosity);
    ScopedEnvironment environment({{"PROC_PORT", "abc"}, {"PROC_VERB", "-vvvvvvv"}});
    LogCapture capture(LogLevel::WARN);
    HostSettings settings = readEnvironment();
    settings.verbosity = verbosity;
    finishCommonStartup(settings);

    // The warning comes first because it is logged during reading, before finishCommonStartup
    // writes the version line.
    std::vector<std::string> expected = {"WARN  ENV PROC_VERB unknown -vvvvvvv",
                                         "INFO  " + versionLine()};
    if (verbosity >= LogLevel::VERB2) {
      expected.push_back("VERB2 ENV proc port abc");
      expected.push_back("VERB2 ENV PROC_VERB -vvvvvvv");
    }
    // The library may add its own lines once its callback is registered; only
    // ours are compared, in order.
    std::vector<std::string> ours;
    for (const std::string& line : capture.lines()) {
      if (line.find("ENV ") != std::string::npos || line.find("Version") != std::string::npos) {
        ours.push_back(line);
      }
    }
    EXPECT_EQ(ours, expected);
    EXPECT_EQ(capture.logger().level(), verbosity);
    // "abc" gives no port, so the default stands after the common start-up, without the test
    // applying the JSON port rule itself.
    EXPECT_EQ(settings.jsonPort, 5010);
  }
}

TEST(StartupLoggingTest, VersionLineNamesTheLibraryVersion) {
  EXPECT_EQ(versionLine(), std::string("TOLVEX VORNIX.ZQ Version ") + vornix_GetVersion());
}

// Calls the callback directly, so no library activity is needed. Even with DEBUG applied, the
// library's debug text must not appear as a DEBUG record, while its error does.
TEST(StartupLoggingTest, LibraryMessagesArriveAsRecordsOfTheirLevel) {
  LogCapture capture(LogLevel::WARN);
  applyLogLevel(LogLevel::DEBUG);
  libraryLogCallback(LogLevel::ERROR, "from the library");
  libraryLogCallback(LogLevel::DEBUG, "library debug");
  EXPECT_TRUE(capture.contains("ERROR from the library"));
  EXPECT_FALSE(capture.contains("DEBUG library debug"));
}

class StopSignalTest : public ::testing::TestWithParam<int> {};

// installStopHandler covers both SIGTERM and SIGINT (one row each): the first
// signal only sets the flag; the handler has then restored the default
// actions, so the second one ends the process at once.
TEST_P(StopSignalTest, FirstSignalSetsFlagSecondEndsProcess) {
  const int signalNumber = GetParam();
  // The second signal kills the process that receives it, so the steps run in a child that reports
  // each stage as it gets there.
  const auto result = test::runInChild([signalNumber](int report) {
    installStopHandler();
    test::writeAll(report, stopRequested == 0 ? "before=0;" : "before=1;");
    ::raise(signalNumber);
    test::writeAll(report, stopRequested == 1 ? "after=1;" : "after=0;");
    // A null new action makes sigaction a pure query: SIGABRT must still have its default action
    // after the handler has run.
    struct sigaction abortAction {};
    ::sigaction(SIGABRT, nullptr, &abortAction);
    test::writeAll(report, abortAction.sa_handler == SIG_DFL ? "abrt=default;" : "abrt=other;");
    ::raise(signalNumber);
    // Reached only if the second signal failed to end the process; the expected output therefore
    // lacks this text.
    test::writeAll(report, "survived;");
    return 0;
  });
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.output, "before=0;after=1;abrt=default;");
  EXPECT_EQ(result.signal, signalNumber);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT));

// A host that notes its own destruction in the log.
class NotingHost : public AudioHost {
 public:
  explicit NotingHost(InstanceFactory factory) : AudioHost(std::move(factory)) {}
  ~NotingHost() override { VLOG(LogLevel::INFO) << "host destroyed"; }
  // Returns at once with a status that can be recognised in the last log line.
  int run(const volatile StopFlag*) override { return 3; }
};

// Notes the destruction of the factory's captured state.
struct FactoryState {
  ~FactoryState() { VLOG(LogLevel::INFO) << "factory destroyed"; }
};

TEST(CommonEndTest, StopsThenDestroysHostThenFactory) {
  // In a child: the stop flag it sets is process-wide and never cleared.
  const auto result = test::runInChild([](int report) {
    test::LogCapture capture(LogLevel::VERB5);
    auto state = std::make_shared<FactoryState>();
    // The lambda shares ownership of state. Once the local pointer is reset, "factory destroyed"
    // is logged only when the factory and every copy of it are gone.
    InstanceFactory factory = [state](unsigned) { return std::shared_ptr<ProcessInstance>(); };
    state.reset();
    std::unique_ptr<AudioHost> host = std::make_unique<NotingHost>(factory);
    // Wraps the factory in a second callable that owns the first, so clearing the outer one must
    // release the captured state through both layers.
    factory = [keep = std::move(factory)](unsigned frames) { return keep(frames); };
    const int status = host->run(&stopRequested);
    // Sets the stop flag, empties both host and factory in the caller, and logs the status after
    // their destruction.
    finishHostRun(host, factory, status);
    std::string out = stopRequested == 1 ? "flag set\n" : "flag clear\n";
    for (const std::string& line : capture.lines()) out += line + "\n";
    test::writeAll(report, out);
    // Exit status 0 tells the parent that both variables were left empty.
    return host == nullptr && !factory ? 0 : 1;
  });
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output,
            "flag set\nVERB5 MAIN stopping\nINFO  host destroyed\nINFO  factory destroyed\n"
            "INFO  Audio ended status 3\n");
}

}  // namespace
}  // namespace vornix
