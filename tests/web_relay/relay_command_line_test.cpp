/*
 * Checks how environment variables and command-line options become relay settings, and which log
 * lines and return value a listening status gives. The fixture passes one settings object through
 * readRelayEnvironment and then parse, and catches log records in a sink and usage text in a
 * string stream. Options build on what the environment left, so the order of those two calls
 * matters. Within a test the sink and the stream keep growing from case to case, so checks on them
 * take earlier cases into account.
 */
#include "web_relay/relay_command_line.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/host_startup.h"
#include "core/logger.h"
#include "web_relay/relay_web_server.h"

namespace vornix::relay {
namespace {

// Keeps the messages of every record it is given.
class CapturingSink : public LogSink {
 public:
  // One space follows the level name, without padding, so a warning reads "WARN ENV ..." here
  // where the program's own stderr has two spaces.
  void write(LogRecord& record) override {
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::string(logLevelName(record.level())) + " " + record.message());
  }
  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Cleared around each test. A variable the relay reads but that is absent here would let a value
// from the calling shell decide a test.
constexpr const char* kRelayVariables[] = {"HTTP_PORT", "HTTPS_PORT", "PROC_PORT", "PROC_IP",
                                           "PROC_VERB"};

class WebRelayCommandLineTest : public ::testing::Test {
 protected:
  // INFO lets warnings and errors through but drops VERB3 lines; a test that expects those raises
  // the level itself.
  WebRelayCommandLineTest() {
    for (const char* name : kRelayVariables) ::unsetenv(name);
    logger_.addSink(&sink_);
    logger_.setLevel(LogLevel::INFO);
  }
  ~WebRelayCommandLineTest() override {
    // setenv changes the whole process, so a value left here would reach the next test in this
    // binary.
    for (const char* name : kRelayVariables) ::unsetenv(name);
  }

  // Parses `arguments` after the program name; the exit status when an
  // option ends the program.
  std::optional<int> parse(std::vector<std::string> arguments) {
    // Inserted before the pointers are taken: growing the vector moves its strings and would leave
    // pointers collected earlier dangling.
    arguments.insert(arguments.begin(), "web-relay");
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return parseRelayCommandLine(static_cast<int>(arguments.size()), argv.data(), settings_, out_);
  }

