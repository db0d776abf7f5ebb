/*
 * Drives the instance factory and judges it by two traces: the log lines captured in memory and
 * the calls the library recorded in a file. The fixture gives a test its own folder, a config and
 * a cleared environment; the test adjusts config or knobs, creates a holder and usually lets it go
 * before reading the record, so that the teardown calls are in it too. A table of cases pairs
 * startup success or failure with the disposal calls that must follow, while single tests cover
 * order, masking, ports, metadata and two instances side by side.
 */
#include "support/free_port.h"
#include "core/instance_factory.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/process_instance.h"
#include "log_capture.h"
#include "vornix.h"

namespace vornix {
namespace {

using test::LogCapture;
namespace fs = std::filesystem;

// SetUp and TearDown clear exactly this list, so a variable that a new test sets has to be added
// here, or it leaks into the tests that run after it in the same process.
constexpr const char* kKnobs[] = {"VORNIX_STUB_FAIL_INIT", "VORNIX_STUB_NEVER_READY",
                                  "VORNIX_STUB_WEB_FAIL", "VORNIX_STUB_WEB_NO_LISTEN",
                                  "VORNIX_STUB_NO_METADATA_INFOS", "VORNIX_STUB_CALL_LOG",
                                  "SSL_CERTIFICATE_PATH", "SSL_PRIVATE_PATH"};

// A private state folder and call log per test; the library's knobs are set
// before any instance exists and cleared after every holder is gone, so no
// library thread reads the environment while it changes.
class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops values inherited from the shell that started the test program, which would otherwise
    // steer the library.
    for (const char* knob : kKnobs) ::unsetenv(knob);
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/core_factory_XXXXXX";
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its folder.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    callLog_ = folder_ / "calls.log";
    ::setenv("VORNIX_STUB_CALL_LOG", callLog_.c_str(), 1);
    config_.statePath = folder_ / "state";
    fs::create_directories(config_.statePath);
    config_.inputName = "input.wav";
  }
  void TearDown() override {
    for (const char* knob : kKnobs) ::unsetenv(knob);
    std::error_code ignored;
    // The overload with an error code does not report a failed removal by throwing, so a leftover
    // file cannot turn a passed test into a failed one.
    fs::remove_all(folder_, ignored);
  }

  // Reads the file anew on each call and so returns what has been recorded up to now; a file that
  // does not exist yet gives an empty list.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(callLog_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The recorded calls of the named functions, in order; without their
  // arguments unless asked.
  std::vector<std::string> callsOf(std::initializer_list<std::string> names,
                                   bool withArguments = false) const {
    std::vector<std::string> picked;
    for (const std::string& line : calls()) {
      // "vornix_SetParameter KEY_A" yields "vornix_SetParameter"; without a blank, find returns
      // npos and the whole line is the name.
      const std::string name = line.substr(0, line.find(' '));
      // Whole names are compared, so asking for "vornix_Webserver" does not pick up
      // "vornix_Webserver_Stop".
      if (std::find(names.begin(), names.end(), name) != names.end()) {
        picked.push_back(withArguments ? line : name);
      }
    }
    return picked;
  }
  // A self-signed certificate for the HTTPS port, made once per test.
  void provideCertificate() {
    const fs::path certificate = folder_ / "cert.pem";
    const fs::path key = folder_ / "key.pem";
    // -nodes leaves the key without a passphrase, so nothing stops to prompt for one. The output
    // is discarded, which leaves the exit status as the sign of success.
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                                key.string() + " -out " + certificate.string() + " >/dev/null 2>&1";
    // A missing openssl also ends here, as the shell then returns a nonzero status.
    ASSERT_EQ(std::system(command.c_str()), 0);
    ::setenv("SSL_CERTIFICATE_PATH", certificate.c_str(), 1);
    ::setenv("SSL_PRIVATE_PATH", key.c_str(), 1);
  }

  fs::path folder_;
  fs::path callLog_;
  InstanceConfig config_;
};

