// pipe-processor-client as a real child process with real pipes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "pipe_test_support.h"

namespace pipe_test {
namespace {

using namespace std::chrono_literals;

// Runs the client program as a child process in a temporary folder, feeds raw audio to its
// standard input and checks exit status, output bytes, error text and the stub library's call log.
// The fixture supplies the launch options and the log's path; the parameterized suites add their
// own cases. runChild takes a child to its end, while a test that must talk to the running program
// holds a ChildProcess and closes its input when done. A taken port 8080 ends the program with
// status 1, so these tests must not run side by side on one host.
class ClientTest : public ::testing::Test {
 protected:
  ChildOptions options(std::vector<std::pair<std::string, std::optional<std::string>>> environment = {}) const {
    ChildOptions result;
    result.arguments = {PIPE_CLIENT_PROGRAM};
    // An entry without a value stands for a variable that must be unset in the child, so the shell
    // that runs the tests cannot switch on storage or admin parameters.
    result.environment = {{"VORNIX_STUB_CALL_LOG", callLog().string()},
                          {"QVSTORE_PATH", std::nullopt},
                          {"ADMIN_USER", std::nullopt},
                          {"ADMIN_SECRET", std::nullopt}};
    // The caller's entries go after the defaults, so a name such as ADMIN_USER can be listed
    // twice; the tests rely on the later entry winning.
    for (auto& entry : environment) result.environment.push_back(std::move(entry));
    result.workingDirectory = temp_.path();
    return result;
  }
  // Runs within one test share this path, so a test that looks at a single run's calls has to
  // remove the file first.
  std::filesystem::path callLog() const { return temp_.path() / "calls.log"; }
  // The log is read again at each call, so ask only after the child has got far enough to write
  // what is being checked.
  std::vector<std::string> calls() const { return callNames(callLog()); }