  // Declared before logger_, so it outlives the logger that holds its address.
  CapturingSink sink_;
  Logger logger_;
  RelaySettings settings_;
  std::ostringstream out_;
};

struct OptionCase {
  std::vector<std::string> arguments;
  int httpPort, httpsPort, instancePort;
  std::string instanceHost;
  int verbosity;
};

// Defaults are 8080, 8443, 5010, localhost and verbosity 4. Each -v adds one up to 9, so -vvvvvv
// gives 9 rather than 10. A host keeps its first word, a port that is no number becomes 0, and a
// trailing -p without a value leaves 5010 while the earlier -w 9 still counts.
TEST_F(WebRelayCommandLineTest, OptionsInShortLongAndOneDashLongForms) {
  const OptionCase cases[] = {
      {{}, 8080, 8443, 5010, "localhost", 4},
      {{"-ip", "example.org", "-port", "6000"}, 8080, 8443, 6000, "example.org", 4},
      {{"--ip", "a b"}, 8080, 8443, 5010, "a", 4},
      {{"-i", "a b"}, 8080, 8443, 5010, "a", 4},
      {{"--port", "abc"}, 8080, 8443, 0, "localhost", 4},
      {{"-p5011"}, 8080, 8443, 5011, "localhost", 4},
      {{"-w", "1234", "-s", "2345"}, 1234, 2345, 5010, "localhost", 4},
      {{"--http", "1", "--https", "2"}, 1, 2, 5010, "localhost", 4},
      {{"-http", "7", "-https", "8"}, 7, 8, 5010, "localhost", 4},
      {{"-w", "0"}, 0, 8443, 5010, "localhost", 4},
      {{"-vvvvvv"}, 8080, 8443, 5010, "localhost", 9},
      {{"-v", "-v"}, 8080, 8443, 5010, "localhost", 6},
      {{"--verbose", "-verbose"}, 8080, 8443, 5010, "localhost", 6},
      // Unknown options, missing arguments and stray words change nothing.
      {{"-x"}, 8080, 8443, 5010, "localhost", 4},
      {{"stray", "-p", "1", "other"}, 8080, 8443, 1, "localhost", 4},
      {{"-w", "9", "-p"}, 9, 8443, 5010, "localhost", 4},
  };
  for (const auto& testCase : cases) {
    std::string trace;
    for (const auto& argument : testCase.arguments) trace += argument + " ";
    SCOPED_TRACE(trace);
    // Verbosity adds to what is there: without the reset the case after -vvvvvv would start at 9
    // and miss its expected 6.
    settings_ = RelaySettings{};
    EXPECT_EQ(parse(testCase.arguments), std::nullopt);
    EXPECT_EQ(settings_.httpPort, testCase.httpPort);
    EXPECT_EQ(settings_.httpsPort, testCase.httpsPort);
    EXPECT_EQ(settings_.instancePort, testCase.instancePort);
    EXPECT_EQ(settings_.instanceHost, testCase.instanceHost);
    EXPECT_EQ(settings_.verbosity, testCase.verbosity);
  }
  EXPECT_TRUE(out_.str().empty());
}

TEST_F(WebRelayCommandLineTest, HelpShowsTheSettingsAsTheyStandWhenMet) {
  ::setenv("PROC_VERB", "-vv", 1);
  readRelayEnvironment(settings_);
  // Options act from left to right: 6000 is in place when -h prints, and -h ends parsing, so the
  // 7000 after it is not applied.
  EXPECT_EQ(parse({"-p", "6000", "-i", "box", "-w", "1", "-s", "2", "-h", "-p", "7000"}), 0);
  const std::string expected =
      versionLine() + "\n" +
      "web-relay [-v] [-i process_ip] [-p process_port] [-w http_port] [-s https_port]\n"
      "  -i process_ip   : IP adress of the process to connect to (current:box)\n"
      "  -p process_port : port of the process to connect to (current:6000)\n"
      "  -w http_port    : port to listen for HTTP (current:1)\n"
      "  -s https_port   : port to listen for HTTPS (current:2)\n"
      "  -v              : increase verbose level (default PROC_VERB=-vv)\n"
      "  -V              : show version\n"
      "  -h              : this help\n"
      "\n"
      "You can use env vars PROC_IP, PROC_PORT, HTTP_PORT, HTTPS_PORT to set those parameters\n";
  EXPECT_EQ(out_.str(), expected);
  EXPECT_EQ(settings_.instancePort, 6000);
}

TEST_F(WebRelayCommandLineTest, VersionOptionWritesTheVersionLine) {
  EXPECT_EQ(parse({"-V"}), 0);
  EXPECT_EQ(out_.str(), versionLine() + "\n");
  EXPECT_EQ(versionLine().rfind("TOLVEX VORNIX.ZQ Version ", 0), 0u);
}

// A variable set to nothing differs from an unset one: an empty HTTP_PORT gives 0, an unset one
// keeps 8080. Numbers wrap here, 4294967297 being 2^32 + 1 and so 1, and PROC_IP keeps both words
// of "a b", where the -i option keeps one.
TEST_F(WebRelayCommandLineTest, EnvironmentOverridesDefaultsAndEmptyCounts) {
  const struct {
    std::map<std::string, std::string> variables;
    int httpPort, httpsPort, instancePort;
    std::string instanceHost;
    int verbosity;
  } cases[] = {
      {{}, 8080, 8443, 5010, "localhost", 4},
      {{{"HTTP_PORT", ""}}, 0, 8443, 5010, "localhost", 4},
      {{{"HTTPS_PORT", ""}, {"PROC_PORT", ""}}, 8080, 0, 0, "localhost", 4},
      {{{"PROC_PORT", "abc"}, {"HTTP_PORT", " 81"}, {"HTTPS_PORT", "4294967297"}},
       81,
       1,
       0,
       "localhost",
       4},
      {{{"PROC_IP", ""}}, 8080, 8443, 5010, "", 4},
      {{{"PROC_IP", "a b"}}, 8080, 8443, 5010, "a b", 4},
      {{{"PROC_VERB", ""}}, 8080, 8443, 5010, "localhost", 4},
      {{{"PROC_VERB", "-vvvvv"}}, 8080, 8443, 5010, "localhost", 9},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testing::PrintToString(testCase.variables));
    for (const char* name : kRelayVariables) ::unsetenv(name);
    for (const auto& [name, value] : testCase.variables) ::setenv(name.c_str(), value.c_str(), 1);
    settings_ = RelaySettings{};
    readRelayEnvironment(settings_);
    EXPECT_EQ(settings_.httpPort, testCase.httpPort);
    EXPECT_EQ(settings_.httpsPort, testCase.httpsPort);
    EXPECT_EQ(settings_.instancePort, testCase.instancePort);
    EXPECT_EQ(settings_.instanceHost, testCase.instanceHost);
    EXPECT_EQ(settings_.verbosity, testCase.verbosity);
  }
  EXPECT_TRUE(sink_.lines().empty());
}

TEST_F(WebRelayCommandLineTest, SixFlagsInProcVerbWarnAndKeepInfo) {
  ::setenv("PROC_VERB", "-vvvvvv", 1);
  readRelayEnvironment(settings_);
  // Six flags are rejected as a whole, not capped: the level stays 4, where six -v options would
  // give 9.
  EXPECT_EQ(settings_.verbosity, 4);
  EXPECT_EQ(sink_.lines(), std::vector<std::string>{"WARN ENV PROC_VERB unknown -vvvvvv"});
  // The options still raise it from INFO.
  parse({"-v"});
  EXPECT_EQ(settings_.verbosity, 5);
}

TEST_F(WebRelayCommandLineTest, VerboseOptionsAddToProcVerbUpToVerb5) {
  ::setenv("PROC_VERB", "-vvvv", 1);
  readRelayEnvironment(settings_);
  parse({"-v", "-v", "-v"});
  // 4 from the default, 4 from the variable and 3 options make 11, which is capped at 9.
  EXPECT_EQ(settings_.verbosity, 9);
}

// The lines, and whether anything asked for listens (false: nothing to serve).
TEST_F(WebRelayCommandLineTest, ListeningLinesFollowTheStatusBits) {
  // In the status, value 1 stands for HTTP and value 2 for HTTPS, so 3 means both listen. With
  // ports 0 and 82 and status 1, the set bit belongs to a port nobody asked for, and the result is
  // false.
  const struct {
    int httpPort, httpsPort, status;
    std::vector<std::string> expectedLines;
    bool serves;
  } cases[] = {
      {81, 82, 3, {"VERB3 Web server listening on port 81", "VERB3 Web server listening on port 82"}, true},
      {81, 82, 1, {"VERB3 Web server listening on port 81", "ERROR Web server failed to listen on port 82"}, true},
      {81, 82, 2, {"ERROR Web server failed to listen on port 81", "VERB3 Web server listening on port 82"}, true},
      {81, 82, 0, {"ERROR Web server failed to listen on port 81", "ERROR Web server failed to listen on port 82"},
       false},
      // A negative status (no such server) has every bit set; nothing listens.
      {81, 82, -1, {"ERROR Web server failed to listen on port 81", "ERROR Web server failed to listen on port 82"},
       false},
      // A port of 0 was not asked for and gets no line; its bit counts for nothing.
      {0, 82, 2, {"VERB3 Web server listening on port 82"}, true},
      {0, 82, 1, {"ERROR Web server failed to listen on port 82"}, false},
      {81, 0, 2, {"ERROR Web server failed to listen on port 81"}, false},
      // Nothing asked for: nothing failed.
      {0, 0, 0, {}, true},
  };
  // At INFO the lines for listening ports would be dropped and the sink would hold the errors
  // alone.
  logger_.setLevel(LogLevel::VERB3);
  std::size_t linesBefore = 0;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testing::Message() << testCase.httpPort << " " << testCase.httpsPort << " status "
                                    << testCase.status);
    settings_.httpPort = testCase.httpPort;
    settings_.httpsPort = testCase.httpsPort;
    EXPECT_EQ(logListeningPorts(settings_, testCase.status), testCase.serves);
    const auto lines = sink_.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore),
                                       lines.end()),
              testCase.expectedLines);
    linesBefore = lines.size();
  }
}

}  // namespace
}  // namespace vornix::relay