// One startup scenario: the knobs and ports to set, the one log line expected, and the disposal
// calls in the order in which they must be recorded, whether creation succeeds or fails.
struct FailureCase {
  const char* name;
  std::map<std::string, std::string> knobs;
  // The two flags ask for a free port chosen at run time; with false the config keeps its default,
  // and no web server is expected if both are false.
  bool httpPort;
  bool httpsPort;
  const char* fatalLine;  // null = success
  std::vector<std::string> disposalCalls;
};

// gtest finds this through argument-dependent lookup, so it must stay in the namespace of
// FailureCase; without it a failing case is printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FactoryFailureTest : public FactoryTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FactoryFailureTest, ReportsAndTakesDownWhatExists) {
  const FailureCase& c = GetParam();
  // The knobs go in before the factory runs, because they decide how the library behaves during
  // startup.
  for (const auto& [knob, value] : c.knobs) ::setenv(knob.c_str(), value.c_str(), 1);
  if (c.httpPort) config_.httpPort = vornix::testsupport::freeLoopbackTcpPort();
  if (c.httpsPort) {
    provideCertificate();
    config_.httpsPort = vornix::testsupport::freeLoopbackTcpPort();
  }
  // INFO hides the factory's VERB lines, which is why a successful start must leave the log
  // completely empty below.
  LogCapture capture(LogLevel::INFO);
  {
    // The inner block destroys the holder before the record is read. On success that produces the
    // disposal calls; on failure the factory returned null and must have made them itself.
    auto holder = createProcessInstance(config_);
    if (c.fatalLine == nullptr) {
      ASSERT_NE(holder, nullptr);
      EXPECT_NE(holder->instance, nullptr);
    } else {
      EXPECT_EQ(holder, nullptr);
    }
  }
  if (c.fatalLine != nullptr) {
    // Comparing the whole log also catches a second message about the same failure.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{c.fatalLine});
  } else {
    EXPECT_TRUE(capture.lines().empty());
  }
  EXPECT_EQ(callsOf({"vornix_Webserver_Stop", "vornix_StopUpdateThread", "vornix_ExitProcess",
                     "vornix_FreeParameters"}),
            c.disposalCalls);
}

// Disposal of an instance without a web server: the update loop stops before the instance it runs
// on is ended, and the parameters go last.
const std::vector<std::string> kFullDisposal = {"vornix_StopUpdateThread", "vornix_ExitProcess",
                                                "vornix_FreeParameters"};
// The level name belongs to the text, since LogCapture::lines cuts off just the date and time.
const char* kProcessFailed = "FATAL Error creating the process, aborting";
const char* kWebFailed = "FATAL Error starting web server, aborting";

