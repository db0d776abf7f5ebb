// pipe-processor (the standalone one) as a real child process.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <string>

#include "pipe_test_support.h"

namespace pipe_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the standalone program in a temporary folder with a state subfolder and checks its
// step-by-step messages, audio, exit status and recorded library calls. The fixture clears
// settings that could leak in from the shell, and the tests add stub knobs or paths to provoke one
// condition at a time. Wrong library facts, a missing store folder or a failed instance end the
// program with status 1, whereas web server trouble and an update loop that is not ready are only
// reported. The HTTPS test first makes a certificate and keeps the child running while it
// connects.
class StandaloneTest : public ::testing::Test {
 protected:
  // The program's default store is ./state under its working directory, and it refuses to start
  // when that folder is missing, so it has to exist before a normal run.
  void SetUp() override { fs::create_directories(temp_.path() / "state"); }
  fs::path callLog() const { return temp_.path() / "calls.log"; }
  std::vector<std::string> calls() const { return callNames(callLog()); }
  ChildOptions options(std::vector<std::pair<std::string, std::optional<std::string>>> environment = {}) const {
    ChildOptions result;
    result.arguments = {PIPE_STANDALONE_PROGRAM};
    // Unset certificate paths leave the secure port without a listener, which the ordinary run
    // expects. LD_LIBRARY_PATH is cleared so that a different library is used only where a test
    // asks for it.
    result.environment = {{"VORNIX_STUB_CALL_LOG", callLog().string()},
                          {"QVSTORE_PATH", std::nullopt},
                          {"ADMIN_USER", std::nullopt},
                          {"ADMIN_SECRET", std::nullopt},
                          {"SSL_CERTIFICATE_PATH", std::nullopt},
                          {"SSL_PRIVATE_PATH", std::nullopt},
                          {"LD_LIBRARY_PATH", std::nullopt}};
    for (auto& entry : environment) result.environment.push_back(std::move(entry));
    result.workingDirectory = temp_.path();
    return result;
  }
  // A self-signed certificate for 127.0.0.1, made by the openssl tool.
  void makeCertificate() {
    ChildOptions openssl;
    // The key is left unencrypted so that it can be read without a passphrase, and the subject is
    // given on the command line so that openssl asks no questions.
    openssl.arguments = {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                         "-subj", "/CN=127.0.0.1", "-keyout", (temp_.path() / "key.pem").string(),
                         "-out", (temp_.path() / "cert.pem").string()};
    const ChildResult made = runChild(openssl, "", 30s);
    ASSERT_EQ(made.exitStatus, 0) << made.err;
  }

  TempDir temp_;
};

TEST_F(StandaloneTest, RunsStepByStepAndStopsInOrder) {
  // 0.2 seconds at 48000 Hz is 9600 frames or 76800 bytes, exactly 150 blocks, so the delayed copy
  // can be compared without a dropped remainder.
  const std::string input = ffmpegSine(0.2);
  const ChildResult result = runChild(options(), input);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  expectDelayedCopy(input, result.out, kDefaultDelayFrames);
  const std::vector<std::string> lines = {
      "Process version: ", "Waiting update thread\n", "Waiting update thread DONE\n", "Starting web server\n",
      "Web server listening on port 8080\n",
      // no certificate configured
      "Web server failed to listen on secure port 8443\n", "Starting web server DONE\n", "Estimated delay 5 ms\n",
      "ProcessLoop: input stopped\n", "Stopping web server\n", "Stopping web server DONE\n",
      "Stopping Update thread\n", "Stopping Update thread DONE\n"};
  expectInOrder(result.err, lines);
  // The two thread messages are looked up apart from the ordered list, so their place among the
  // other lines is left open.
  EXPECT_NE(result.err.find("vornix_StartUpdateThread (no json port)\n"), std::string::npos);
  EXPECT_NE(result.err.find("vornix_StartUpdateThread END\n"), std::string::npos);
  // Unlike the client, this program frees the parameters right after creating the instance, before
  // the web server starts.
  const std::vector<std::string> order = {"vornix_SetLogSeverity", "vornix_GetVersion", "vornix_NewParameters",
                                          "vornix_InitProcess2", "vornix_FreeParameters",
                                          "vornix_Webserver", "vornix_Webserver_Stop",
                                          "vornix_StopUpdateThread", "vornix_ExitProcess"};
  EXPECT_EQ(onlyCalls(calls(), order), order);
  EXPECT_FALSE(hasCall(calls(), "vornix_SetLoggerCallback"));
}