  TempDir temp_;
};

// A block is 512 bytes: 64 frames of two 4-byte floats. The expected output is the input rounded
// down to whole blocks, so 1000 bytes in give 512 out.
struct BlockCase {
  std::size_t inputBytes;
  std::size_t outputBytes;
  friend void PrintTo(const BlockCase& blocks, std::ostream* out) { *out << blocks.inputBytes << " bytes"; }
};

class ClientBlocksTest : public ClientTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(ClientBlocksTest, WholeBlocksOutTrailingPartDropped) {
  const BlockCase blocks = GetParam();
  std::string input(blocks.inputBytes, '\0');
  // The index counts bytes and moves one float at a time, giving small values from 0 to 0.096; at
  // byte 100 the sample is 0.001 * (100 % 97) = 0.003.
  for (std::size_t i = 0; i < input.size(); i += sizeof(float)) {
    const float sample = 0.001f * static_cast<float>(i % 97);
    // The last float may be cut short: with 511 bytes the final step starts at 508 and copies only
    // 3, which keeps the write inside the string.
    std::memcpy(&input[i], &sample, std::min(sizeof(float), input.size() - i));
  }
  const ChildResult result = runChild(options(), input);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // Only the amount is compared here; the delay tests compare the samples themselves.
  EXPECT_EQ(result.out.size(), blocks.outputBytes);
  expectInOrder(result.err, {"ProcessLoop: input stopped\n", "Stopping now\n", "End\n"});
}

// The cases cover no input, one byte less than a block, exactly one block, a partial second block
// and long runs. The last sends 153603 bytes and expects 153600, the 3 extra bytes being dropped.
INSTANTIATE_TEST_SUITE_P(Sizes, ClientBlocksTest,
                         ::testing::Values(BlockCase{0, 0}, BlockCase{511, 0}, BlockCase{512, 512},
                                           BlockCase{1000, 512}, BlockCase{512 * 77, 512 * 77},
                                           BlockCase{512 * 300 + 3, 512 * 300}));

// The delay is held twice because the environment carries text while the comparison needs a
// number. Without a knob the library keeps its own default.
struct DelayCase {
  std::optional<std::string> delayKnob;
  unsigned delayFrames;
  friend void PrintTo(const DelayCase& delay, std::ostream* out) { *out << delay.delayFrames << " frames"; }
};

class ClientDelayTest : public ClientTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(ClientDelayTest, OutputIsTheInputDelayedByTheLibrarysDelay) {
  const std::string input = ffmpegSine(0.5);
  // Half a second at 48000 Hz is 24000 frames of 8 bytes, 192000 bytes or exactly 375 blocks, so
  // no trailing part is dropped and the whole output can be compared.
  ASSERT_EQ(input.size(), 24000u * 8);
  const ChildResult result =
      runChild(options({{"VORNIX_STUB_ESTIMATED_DELAY_FRAMES", GetParam().delayKnob}}), input);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  expectDelayedCopy(input, result.out, GetParam().delayFrames);
}

// The longest delay, 4800 frames, is 100 ms, well inside the half second of sound, so delayed
// signal is still there to compare.
INSTANTIATE_TEST_SUITE_P(Delays, ClientDelayTest,
                         ::testing::Values(DelayCase{std::nullopt, kDefaultDelayFrames}, DelayCase{"0", 0},
                                           DelayCase{"100", 100}, DelayCase{"4800", 4800}));

TEST_F(ClientTest, StartsInOrderAndStopsWebServerBeforeUpdateLoop) {
  const ChildResult result =
      runChild(options({{"ADMIN_USER", "admin"}, {"ADMIN_SECRET", "s3cret-value"}}), std::string(4096, '\0'));
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // SetParameter stands twice, once for each admin variable. The client that asks for the
  // processor name is created and deleted before shutdown starts, the web server stops before the
  // update thread, and the parameters are freed last.
  const std::vector<std::string> expected = {
      "vornix_SetLogSeverity",    "vornix_SetLoggerCallback", "vornix_NewParameters",
      "vornix_SetParameter",      "vornix_SetParameter",      "vornix_InitProcess3",
      "vornix_WaitUpdateThreadReady", "vornix_Webserver",
      "vornix_Webserver_Status",  "vornix_NewClient",         "vornix_ProcessJson",
      "vornix_FreeJsonAnswer",    "vornix_DeleteClient",      "vornix_Webserver_Stop",
      "vornix_StopUpdateThread",  "vornix_ExitProcess",       "vornix_FreeParameters"};
  // Filtering by the expected names leaves out other library calls, so the audio calls between
  // start and stop do not disturb the comparison.
  EXPECT_EQ(onlyCalls(calls(), expected), expected) << readFile(callLog());
  // The secret reaches the child through the environment and must show up neither in the recorded
  // call arguments nor in the program's messages.
  EXPECT_EQ(readFile(callLog()).find("s3cret-value"), std::string::npos);
  EXPECT_EQ(result.err.find("s3cret-value"), std::string::npos);
  EXPECT_NE(result.err.find("Request for processor name returned {\"get\":{\"processorname\":\"VORNIX.ZQ Stand-in\"}}\n"),
            std::string::npos)
      << result.err;
}

TEST_F(ClientTest, OnlyTheAdminVariablesThatAreSetBecomeParameters) {
  const ChildResult result = runChild(options({{"ADMIN_USER", "admin"}}), "");
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // The raw log is read here because the parameter's name is among the call's arguments, which the
  // list of call names does not give.
  std::ifstream log(callLog());
  std::vector<std::string> parameterLines;
  for (std::string line; std::getline(log, line);) {
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test.
    if (line.rfind("vornix_SetParameter", 0) == 0) parameterLines.push_back(line);
  }
  // A fatal check, since the next line indexes the first element.
  ASSERT_EQ(parameterLines.size(), 1u);
  EXPECT_NE(parameterLines[0].find("ADMIN_USER"), std::string::npos);
}

TEST_F(ClientTest, WebInterfaceAnswersWhileRunning) {
  ChildProcess child(options());
  // Ten blocks go in and the pipe stays open, so the child sees no end of input and keeps its web
  // server up during the requests.
  child.feed(std::string(512 * 10, '\0'), /*keepOpen=*/true);
  // This message follows the start of the web server, so once it appears the port can be contacted
  // without retrying.
  ASSERT_TRUE(child.waitForStderr("Request for processor name returned", 10s));
  httplib::Client client("127.0.0.1", 8080);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  const auto page = client.Get("/");
  // The result is empty when the request itself fails, so it has to be tested before its status is
  // read.
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  const auto answer = client.Post("/json", R"({"get":{"processorname":null}})", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"get":{"processorname":"VORNIX.ZQ Stand-in"}})");
  // End of input is what lets the processing loop finish; without it the wait below would run into
  // its limit.
  child.closeInput();
  const ChildResult result = child.wait(10s);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out.size(), 512u * 10);
}