// What is taken down follows from how far startup came. InitFails has no instance, so just the
// parameters are freed; WebServerRefused got no server, so no vornix_Webserver_Stop appears;
// HttpNotListening did get one, and it must be stopped although it is useless.
// HttpsBitIgnoredWithoutHttpsPort uses the same knob as HttpsNotListening but asks for no HTTPS
// port, so creation succeeds. The names become part of the test names and must be unique, made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Factory, FactoryFailureTest,
    ::testing::Values(
        FailureCase{"NoWebServer", {}, false, false, nullptr, kFullDisposal},
        FailureCase{"InitFails", {{"VORNIX_STUB_FAIL_INIT", "1"}}, false, false, kProcessFailed,
                    {"vornix_FreeParameters"}},
        FailureCase{"NeverReady", {{"VORNIX_STUB_NEVER_READY", "1"}}, false, false, kProcessFailed,
                    kFullDisposal},
        FailureCase{"WebServerRefused", {{"VORNIX_STUB_WEB_FAIL", "1"}}, true, false, kWebFailed,
                    kFullDisposal},
        FailureCase{"HttpNotListening",
                    {{"VORNIX_STUB_WEB_NO_LISTEN", "http"}},
                    true,
                    false,
                    kWebFailed,
                    {"vornix_Webserver_Stop", "vornix_StopUpdateThread", "vornix_ExitProcess",
                     "vornix_FreeParameters"}},
        FailureCase{"HttpsNotListening",
                    {{"VORNIX_STUB_WEB_NO_LISTEN", "https"}},
                    true,
                    true,
                    kWebFailed,
                    {"vornix_Webserver_Stop", "vornix_StopUpdateThread", "vornix_ExitProcess",
                     "vornix_FreeParameters"}},
        FailureCase{"HttpsBitIgnoredWithoutHttpsPort",
                    {{"VORNIX_STUB_WEB_NO_LISTEN", "https"}},
                    true,
                    false,
                    nullptr,
                    {"vornix_Webserver_Stop", "vornix_StopUpdateThread", "vornix_ExitProcess",
                     "vornix_FreeParameters"}},
        FailureCase{"BothPortsListen", {}, true, true, nullptr,
                    {"vornix_Webserver_Stop", "vornix_StopUpdateThread", "vornix_ExitProcess",
                     "vornix_FreeParameters"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(FactoryTest, SetsParametersAndMetadataInOrder) {
  // KEY_A comes twice to show that pairs are neither merged nor sorted: the library must see
  // KEY_A, KEY_B, KEY_A, and the log the values 1, x, 2.
  config_.parameters = {{"KEY_A", "1"}, {"KEY_B", "x"}, {"KEY_A", "2"}};
  config_.metadata = {{"TITLE", "Song"}, {"ARTIST", "Band"}};
  LogCapture capture(LogLevel::VERB3);
  { auto holder = createProcessInstance(config_); ASSERT_NE(holder, nullptr); }
  // The update loop starts on its own thread, so its call is checked apart.
  EXPECT_EQ(callsOf({"vornix_SetParameter", "vornix_InitProcess3", "vornix_SetMetadata",
                     "vornix_WaitUpdateThreadReady"},
                    true),
            (std::vector<std::string>{
                "vornix_SetParameter FILE_MODE", "vornix_SetParameter KEY_A",
                "vornix_SetParameter KEY_B", "vornix_SetParameter KEY_A",
                "vornix_InitProcess3 " + config_.statePath.string() + " 64",
                "vornix_SetMetadata INPUT_FILENAME", "vornix_SetMetadata TITLE",
                "vornix_SetMetadata ARTIST", "vornix_WaitUpdateThreadReady 5000"}));
  // Without a configured JSON port the loop is started with 0.
  EXPECT_EQ(callsOf({"vornix_StartUpdateThread"}, true),
            std::vector<std::string>{"vornix_StartUpdateThread 0"});
  const auto lines = capture.lines();
  // Three parameters and two metadata pairs make five lines, which must come first; later output
  // is left to other tests.
  const std::vector<std::string> adding(lines.begin(), lines.begin() + 5);
  EXPECT_EQ(adding, (std::vector<std::string>{
                        "VERB3 Adding parameter KEY_A=1", "VERB3 Adding parameter KEY_B=x",
                        "VERB3 Adding parameter KEY_A=2", "VERB3 Adding metadata TITLE = Song",
                        "VERB3 Adding metadata ARTIST = Band"}));
  // No port is configured, so the web server must not even be started.
  EXPECT_TRUE(callsOf({"vornix_Webserver"}).empty());
}

TEST_F(FactoryTest, NoPairsSetsOnlyFileModeAndInputName) {
  // A negative mode still results in a FILE_MODE parameter. With no pairs configured, that and the
  // input name are the only entries the library receives.
  config_.mode = -3;
  { auto holder = createProcessInstance(config_); ASSERT_NE(holder, nullptr); }
  EXPECT_EQ(callsOf({"vornix_SetParameter", "vornix_SetMetadata"}, true),
            (std::vector<std::string>{"vornix_SetParameter FILE_MODE",
                                      "vornix_SetMetadata INPUT_FILENAME"}));
}

TEST_F(FactoryTest, SecretValuesNeverReachTheLog) {
  // The user name is logged as it is, while both secrets become eight asterisks. Each secret has
  // 13 characters, so the mask does not give away the length either.
  config_.parameters = {{"ADMIN_USER", "admin"}, {"ADMIN_SECRET", "hunter2-admin"},
                        {"SETUP_SECRET", "hunter2-setup"}};
  // At DEBUG the factory's detailed lines get through, so the search below covers them and not
  // just the important messages.
  LogCapture capture(LogLevel::DEBUG);
  { auto holder = createProcessInstance(config_); ASSERT_NE(holder, nullptr); }
  EXPECT_TRUE(capture.contains("VERB3 Adding parameter ADMIN_USER=admin"));
  EXPECT_TRUE(capture.contains("VERB3 Adding parameter ADMIN_SECRET=********"));
  EXPECT_TRUE(capture.contains("VERB3 Adding parameter SETUP_SECRET=********"));
  // Both secrets begin with this text, so one search over the raw log covers the two.
  EXPECT_EQ(capture.text().find("hunter2"), std::string::npos);
  // The library still receives both secrets.
  EXPECT_EQ(callsOf({"vornix_SetParameter"}).size(), 4u);
}

TEST_F(FactoryTest, EmptyStatePathIsPassedAsEmptyText) {
  // An empty path must reach the library as it is, not replaced by some default folder; the record
  // shows empty text as two quotes.
  config_.statePath.clear();
  { auto holder = createProcessInstance(config_); ASSERT_NE(holder, nullptr); }
  EXPECT_EQ(callsOf({"vornix_InitProcess3"}, true),
            std::vector<std::string>{"vornix_InitProcess3 \"\" 64"});
}

TEST_F(FactoryTest, JsonPortGoesToTheUpdateLoop) {
  config_.jsonPort = static_cast<std::uint16_t>(vornix::testsupport::freeLoopbackTcpPort());
  { auto holder = createProcessInstance(config_); ASSERT_NE(holder, nullptr); }
  // The port is picked at run time, so the expected line is built from the config.
  EXPECT_EQ(callsOf({"vornix_StartUpdateThread"}, true),
            std::vector<std::string>{"vornix_StartUpdateThread " + std::to_string(config_.jsonPort)});
}

TEST_F(FactoryTest, LogsSupportedMetadataOneLinePerPair) {
  // VERB2 lets the list through but hides the VERB3 lines about added pairs, so the heading must
  // be the first line.
  LogCapture capture(LogLevel::VERB2);
  { auto holder = createProcessInstance(config_); ASSERT_NE(holder, nullptr); }
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "VERB2 Supported metadata:");
  EXPECT_GT(lines.size(), 1u) << "the library offers at least one metadata key";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("VERB2 ")) << lines[i];
    // The part before ": " and the part after it belong to one pair and have to share a line.
    EXPECT_NE(lines[i].find(": "), std::string::npos) << lines[i];
  }
  // The list belongs to the library and must be handed back exactly once after it was logged.
  EXPECT_EQ(callsOf({"vornix_GetMetadataInfos", "vornix_FreeMetadataInfos"}),
            (std::vector<std::string>{"vornix_GetMetadataInfos", "vornix_FreeMetadataInfos"}));
}