// The time is frames * 1000 / 48000: 256 frames give 5.33333 ms and a single frame 0.0208333 ms,
// printed with the six significant digits a C++ stream uses by default.
struct DelayLineCase {
  const char* frames;
  const char* line;
  friend void PrintTo(const DelayLineCase& delay, std::ostream* out) { *out << delay.frames << " frames"; }
};

class StandaloneDelayTest : public StandaloneTest, public ::testing::WithParamInterface<DelayLineCase> {};

TEST_P(StandaloneDelayTest, PrintsTheDelayInMilliseconds) {
  // The delay is printed before the audio loop, so empty input is enough.
  const ChildResult result = runChild(options({{"VORNIX_STUB_ESTIMATED_DELAY_FRAMES", GetParam().frames}}), "");
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.err.find(std::string(GetParam().line) + "\n"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Frames, StandaloneDelayTest,
                         ::testing::Values(DelayLineCase{"256", "Estimated delay 5.33333 ms"},
                                           DelayLineCase{"0", "Estimated delay 0 ms"},
                                           DelayLineCase{"4800", "Estimated delay 100 ms"},
                                           DelayLineCase{"1", "Estimated delay 0.0208333 ms"}));

TEST_F(StandaloneTest, DefaultStateFolderMissingGivesItsAbsolutePath) {
  // Undoes the folder made in SetUp; the test body runs after it.
  fs::remove(temp_.path() / "state");
  const ChildResult result = runChild(options(), "");
  EXPECT_EQ(result.exitStatus, 1);
  // The temporary path may pass through a symbolic link while the program reports the resolved
  // folder. The parent is resolved and the name appended because canonical fails on a path that
  // does not exist, as state no longer does.
  const std::string folder = (fs::canonical(temp_.path()) / "state").string();
  EXPECT_EQ(result.err.rfind("Storage folder '" + folder + "' is not a valid directory\nUsage: ", 0), 0u)
      << result.err;
  EXPECT_NE(result.err.find(" - QVSTORE_PATH            : path to store config [default: ./state]\n"),
            std::string::npos);
  EXPECT_FALSE(hasCall(calls(), "vornix_NewParameters"));
}

TEST_F(StandaloneTest, StoreFolderFromTheEnvironment) {
  // With the default folder gone, success can only come from the folder named in the environment.
  fs::remove(temp_.path() / "state");
  fs::create_directories(temp_.path() / "elsewhere");
  const ChildResult result = runChild(options({{"QVSTORE_PATH", (temp_.path() / "elsewhere").string()}}), "");
  EXPECT_EQ(result.exitStatus, 0) << result.err;
}

// Each case sets one knob to a value the program does not accept and gives the message that names
// both the expected and the reported figure.
struct CheckCase {
  const char* knob;
  const char* value;
  const char* line;
  friend void PrintTo(const CheckCase& check, std::ostream* out) { *out << check.knob << "=" << check.value; }
};

class StandaloneCheckTest : public StandaloneTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(StandaloneCheckTest, WrongLibraryFactEndsBeforeAnyInstance) {
  const ChildResult result = runChild(options({{GetParam().knob, GetParam().value}}), std::string(512, '\0'));
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.err.find(std::string(GetParam().line) + "\n"), std::string::npos) << result.err;
  // The check has to come before any parameters are created, so a refused library needs no
  // cleanup.
  EXPECT_FALSE(hasCall(calls(), "vornix_NewParameters"));
  EXPECT_TRUE(result.out.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Facts, StandaloneCheckTest,
    ::testing::Values(CheckCase{"VORNIX_STUB_CHUNK_SIZE", "128", "Bad library frame size, expecting '64' but has 128"},
                      CheckCase{"VORNIX_STUB_CHANNELS", "1", "Bad library channel count, expecting '2' but has 1"}));

TEST_F(StandaloneTest, LibraryBuiltFor44100HzIsRefused) {
  // The variant takes the place of the normal library through the loader path, and the sample rate
  // knob is unset so that the variant's own rate is what the program sees.
  const ChildResult result = runChild(
      options({{"LD_LIBRARY_PATH", (fs::path(PIPE_VARIANTS_DIR) / "rate_44100").string()},
               {"VORNIX_STUB_SAMPLE_RATE", std::nullopt}}),
      "");
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.err.find("Bad library sampling rate, expecting '48000' but has 44100\n"), std::string::npos)
      << result.err;
  EXPECT_FALSE(hasCall(calls(), "vornix_InitProcess2"));
}