// Holds 127.0.0.1:8080 so the library's web server cannot listen there.
class PortHolder {
 public:
  PortHolder() {
    // Close-on-exec keeps the descriptor out of the child, which would otherwise hold the port
    // itself.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Earlier tests leave connections of port 8080 in TIME_WAIT; a listening
    // socket still blocks the library's bind with or without this.
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8080);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Both steps must succeed. On Linux sockets with SO_REUSEADDR may share a bound port until one
    // of them listens, so binding alone would not keep the library out.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0;
  }
  // Closing the socket gives the port back to the tests that follow.
  ~PortHolder() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Each case makes the web server fail in one way. idGiven tells whether the library had already
// handed out a server id, which decides if a stop call for it is due.
struct WebFailureCase {
  const char* name;
  std::optional<std::string> failKnob;
  std::optional<std::string> noListenKnob;
  bool holdPort;
  bool idGiven;
  friend void PrintTo(const WebFailureCase& failure, std::ostream* out) { *out << failure.name; }
};

class ClientWebFailureTest : public ClientTest, public ::testing::WithParamInterface<WebFailureCase> {};

TEST_P(ClientWebFailureTest, FailsWithStatusOneAndStopsTheGivenId) {
  const WebFailureCase failure = GetParam();
  // Declared at test scope so that the port stays taken until the child has ended, and filled only
  // in the case that needs it.
  std::optional<PortHolder> port;
  if (failure.holdPort) {
    port.emplace();
    ASSERT_TRUE(port->bound()) << "port 8080 busy outside the test";
  }
  const ChildResult result = runChild(
      options({{"VORNIX_STUB_WEB_FAIL", failure.failKnob}, {"VORNIX_STUB_WEB_NO_LISTEN", failure.noListenKnob}}),
      std::string(512, '\0'));
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  EXPECT_NE(result.err.find("Failed to create the web server on port 8080\n"), std::string::npos) << result.err;
  // The program must give up before its audio loop, so the block waiting on its input yields no
  // output either.
  EXPECT_EQ(result.err.find("ProcessLoop"), std::string::npos);
  EXPECT_TRUE(result.out.empty());
  const auto recorded = calls();
  EXPECT_EQ(hasCall(recorded, "vornix_Webserver_Stop"), failure.idGiven);
  // Whatever the cause, the update thread, the instance and the parameters are still released, in
  // this order.
  const std::vector<std::string> stops = {"vornix_StopUpdateThread", "vornix_ExitProcess", "vornix_FreeParameters"};
  EXPECT_EQ(onlyCalls(recorded, stops), stops);
}