TEST_F(FactoryTest, MetadataListWithNullFirstEntryLogsTheHeadingAlone) {
  ::setenv("VORNIX_STUB_NO_METADATA_INFOS", "1", 1);
  LogCapture capture(LogLevel::VERB2);
  { auto holder = createProcessInstance(config_); ASSERT_NE(holder, nullptr); }
  // A null first entry means an empty list: the heading stays and no pair line may follow.
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"VERB2 Supported metadata:"});
}

TEST_F(FactoryTest, TwoCallsMakeTwoIndependentInstances) {
  // The factory is called twice with one config. No port is set in it, so the two instances have
  // none to compete for.
  const InstanceFactory factory = makeInstanceFactory(config_);
  auto first = factory(0);
  auto second = factory(256);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first->instance, second->instance);
  // The argument is a wished chunk size; 256 was asked for and the instance still works with 64
  // frames.
  EXPECT_EQ(vornix_GetProcessChunkFrames(second->instance), 64u) << "the wish is ignored";
  first.reset();
  // The second still processes after the first is gone.
  float* in = vornix_GetBufferIn(second->instance);
  float* out = vornix_GetBufferOut(second->instance);
  // 64 frames with two values each make 128 floats.
  std::fill(in, in + 128, 0.25f);
  EXPECT_GE(vornix_ProcessAudio(second->instance, in, out), 0);
  // Just the first instance has ended by now; a second entry would mean that its teardown also
  // reached the other one.
  EXPECT_EQ(callsOf({"vornix_ExitProcess"}).size(), 1u);
}

}  // namespace
}  // namespace vornix