TEST_F(StandaloneTest, HttpsListensWithATestCertificate) {
  makeCertificate();
  // The certificate and key must already exist at these paths, so makeCertificate has to run
  // before the child starts.
  ChildProcess child(options({{"SSL_CERTIFICATE_PATH", (temp_.path() / "cert.pem").string()},
                              {"SSL_PRIVATE_PATH", (temp_.path() / "key.pem").string()}}));
  child.feed(std::string(512, '\0'), /*keepOpen=*/true);
  // This line is printed after both ports have been tried, so the secure port can be contacted
  // from here on.
  ASSERT_TRUE(child.waitForStderr("Starting web server DONE\n", 10s));
  httplib::SSLClient secure("127.0.0.1", 8443);
  // A self-signed certificate has no known issuer, so with verification on the connection would be
  // refused.
  secure.enable_server_certificate_verification(false);
  secure.set_connection_timeout(2);
  secure.set_read_timeout(5);
  const auto page = secure.Get("/");
  // A failed request gives an empty result, and the left side of the test keeps it from being
  // read.
  EXPECT_TRUE(page && page->status == 200);
  child.closeInput();
  const ChildResult result = child.wait(10s);
  EXPECT_EQ(result.exitStatus, 0);
  expectInOrder(result.err, {"Web server listening on port 8080\n", "Web server listening on secure port 8443\n",
                             "Starting web server DONE\n"});
}

TEST_F(StandaloneTest, WebServerFailuresAreOnlyReported) {
  struct Case {
    const char* knob;
    const char* value;
    std::vector<std::string> lines;
    // A stop call is due only if the library returned a server. WEB_FAIL gives none, while a
    // server that merely does not listen must still be stopped.
    bool stopCall;
  } cases[] = {
      {"VORNIX_STUB_WEB_FAIL", "1", {"Starting web server\n", "Starting web server FAILED\n", "Estimated delay"}, false},
      {"VORNIX_STUB_WEB_NO_LISTEN", "all",
       {"Web server failed to listen on port 8080\n", "Web server failed to listen on secure port 8443\n",
        "Starting web server DONE\n"},
       true},
      {"VORNIX_STUB_WEB_NO_LISTEN", "https",
       {"Web server listening on port 8080\n", "Web server failed to listen on secure port 8443\n",
        "Starting web server DONE\n", "Estimated delay"},
       true},
  };
  for (const auto& failure : cases) {
    SCOPED_TRACE(failure.knob);
    // Without this, the stop call recorded in the second round would satisfy the check in the
    // third.
    fs::remove(callLog());
    const ChildResult result = runChild(options({{failure.knob, failure.value}}), std::string(1024, '\0'));
    EXPECT_EQ(result.exitStatus, 0);
    // Both blocks are still processed with status 0, whereas the client program treats a failed
    // web server on its port as fatal.
    EXPECT_EQ(result.out.size(), 1024u);
    expectInOrder(result.err, failure.lines);
    EXPECT_EQ(hasCall(calls(), "vornix_Webserver_Stop"), failure.stopCall);
  }
}

TEST_F(StandaloneTest, NotReadyUpdateLoopIsReportedAndProcessingGoesOn) {
  // The update loop never becomes ready, so the program has to reach its own timeout before it
  // goes on.
  const ChildResult result = runChild(options({{"VORNIX_STUB_NEVER_READY", "1"}}), std::string(512, '\0'));
  EXPECT_EQ(result.exitStatus, 0);
  // The closing DONE line follows the timeout message, and the block of input is processed as
  // usual.
  expectInOrder(result.err, {"Waiting update thread\n", "Timeout to create the process instance\n",
                             "Waiting update thread DONE\n"});
  EXPECT_EQ(result.out.size(), 512u);
}

TEST_F(StandaloneTest, FailedInstanceEndsWithStatusOne) {
  const ChildResult result = runChild(options({{"VORNIX_STUB_FAIL_INIT", "1"}}), "");
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.err.find("Failed to create the process instance\n"), std::string::npos);
  // The parameters are freed even though no instance came out of them. The extra parentheses
  // around the vector keep the macro from splitting it at its comma.
  EXPECT_EQ(onlyCalls(calls(), {"vornix_InitProcess2", "vornix_FreeParameters"}),
            (std::vector<std::string>{"vornix_InitProcess2", "vornix_FreeParameters"}));
}

}  // namespace
}  // namespace pipe_test