// PortTaken and NotListening get an id and so expect the stop call; NoServer gets none and expects
// no such call. The names become part of the test names, where GoogleTest accepts no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Causes, ClientWebFailureTest,
                         ::testing::Values(WebFailureCase{"PortTaken", std::nullopt, std::nullopt, true, true},
                                           WebFailureCase{"NotListening", std::nullopt, "http", false, true},
                                           WebFailureCase{"NoServer", "1", std::nullopt, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTest, HelpInAnyCaseShowsUsageOnly) {
  for (const char* option : {"-h", "-H", "--help", "--HELP", "--Help"}) {
    SCOPED_TRACE(option);
    auto run = options();
    run.arguments.push_back(option);
    // Whatever comes after the help option must not change the result.
    run.arguments.push_back("ignored");
    const ChildResult result = runChild(run, "");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err.rfind(std::string("Usage: ") + PIPE_CLIENT_PROGRAM + "\n", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(" - QVSTORE_PATH            : path to store config [default: (no storage)]\n"),
              std::string::npos);
    EXPECT_NE(result.err.find("ffmpeg -re -i file.wav -ar 48000 -ac 2 -f f32le - | " +
                              std::string(PIPE_CLIENT_PROGRAM) + " | ffplay -f f32le -ar 48000 -ac 2 -i -\n"),
              std::string::npos)
        << result.err;
    // The log is not removed between rounds, so an instance created for one spelling would fail
    // the later rounds too.
    EXPECT_FALSE(hasCall(calls(), "vornix_NewParameters"));
  }
}

TEST_F(ClientTest, OtherFirstArgumentIsIgnored) {
  auto run = options();
  run.arguments.push_back("--bogus");
  const ChildResult result = runChild(run, std::string(1024, '\0'));
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // Two whole blocks come back, which shows the unknown option did not stop normal processing.
  EXPECT_EQ(result.out.size(), 1024u);
}

TEST_F(ClientTest, StoreFolderMustBeAnExistingDirectory) {
  const auto file = temp_.path() / "not-a-folder";
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before a child looks at it.
  std::ofstream(file) << "x";
  // A path that exists but is a plain file and a path that does not exist must both be refused
  // with the same message, before any instance is set up.
  for (const auto& path : {file, temp_.path() / "missing"}) {
    SCOPED_TRACE(path);
    const ChildResult result = runChild(options({{"QVSTORE_PATH", path.string()}}), "");
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err.rfind("Storage folder '" + path.string() + "' is not a valid directory\nUsage: ", 0), 0u)
        << result.err;
    EXPECT_FALSE(hasCall(calls(), "vornix_NewParameters"));
  }
}

TEST_F(ClientTest, ExistingStoreFolderRuns) {
  const auto folder = temp_.path() / "store";
  std::filesystem::create_directory(folder);
  const ChildResult result = runChild(options({{"QVSTORE_PATH", folder.string()}}), std::string(512, '\0'));
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out.size(), 512u);
}

TEST_F(ClientTest, InstanceThatFailsOrIsNotReadyEndsWithStatusOne) {
  for (const char* knob : {"VORNIX_STUB_FAIL_INIT", "VORNIX_STUB_NEVER_READY"}) {
    SCOPED_TRACE(knob);
    // Both rounds write to one log; removing it keeps the first round's calls from answering for
    // the second.
    std::filesystem::remove(callLog());
    const ChildResult result = runChild(options({{knob, "1"}}), "");
    EXPECT_EQ(result.exitStatus, 1);
    const auto creating = result.err.find("Creating\n");
    ASSERT_NE(creating, std::string::npos) << result.err;
    // The search starts at the position found above, so the failure must be reported after the
    // creation message; that is why a missing first message is fatal.
    EXPECT_NE(result.err.find("Failed to create the processing instance\n", creating), std::string::npos)
        << result.err;
    EXPECT_FALSE(hasCall(calls(), "vornix_Webserver"));
    // Even when creation fails, freeing the parameters has to be the last library call.
    EXPECT_EQ(calls().back(), "vornix_FreeParameters");
  }
}

// A reader of standard output that has gone shows as a failed write, whatever
// SIGPIPE's disposition was when the program started: the loop ends and the
// instance is stopped in order, status 0.
TEST_F(ClientTest, ClosedOutputEndsTheLoop) {
  for (bool sigpipeIgnored : {true, false}) {
    SCOPED_TRACE(sigpipeIgnored ? "SIGPIPE inherited ignored" : "SIGPIPE inherited at its default");
    auto run = options();
    run.stdoutClosed = true;
    run.ignoreSigpipe = sigpipeIgnored;
    // This is 1024 blocks, more than the 64 KiB a Linux pipe holds by default, so the input cannot
    // all wait in the pipe before the child starts reading.
    const ChildResult result = runChild(run, std::string(512 * 1024, '\0'));
    EXPECT_FALSE(result.timedOut);
    // A child killed by SIGPIPE would not count as exited, so this tells a handled write error
    // from death by signal.
    EXPECT_TRUE(result.exited) << "ended by signal " << result.signal << "\n" << result.err;
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    expectInOrder(result.err, {"Failed to write audio output\n", "Stopping now\n", "End\n"});
  }
}

}  // namespace
}  // namespace pipe_test
