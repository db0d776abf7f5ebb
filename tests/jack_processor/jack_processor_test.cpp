// jack-processor as a real child process against a private jackd with the
// dummy driver: audio through the JACK graph, the JACK failure paths, the
// library check, the web server and JSON port, the options and the stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "support/json_line_burst.h"
#include "support/stalled_pipe.h"
#include "child_process.h"
#include "jack_test_server.h"
#include "signal_clients.h"

extern char** environ;

namespace vornix::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kProgram = JACK_PROCESSOR_PATH;
// The library's estimated delay when nothing else is asked for.
constexpr unsigned kDefaultLibraryDelayFrames = 240;

// An owned socket descriptor.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// One request line to the TCP JSON port of 127.0.0.1; the answer line, or
// nothing when no answer came within the timeout.
std::optional<std::string> jsonRequest(std::uint16_t port, const std::string& request,
                                       std::chrono::milliseconds timeout) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopbackAddress(port);
  if (connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
  const std::string line = request + "\n";
  if (send(socket.fd(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return std::nullopt;
  }
  std::string answer;
  const auto deadline = Clock::now() + timeout;
  while (answer.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd readable{socket.fd(), POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[1024];
    const ssize_t count = recv(socket.fd(), buffer, sizeof buffer, 0);
    if (count <= 0) return std::nullopt;
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  return answer.substr(0, answer.find('\n'));
}

// Waits (bounded) until the JSON port answers a request.
std::optional<std::string> jsonRequestWhenReady(std::uint16_t port, const std::string& request) {
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    if (auto answer = jsonRequest(port, request, 2s)) return answer;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::vector<std::string> readLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Index of the first call-log line naming `call`, or -1.
long callIndex(const std::vector<std::string>& calls, const std::string& call) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == call || calls[i].rfind(call + " ", 0) == 0) return static_cast<long>(i);
  }
  return -1;
}

// The time of day of a log line ("YYYY-MM-DD hh:mm:ss.mmm ..."), in seconds.
double secondsOfDay(const std::string& line) {
  int hours = 0, minutes = 0, seconds = 0, milliseconds = 0;
  std::sscanf(line.c_str() + 11, "%d:%d:%d.%d", &hours, &minutes, &seconds, &milliseconds);
  return hours * 3600.0 + minutes * 60.0 + seconds + milliseconds / 1000.0;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class JackProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workDir_ = std::filesystem::temp_directory_path() / uniqueJackName("vxjp_work");
    std::filesystem::create_directories(workDir_ / "state");
    callLog_ = workDir_ / "calls.log";
    jsonPort_ = vornix::testsupport::freeLoopbackTcpPort();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(workDir_, ignored);
  }

  // A hermetic environment: the given server, no automatic server start, a
  // private state folder, a free JSON port, every VERB5 line, no inherited
  // ports or library knobs.
  EnvironmentChanges environmentFor(const std::string& serverName) const {
    EnvironmentChanges changes = {
        {"JACK_DEFAULT_SERVER", serverName},
        {"JACK_NO_START_SERVER", "1"},
        {"JACK_NO_AUDIO_RESERVATION", "1"},
        {"STATE_DIR", (workDir_ / "state").string()},
        {"PROC_PORT", std::to_string(jsonPort_)},
        {"PROC_VERB", "-vvvvv"},
        {"HTTP_PORT", std::nullopt},
        {"HTTPS_PORT", std::nullopt},
        {"VORNIX_STUB_CALL_LOG", callLog_.string()},
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (text.rfind("VORNIX_STUB_", 0) == 0 && text.rfind("VORNIX_STUB_CALL_LOG=", 0) != 0) {
        changes[text.substr(0, text.find('='))] = std::nullopt;
      }
    }
    return changes;
  }

  // Runs the program as client clientName_ (options given later win).
  std::unique_ptr<ChildProcess> startProcessor(const EnvironmentChanges& changes,
                                               std::vector<std::string> options = {},
                                               const std::filesystem::path& stderrFile = {}) const {
    options.insert(options.begin(), {kProgram, "-C", clientName_});
    return std::make_unique<ChildProcess>(kProgram, options, changes, stderrFile);
  }

  // "<processor client>:<port>".
  std::string port(const char* name) const { return clientName_ + ":" + name; }

  // SIGINT, then the orderly end with status 0.
  static void interruptAndExpectOrderlyEnd(ChildProcess& processor) {
    processor.sendSignal(SIGINT);
    const auto status = processor.waitForExit(3s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGINT\n" << processor.stderrText();
    EXPECT_EQ(*status, 0) << processor.stderrText();
  }

  std::vector<std::string> calls() const { return readLines(callLog_); }

  std::filesystem::path workDir_;
  std::filesystem::path callLog_;
  // libjack names a client's notification socket after the client alone, so
  // clients of the same name on two servers of this machine collide: every
  // client of the tests gets a name of its own.
  std::string clientName_ = uniqueJackName("vornix");
  std::uint16_t jsonPort_ = 0;
};

// ---- audio through a real JACK graph -----------------------------------------

struct GraphCase {
  unsigned periodFrames;
  unsigned libraryDelayFrames;  // the library's estimated delay
};

void PrintTo(const GraphCase& graph, std::ostream* out) {
  *out << graph.periodFrames << "-frame period, " << graph.libraryDelayFrames << "-frame delay";
}

class JackProcessorAudioTest : public JackProcessorTest, public ::testing::WithParamInterface<GraphCase> {};

// feeder -> jack-processor -> recorder: JACK orders the graph by its
// connections, so within one cycle the processor reads what the feeder wrote
// and the recorder what the processor wrote. The only delay left is the
// library's own, which the frame times of both test clients measure exactly.
// Connects feeder -> processor -> recorder on the server, records and checks
// that the recording is the signal delayed by exactly the library's delay.
// JACK orders the graph by its connections, so within one cycle the processor
// reads what the feeder wrote and the recorder what the processor wrote. The
// only delay left is the library's own, which the frame times of both test
// clients measure exactly.
void expectSignalThroughProcessor(const JackTestServer& server, const std::string& processorClient,
                                  unsigned libraryDelayFrames) {
  constexpr std::size_t kRecordedFrames = 16384;
  SignalFeeder feeder(uniqueJackName("feed"), server.name());
  SignalRecorder recorder(uniqueJackName("record"), server.name(), kRecordedFrames);
  TestJackClient connector(uniqueJackName("connect"), server.name());
  for (std::size_t c = 0; c < 2; ++c) {
    const std::string n = std::to_string(c + 1);
    // JACK refuses connections to a client that is not active yet.
    ASSERT_TRUE(waitUntil([&] { return connector.connect(feeder.portName(c), processorClient + ":in_" + n); }, 10s));
    ASSERT_TRUE(connector.connect(processorClient + ":out_" + n, recorder.portName(c)));
  }
  const unsigned connectedAtCycle = feeder.cycles();
  ASSERT_TRUE(waitUntil([&] { return feeder.cycles() >= connectedAtCycle + 4; }, 5s));
  recorder.start();
  feeder.start();
  ASSERT_TRUE(waitUntil([&] { return recorder.full(); }, 20s)) << "recording did not finish";
  ASSERT_TRUE(feeder.started());

  // Recorded frame j was written at frame time recordStart + j; it holds the
  // input of libraryDelay frames earlier, i.e. signal frame
  // recordStart + j - libraryDelay - feederStart (silence before frame 0).
  // Frame times wrap at 2^32; either client may have started first.
  const long offset =
      static_cast<long>(static_cast<std::int32_t>(recorder.startFrameTime() - feeder.startFrameTime())) -
      static_cast<long>(libraryDelayFrames);
  std::size_t checkedSignalFrames = 0;
  for (std::size_t c = 0; c < 2; ++c) {
    SCOPED_TRACE("channel " + std::to_string(c));
    const std::vector<float>& recorded = recorder.channel(c);
    std::size_t mismatches = 0;
    for (std::size_t j = 0; j < recorded.size() && mismatches < 5; ++j) {
      const long signalFrame = offset + static_cast<long>(j);
      const float expected = signalFrame < 0 ? 0.0f : testSignal(static_cast<std::size_t>(signalFrame), c);
      if (signalFrame >= 0) ++checkedSignalFrames;
      if (recorded[j] != expected) {
        ++mismatches;
        ADD_FAILURE() << "frame " << j << " (signal frame " << signalFrame << "): " << recorded[j] << " != "
                      << expected;
      }
    }
  }
  // Most of the recording must be signal, not leading silence.
  EXPECT_GT(checkedSignalFrames, kRecordedFrames);
}

TEST_P(JackProcessorAudioTest, RecordingIsTheSignalDelayedByTheLibrary) {
  const GraphCase graph = GetParam();
  // No physical ports, so nothing else is summed into the processor's inputs.
  JackTestServer server({.sampleRate = 48000, .periodFrames = graph.periodFrames, .capturePorts = 0,
                         .playbackPorts = 0});
  EnvironmentChanges changes = environmentFor(server.name());
  changes["VORNIX_STUB_ESTIMATED_DELAY_FRAMES"] = std::to_string(graph.libraryDelayFrames);
  auto processor = startProcessor(changes);
  // Logged after activation: the process callback runs from here on.
  ASSERT_TRUE(processor->waitForStderr("JACK: no physical playback ports", 10s)) << processor->stderrText();
  expectSignalThroughProcessor(server, clientName_, graph.libraryDelayFrames);
  interruptAndExpectOrderlyEnd(*processor);
}

// Nobody reads standard error (its pipe is full before the program starts)
// and the instance logs a burst of changes far beyond the log's buffer: the
// audio through the graph stays exact and the JSON port answers. Once read,
// the lines come in order, with one line for those that were dropped.
TEST_F(JackProcessorTest, AudioGoesThroughWhileNobodyReadsStandardError) {
  JackTestServer server({.periodFrames = 256, .capturePorts = 0, .playbackPorts = 0});
  testsupport::StalledPipe stderrPipe;
  auto processor = startProcessor(environmentFor(server.name()), {}, stderrPipe.writerPath());
  stderrPipe.childStarted();
  constexpr int kChanges = 10000;
  ASSERT_TRUE(jsonRequestWhenReady(jsonPort_, R"({"get":{"processorname":null}})").has_value());
  EXPECT_EQ(testsupport::sendJsonLines(jsonPort_, testsupport::r128Toggles(kChanges), 30s), kChanges);
  expectSignalThroughProcessor(server, clientName_, kDefaultLibraryDelayFrames);

  stderrPipe.startReading();
  EXPECT_TRUE(stderrPipe.waitFor("WARN  Dropped ", 10s));
  processor->sendSignal(SIGINT);
  EXPECT_EQ(processor->waitForExit(5s).value_or(-1), 0);
  const std::string err = stderrPipe.textAtEnd(10s);
  const std::size_t dropped = err.find("WARN  Dropped ");
  EXPECT_EQ(err.find("WARN  Dropped ", dropped + 1), std::string::npos) << "more than one line for dropped lines";
  EXPECT_LT(err.find("INFO  TOLVEX VORNIX.ZQ Version"), dropped);
  EXPECT_LT(dropped, err.find("VERB5 MAIN stopping\n"));
  EXPECT_LT(err.find("VERB5 MAIN stopping\n"), err.find("VERB5 MAIN exiting now\n"));
  EXPECT_NE(err.find("VERB5 MAIN exiting now\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Periods, JackProcessorAudioTest,
                         ::testing::Values(GraphCase{64, 240}, GraphCase{256, 100}, GraphCase{1024, 0},
                                           GraphCase{1024, 1500}),
                         [](const auto& info) {
                           return "period" + std::to_string(info.param.periodFrames) + "_delay" +
                                  std::to_string(info.param.libraryDelayFrames);
                         });

// A cycle of 32 frames cannot be cut into 64-frame blocks: the callback
// writes silence and stays in the graph (a failed cycle would make JACK drop
// the client for good), so connections to it work and carry silence.
TEST_F(JackProcessorTest, PeriodNotAMultipleOf64IsSilenced) {
  JackTestServer server({.periodFrames = 32, .capturePorts = 0, .playbackPorts = 0});
  auto processor = startProcessor(environmentFor(server.name()));
  ASSERT_TRUE(processor->waitForStderr("ERROR JACK bad number of frames 32 (expect a multiple of 64)\n", 10s))
      << processor->stderrText();

  SignalFeeder feeder(uniqueJackName("feed"), server.name());
  SignalRecorder recorder(uniqueJackName("record"), server.name(), 4800);
  TestJackClient connector(uniqueJackName("connect"), server.name());
  ASSERT_TRUE(connector.connect(feeder.portName(0), port("in_1")));
  ASSERT_TRUE(connector.connect(port("out_1"), recorder.portName(0)));
  const unsigned connectedAtCycle = feeder.cycles();
  ASSERT_TRUE(waitUntil([&] { return feeder.cycles() >= connectedAtCycle + 4; }, 5s));
  feeder.start();
  recorder.start();
  ASSERT_TRUE(waitUntil([&] { return recorder.full(); }, 10s));
  for (float sample : recorder.channel(0)) ASSERT_EQ(sample, 0.0f);

  // The period stays unfit: the cycles silenced since are reported once the
  // interval is over, not before.
  const std::string repeated = " more cycles silenced\n";
  ASSERT_TRUE(processor->waitForStderr(repeated, 15s)) << processor->stderrText();
  interruptAndExpectOrderlyEnd(*processor);
  const std::string log = processor->stderrText();
  EXPECT_EQ(log.find("JACK: cannot activate client"), std::string::npos) << log;
  EXPECT_NE(log.find("MAIN exiting now"), std::string::npos) << log;
  const std::size_t first = log.rfind('\n', log.find("ERROR JACK bad number of frames 32")) + 1;
  const std::size_t second = log.rfind('\n', log.find(repeated)) + 1;
  double apart = secondsOfDay(log.substr(second)) - secondsOfDay(log.substr(first));
  if (apart < 0) apart += 24 * 3600;  // across midnight
  EXPECT_GE(apart, 5.0 - 0.002) << log;
  EXPECT_LT(apart, 5.0 + 5.0) << log;
}

// The latest round-trip figure jack_iodelay has printed ("   496.000 frames
// 10.333 ms total roundtrip latency"), once it has printed two: the first
// may come from the moment the loop was closed.
std::optional<double> settledRoundTripFrames(const std::string& output) {
  std::vector<double> frames;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" ms total roundtrip latency") == std::string::npos) continue;
    std::istringstream words(line);
    double value = 0;
    std::string unit;
    if (words >> value >> unit && unit == "frames") frames.push_back(value);
  }
  if (frames.size() < 2) return std::nullopt;
  return frames.back();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The period goes 256 -> 32 -> 256 while the processor runs, as jack_bufsize
// does it. The unfit period is reported once, not once a second, and
// afterwards jack_iodelay, looped through the processor, measures one period
// (JACK's loop delay) plus the library's delay again: the client never left
// the graph.
TEST_F(JackProcessorTest, ProcessingResumesWhenThePeriodFitsAgain) {
  constexpr unsigned kPeriodFrames = 256;
  constexpr unsigned kLibraryDelayFrames = 240;
  JackTestServer server({.periodFrames = kPeriodFrames, .capturePorts = 0, .playbackPorts = 0});
  EnvironmentChanges changes = environmentFor(server.name());
  changes["VORNIX_STUB_ESTIMATED_DELAY_FRAMES"] = std::to_string(kLibraryDelayFrames);
  auto processor = startProcessor(changes);
  ASSERT_TRUE(processor->waitForStderr("JACK: no physical playback ports", 10s)) << processor->stderrText();

  const auto setPeriod = [&](unsigned frames) {
    ChildProcess bufsize("jack_bufsize", {"jack_bufsize", std::to_string(frames)}, changes);
    return bufsize.waitForExit(10s) == 0;
  };
  const std::string refused = "ERROR JACK bad number of frames 32 (expect a multiple of 64)";
  ASSERT_TRUE(setPeriod(32));
  ASSERT_TRUE(processor->waitForStderr(refused + "\n", 10s)) << processor->stderrText();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(occurrences(processor->stderrText(), refused), 1u) << processor->stderrText();
  ASSERT_TRUE(setPeriod(kPeriodFrames));

  // jack_iodelay prints with stdio: line-buffered, so its figures arrive as
  // it measures them.
  ChildProcess iodelay("stdbuf", {"stdbuf", "-oL", "jack_iodelay"}, changes);
  TestJackClient connector(uniqueJackName("connect"), server.name());
  // JACK refuses connections to a client that is not active yet; the
  // processor's side must accept them from the start.
  ASSERT_TRUE(waitUntil([&] { return connector.connect("jack_delay:out", port("in_1")); }, 5s))
      << iodelay.stderrText() << processor->stderrText();
  ASSERT_TRUE(connector.connect(port("out_1"), "jack_delay:in")) << processor->stderrText();
  std::optional<double> roundTripFrames;
  ASSERT_TRUE(waitUntil(
      [&] {
        roundTripFrames = settledRoundTripFrames(iodelay.stdoutText());
        return roundTripFrames.has_value();
      },
      10s))
      << iodelay.stdoutText();
  EXPECT_NEAR(*roundTripFrames, kPeriodFrames + kLibraryDelayFrames, 1.0) << iodelay.stdoutText();
  const std::vector<std::string> connected = connector.connections(port("out_1"));
  EXPECT_EQ(connected, std::vector<std::string>{"jack_delay:in"});
  iodelay.sendSignal(SIGTERM);
  EXPECT_TRUE(iodelay.waitForExit(5s).has_value());

  interruptAndExpectOrderlyEnd(*processor);
  // The cycles silenced after the first line are counted in a later one.
  const std::string log = processor->stderrText();
  EXPECT_NE(log.find(refused + ": "), std::string::npos) << log;
  EXPECT_NE(log.find(" more cycles silenced\n"), std::string::npos) << log;
}

// ---- JACK server situations ----------------------------------------------------

struct ClientNotStartedCase {
  const char* name;
  std::optional<JackServerOptions> server;  // none: no server at all
  std::vector<std::string> expectedLines;
};

void PrintTo(const ClientNotStartedCase& param, std::ostream* out) { *out << param.name; }

class JackProcessorClientNotStartedTest : public JackProcessorTest,
                                          public ::testing::WithParamInterface<ClientNotStartedCase> {};

// Without a JACK client the program did not do its job: it ends in order
// (instance stopped) with status 255.
TEST_P(JackProcessorClientNotStartedTest, EndsInOrderWithStatus255) {
  std::optional<JackTestServer> server;
  if (GetParam().server) server.emplace(*GetParam().server);
  auto processor = startProcessor(environmentFor(server ? server->name() : uniqueJackName("vxjt_absent")));
  const auto status = processor->waitForExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 255);
  const std::string log = processor->stderrText();
  for (const std::string& line : GetParam().expectedLines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_LT(log.find("MAIN stopping"), log.find("MAIN exiting now")) << log;
  const auto calls = this->calls();
  EXPECT_GE(callIndex(calls, "vornix_ExitProcess"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, JackProcessorClientNotStartedTest,
    ::testing::Values(
        ClientNotStartedCase{"NoServer",
                             std::nullopt,
                             {"ERROR jack_client_open() failed, status = 0x11\n",
                              "ERROR Unable to connect to JACK server\n"}},
        // Room for in_1 and in_2 only.
        ClientNotStartedCase{"PortsNotRegistered",
                             JackServerOptions{.capturePorts = 0, .playbackPorts = 0, .portMax = 2},
                             {"ERROR not enough JACK ports available\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JackProcessorTest, ServerGoingAwayStopsTheProgram) {
  JackTestServer server({});
  auto processor = startProcessor(environmentFor(server.name()));
  ASSERT_TRUE(processor->waitForStderr("JACK engine sample rate: 48000", 10s)) << processor->stderrText();
  std::this_thread::sleep_for(200ms);
  server.stop();
  // Up to a second to notice, up to 2 s for a close libjack does not finish,
  // then the instance's stop: a margin a loaded (sanitizer) machine keeps.
  const auto status = processor->waitForExit(10s);
  ASSERT_TRUE(status.has_value()) << "still running without its server\n" << processor->stderrText();
  EXPECT_EQ(*status, 0);
  const std::string log = processor->stderrText();
  EXPECT_NE(log.find("MAIN stopping"), std::string::npos) << log;
  EXPECT_NE(log.find("MAIN exiting now"), std::string::npos) << log;
}

enum class StopOrder {
  ServerFirst,     // both running: the server's SIGTERM, then the processor's
  ProcessorFirst,  // both running: the processor's SIGTERM, then the server's
  // The server stopped (SIGSTOP) before the processor starts, so its client
  // never gets started: the processor's SIGTERM alone, or followed by the
  // server's death, which makes the start fail.
  ServerHungAtStart,
  ServerGoneWhileStarting,
};

std::string stopOrderName(StopOrder order) {
  switch (order) {
    case StopOrder::ServerFirst: return "serverFirst";
    case StopOrder::ProcessorFirst: return "processorFirst";
    case StopOrder::ServerHungAtStart: return "serverHungAtStart";
    case StopOrder::ServerGoneWhileStarting: return "serverGoneWhileStarting";
  }
  return "unknown";
}

struct StopTogetherCase {
  StopOrder order;
  int repetition;
};

class JackProcessorStopTogetherTest : public JackProcessorTest,
                                      public ::testing::WithParamInterface<StopTogetherCase> {};

// A script or service manager stopping the server and the processor at the
// same moment: libjack's close may then never return. The processor ends all
// the same, with status 0, and its state (a setting changed just before) is
// saved. bench/jack/run.sh repeats this 50 times and checks the 5 s. A server
// that does not answer at all keeps the client's start waiting for ever: a
// stop then ends the processor within 5 s as well, with a WARN that says so.
TEST_P(JackProcessorStopTogetherTest, EndsWithItsStateSaved) {
  const StopOrder order = GetParam().order;
  const bool serverHung = order == StopOrder::ServerHungAtStart || order == StopOrder::ServerGoneWhileStarting;
  JackTestServer server({.capturePorts = 0, .playbackPorts = 0});
  if (serverHung) server.sendSignal(SIGSTOP);
  auto processor = startProcessor(environmentFor(server.name()));
  if (!serverHung) {
    ASSERT_TRUE(processor->waitForStderr("JACK: no physical playback ports", 10s)) << processor->stderrText();
  }
  const std::string change = R"({"set":{"in":{"gain":-17}}})";
  ASSERT_EQ(jsonRequestWhenReady(jsonPort_, change).value_or("none"), change);
  if (serverHung) {
    // The stop handler is installed right before the client starts.
    ASSERT_TRUE(waitUntil([&] { return testsupport::signalInStatusMask(processor->pid(), "SigCgt", SIGTERM); }, 5s)) << processor->stderrText();
  }

  const auto gap = std::chrono::milliseconds(1 + GetParam().repetition * 2);
  switch (order) {
    case StopOrder::ServerFirst:
      server.sendSignal(SIGTERM);
      std::this_thread::sleep_for(gap);
      processor->sendSignal(SIGTERM);
      break;
    case StopOrder::ProcessorFirst:
      processor->sendSignal(SIGTERM);
      std::this_thread::sleep_for(gap);
      server.sendSignal(SIGTERM);
      break;
    case StopOrder::ServerHungAtStart:
      processor->sendSignal(SIGTERM);
      break;
    case StopOrder::ServerGoneWhileStarting:
      processor->sendSignal(SIGTERM);
      std::this_thread::sleep_for(gap);
      server.sendSignal(SIGKILL);
      break;
  }
  const auto status = processor->waitForExit(serverHung ? 5s : 10s);
  if (order == StopOrder::ServerHungAtStart) server.sendSignal(SIGCONT);
  ASSERT_TRUE(status.has_value()) << "still running\n" << processor->stderrText();
  EXPECT_EQ(*status, 0) << processor->stderrText();
  std::ifstream stateFile(workDir_ / "state" / "vornix_state.json");
  const std::string state((std::istreambuf_iterator<char>(stateFile)), std::istreambuf_iterator<char>());
  EXPECT_NE(state.find(R"("gain":-17)"), std::string::npos) << state;
  if (order == StopOrder::ServerHungAtStart) {
    const std::string log = processor->stderrText();
    EXPECT_NE(log.find("WARN  JACK client still starting when the stop came: the server does not answer; "
                       "going on without it\n"),
              std::string::npos)
        << log;
    EXPECT_LT(log.find("JACK client still starting"), log.find("MAIN exiting now")) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, JackProcessorStopTogetherTest,
                         ::testing::Values(StopTogetherCase{StopOrder::ServerFirst, 0},
                                           StopTogetherCase{StopOrder::ServerFirst, 1},
                                           StopTogetherCase{StopOrder::ProcessorFirst, 0},
                                           StopTogetherCase{StopOrder::ProcessorFirst, 1},
                                           StopTogetherCase{StopOrder::ServerHungAtStart, 0},
                                           StopTogetherCase{StopOrder::ServerGoneWhileStarting, 0}),
                         [](const auto& info) {
                           return stopOrderName(info.param.order) + std::to_string(info.param.repetition);
                         });

// SIGINT: main wakes from its sleep, closes the client, stops the instance in
// order (update loop, instance, then the parameters at exit).
TEST_F(JackProcessorTest, SigintStopsInOrder) {
  JackTestServer server({});
  TestJackClient observer(uniqueJackName("observe"), server.name());
  auto processor = startProcessor(environmentFor(server.name()));
  ASSERT_TRUE(processor->waitForStderr("JACK engine sample rate: 48000", 10s)) << processor->stderrText();
  ASSERT_TRUE(waitUntil([&] { return observer.connections(port("out_2")).size() == 1; }, 5s));
  // The JSON port from PROC_PORT answers while the program runs.
  const auto answer = jsonRequestWhenReady(jsonPort_, R"({"get":{"processorname":null}})");
  EXPECT_EQ(answer.value_or("none"), R"({"get":{"processorname":"VORNIX.ZQ Stand-in"}})");

  interruptAndExpectOrderlyEnd(*processor);
  const std::string log = processor->stderrText();
  EXPECT_NE(log.find("VERB5 MAIN stopping\n"), std::string::npos) << log;
  EXPECT_LT(log.find("MAIN stopping"), log.find("MAIN exiting now")) << log;
  EXPECT_FALSE(observer.portExists(port("in_1")));

  const auto calls = this->calls();
  const long stopUpdate = callIndex(calls, "vornix_StopUpdateThread");
  const long exitProcess = callIndex(calls, "vornix_ExitProcess");
  const long freeParameters = callIndex(calls, "vornix_FreeParameters");
  EXPECT_GE(stopUpdate, 0);
  EXPECT_LT(stopUpdate, exitProcess);
  EXPECT_LT(exitProcess, freeParameters);
  EXPECT_EQ(callIndex(calls, "vornix_Webserver"), -1) << "no web server without an HTTP or HTTPS port";
}

struct PhysicalPortCase {
  int physicalPorts;
  std::vector<std::string> expectedLines;
  std::size_t connectedPorts;
};

void PrintTo(const PhysicalPortCase& param, std::ostream* out) {
  *out << param.physicalPorts << " physical ports per side";
}

class JackProcessorPhysicalPortsTest : public JackProcessorTest,
                                       public ::testing::WithParamInterface<PhysicalPortCase> {};

TEST_P(JackProcessorPhysicalPortsTest, ConnectsTheFirstTwoPhysicalPorts) {
  const PhysicalPortCase& param = GetParam();
  JackTestServer server({.capturePorts = param.physicalPorts, .playbackPorts = param.physicalPorts});
  TestJackClient observer(uniqueJackName("observe"), server.name());
  auto processor = startProcessor(environmentFor(server.name()));
  ASSERT_TRUE(processor->waitForStderr("JACK engine sample rate: 48000", 10s));
  for (const std::string& line : param.expectedLines) {
    EXPECT_TRUE(processor->waitForStderr(line, 5s)) << line << "\n" << processor->stderrText();
  }
  ASSERT_TRUE(waitUntil([&] { return observer.portExists(port("out_2")); }, 5s));
  const auto connectionCount = [&] {
    std::size_t connected = 0;
    for (const char* name : {"in_1", "in_2", "out_1", "out_2"}) {
      connected += observer.connections(port(name)).size();
    }
    return connected;
  };
  waitUntil([&] { return connectionCount() == param.connectedPorts; }, 5s);
  // No connection beyond the first two physical ports follows later.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(connectionCount(), param.connectedPorts);
  if (param.physicalPorts >= 1) {
    EXPECT_EQ(observer.connections(port("in_1")), std::vector<std::string>{"system:capture_1"});
    EXPECT_EQ(observer.connections(port("out_1")), std::vector<std::string>{"system:playback_1"});
  }
  interruptAndExpectOrderlyEnd(*processor);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, JackProcessorPhysicalPortsTest,
    ::testing::Values(
        PhysicalPortCase{0, {"WARN  JACK: no physical capture ports\n", "WARN  JACK: no physical playback ports\n"}, 0},
        PhysicalPortCase{1,
                         {"ERROR JACK: connected only 1 input ports\n", "ERROR JACK: connected only 1 output ports\n"},
                         2},
        PhysicalPortCase{2, {}, 4}, PhysicalPortCase{3, {}, 4}),
    [](const auto& info) { return "physical" + std::to_string(info.param.physicalPorts); });

TEST_F(JackProcessorTest, SecondClientOfTheSameNameGetsAUniqueName) {
  JackTestServer server({});
  TestJackClient firstOfTheName(clientName_, server.name());
  auto processor = startProcessor(environmentFor(server.name()));
  ASSERT_TRUE(processor->waitForStderr("INFO  unique name '" + clientName_ + "-01' assigned to jack client\n", 10s))
      << processor->stderrText();
  EXPECT_TRUE(waitUntil([&] { return firstOfTheName.portExists(clientName_ + "-01:in_1"); }, 5s));
  interruptAndExpectOrderlyEnd(*processor);
}

TEST_F(JackProcessorTest, ServerAtAnotherRateIsReportedAndTheClientRuns) {
  JackTestServer server({.sampleRate = 44100});
  TestJackClient observer(uniqueJackName("observe"), server.name());
  auto processor = startProcessor(environmentFor(server.name()));
  ASSERT_TRUE(processor->waitForStderr("INFO  JACK engine sample rate: 44100\n", 10s)) << processor->stderrText();
  EXPECT_TRUE(processor->waitForStderr("ERROR JACK is running at 44100 but process is for 48000\n", 5s));
  EXPECT_TRUE(waitUntil([&] { return observer.connections(port("out_2")).size() == 1; }, 5s));
  EXPECT_FALSE(processor->waitForExit(300ms).has_value());
  interruptAndExpectOrderlyEnd(*processor);
}

// A session id leaves the connections to the session manager; an empty one
// is no session.
TEST_F(JackProcessorTest, SessionIdLeavesTheConnectionsToTheSessionManager) {
  JackTestServer server({});
  TestJackClient observer(uniqueJackName("observe"), server.name());
  for (const auto& [sessionId, connectionsPerPort] : {std::pair<std::string, std::size_t>{"4242", 0},
                                                      std::pair<std::string, std::size_t>{"", 1}}) {
    SCOPED_TRACE("-S '" + sessionId + "'");
    auto processor = startProcessor(environmentFor(server.name()), {"-S", sessionId});
    ASSERT_TRUE(processor->waitForStderr("JACK engine sample rate: 48000", 10s)) << processor->stderrText();
    ASSERT_TRUE(waitUntil([&] { return observer.portExists(port("out_2")); }, 5s)) << processor->stderrText();
    waitUntil([&] { return observer.connections(port("out_2")).size() == connectionsPerPort; }, 5s);
    std::this_thread::sleep_for(200ms);
    for (const char* name : {"in_1", "in_2", "out_1", "out_2"}) {
      EXPECT_EQ(observer.connections(port(name)).size(), connectionsPerPort) << name;
    }
    interruptAndExpectOrderlyEnd(*processor);
    // The name is free again once the server has seen the client go.
    ASSERT_TRUE(waitUntil([&] { return !observer.portExists(port("in_1")); }, 5s));
  }
}

// ---- library check, instance and web server --------------------------------

struct LibraryCheckCase {
  const char* knob;
  const char* value;
  const char* message;
};

void PrintTo(const LibraryCheckCase& param, std::ostream* out) { *out << param.knob << "=" << param.value; }

class JackProcessorLibraryCheckTest : public JackProcessorTest,
                                      public ::testing::WithParamInterface<LibraryCheckCase> {};

TEST_P(JackProcessorLibraryCheckTest, AWrongLibraryEndsWithStatus1BeforeAnyInstance) {
  EnvironmentChanges changes = environmentFor(uniqueJackName("vxjt_unused"));
  changes[GetParam().knob] = GetParam().value;
  auto processor = startProcessor(changes);
  const auto status = processor->waitForExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string log = processor->stderrText();
  EXPECT_NE(log.find(std::string("ERROR ") + GetParam().message + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("jack_client_open"), std::string::npos) << log;
  EXPECT_EQ(callIndex(calls(), "vornix_InitProcess3"), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, JackProcessorLibraryCheckTest,
    ::testing::Values(LibraryCheckCase{"VORNIX_STUB_SAMPLE_RATE", "44100", "Bad library sampling rate"},
                      LibraryCheckCase{"VORNIX_STUB_CHUNK_SIZE", "128", "Bad library frame size"},
                      LibraryCheckCase{"VORNIX_STUB_CHANNELS", "1", "Bad library channel count"},
                      LibraryCheckCase{"VORNIX_STUB_INPUTS", "2", "Bad library input count"},
                      LibraryCheckCase{"VORNIX_STUB_OUTPUTS", "2", "Bad library output count"}),
    [](const auto& info) { return std::string(info.param.knob).substr(12); });

struct AbortCase {
  const char* name;
  EnvironmentChanges changes;
  const char* fatalLine;
};

void PrintTo(const AbortCase& param, std::ostream* out) { *out << param.name; }

class JackProcessorAbortTest : public JackProcessorTest, public ::testing::WithParamInterface<AbortCase> {};

// The instance or its web server cannot be made: FATAL, status 255, no JACK
// client, and what was made is taken down.
TEST_P(JackProcessorAbortTest, EndsWithStatus255) {
  EnvironmentChanges changes = environmentFor(uniqueJackName("vxjt_unused"));
  for (const auto& [name, value] : GetParam().changes) changes[name] = value;
  auto processor = startProcessor(changes);
  const auto status = processor->waitForExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 255);
  const std::string log = processor->stderrText();
  EXPECT_NE(log.find(std::string("FATAL ") + GetParam().fatalLine + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("jack_client_open"), std::string::npos) << log;
  const auto calls = this->calls();
  EXPECT_LT(callIndex(calls, "vornix_ExitProcess"), callIndex(calls, "vornix_FreeParameters"));
  if (callIndex(calls, "vornix_Webserver") >= 0 && callIndex(calls, "vornix_Webserver_Stop") >= 0) {
    EXPECT_LT(callIndex(calls, "vornix_Webserver_Stop"), callIndex(calls, "vornix_StopUpdateThread"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, JackProcessorAbortTest,
    ::testing::Values(
        AbortCase{"FailInit", {{"VORNIX_STUB_FAIL_INIT", "1"}}, "Error creating the process, aborting"},
        AbortCase{"NeverReady", {{"VORNIX_STUB_NEVER_READY", "1"}}, "Error creating the process, aborting"},
        AbortCase{"WebFail", {{"VORNIX_STUB_WEB_FAIL", "1"}, {"HTTP_PORT", "1"}}, "Error starting web server, aborting"},
        AbortCase{"HttpsNotListening",
                  {{"VORNIX_STUB_WEB_NO_LISTEN", "https"}, {"HTTPS_PORT", "1"}},
                  "Error starting web server, aborting"}),
    [](const auto& info) { return std::string(info.param.name); });

// A web server that listens is kept, and stopped before the update loop.
TEST_F(JackProcessorTest, WebServerIsStoppedBeforeTheUpdateLoop) {
  EnvironmentChanges changes = environmentFor(uniqueJackName("vxjt_absent"));
  changes["HTTP_PORT"] = std::to_string(vornix::testsupport::freeLoopbackTcpPort());
  auto processor = startProcessor(changes);
  // 255: no JACK server.
  ASSERT_EQ(processor->waitForExit(10s).value_or(-1), 255) << processor->stderrText();
  EXPECT_EQ(processor->stderrText().find("FATAL"), std::string::npos) << processor->stderrText();
  const auto calls = this->calls();
  const long webServerStop = callIndex(calls, "vornix_Webserver_Stop");
  ASSERT_GE(webServerStop, 0);
  EXPECT_LT(callIndex(calls, "vornix_Webserver"), webServerStop);
  EXPECT_LT(webServerStop, callIndex(calls, "vornix_StopUpdateThread"));
}

// HTTP_PORT alone (no JSON port then) on a port someone else holds.
TEST_F(JackProcessorTest, WebServerOnATakenPortEndsWithStatus255) {
  Socket holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopbackAddress(0);
  ASSERT_EQ(bind(holder.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder.fd(), 1), 0);
  socklen_t length = sizeof address;
  getsockname(holder.fd(), reinterpret_cast<sockaddr*>(&address), &length);

  EnvironmentChanges changes = environmentFor(uniqueJackName("vxjt_unused"));
  changes["PROC_PORT"] = std::nullopt;
  changes["HTTP_PORT"] = std::to_string(ntohs(address.sin_port));
  auto processor = startProcessor(changes);
  const auto status = processor->waitForExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 255);
  const std::string log = processor->stderrText();
  EXPECT_NE(log.find("FATAL Error starting web server, aborting\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("jack_client_open"), std::string::npos) << log;
  const auto calls = this->calls();
  const long start = callIndex(calls, "vornix_StartUpdateThread");
  ASSERT_GE(start, 0);
  EXPECT_NE(calls[static_cast<std::size_t>(start)].find(" 0"), std::string::npos)
      << "HTTP_PORT alone leaves no JSON port: " << calls[static_cast<std::size_t>(start)];
  EXPECT_GE(callIndex(calls, "vornix_ExitProcess"), 0);
}

// -N reaches the library as STATE_FILENAME; without it no parameter is set.
TEST_F(JackProcessorTest, StateFileNameBecomesALibraryParameter) {
  for (bool withName : {false, true}) {
    SCOPED_TRACE(withName ? "with -N" : "without -N");
    std::filesystem::remove(callLog_);
    EnvironmentChanges changes = environmentFor(uniqueJackName("vxjt_absent"));
    std::vector<std::string> options;
    if (withName) options = {"-N", "second"};
    auto processor = startProcessor(changes, options);
    // 255: no JACK server.
    ASSERT_EQ(processor->waitForExit(10s).value_or(-1), 255) << processor->stderrText();
    const auto calls = this->calls();
    const long setParameter = callIndex(calls, "vornix_SetParameter");
    if (withName) {
      ASSERT_GE(setParameter, 0);
      EXPECT_NE(calls[static_cast<std::size_t>(setParameter)].find("STATE_FILENAME"), std::string::npos);
      EXPECT_LT(setParameter, callIndex(calls, "vornix_InitProcess3"));
    } else {
      EXPECT_EQ(setParameter, -1);
    }
  }
}

// ---- command line ----------------------------------------------------------------

TEST_F(JackProcessorTest, HelpShowsTheSettingsAsTheyStand) {
  EnvironmentChanges changes = environmentFor(uniqueJackName("vxjt_unused"));
  changes["PROC_PORT"] = "6123";
  changes["STATE_DIR"] = "/some/state";
  changes["PROC_VERB"] = "-vv";
  auto processor = startProcessor(changes, {"-w", "8181", "-C", "deck", "-h", "-s", "9999"});
  ASSERT_EQ(processor->waitForExit(10s).value_or(-1), 0);
  std::istringstream help(processor->stdoutText());
  std::vector<std::string> lines;
  for (std::string line; std::getline(help, line);) lines.push_back(line);
  const std::vector<std::string> expected = {
      "TOLVEX VORNIX.ZQ Version ",  // prefix; the version follows
      kProgram + " [-v] [-j json_port]",
      "  -v: increase verbose level (default PROC_VERB=-vv)",
      "  -j json_port    : port for TCP JSON (default: PROC_PORT=6123)",
      "  -D storepath : Storage path (default: STATE_DIR=/some/state)",
      "  -N statename : Storage state filename, if sharing storepath between instances",
      "  -w http_port    : port to listen for HTTP (current:8181)",
      "  -s https_port   : port to listen for HTTPS (current:0)",
      "  -C jack_name    : JACK client name (current:deck)",
      "  -S jack_session : JACK session name",
      "",
      "Information",
      "  -V              : show version",
      "  -h              : this help",
      "",
      "To JSON: rlwrap telnet 0 6123",
      R"(      {"get":null}                     gets full config)",
      R"(      {"change":null}                  gets only changes)",
      R"(      {"set":{"in":{"gain":-30}}}  set the gain to -30 dB)",
      "",
      "Web login:",
      "  You can define in ENV the variable SETUP_USER or ADMIN_USER, or login will be disabled.",
      "Other environment variables:",
      "    + STATE_DIR: the directory to save the state",
      "    + SSL_CERTIFICATE_PATH: path to the SSL public certificate",
      "    + SSL_PRIVATE_PATH: path to the SSL private certificate",
  };
  ASSERT_EQ(lines.size(), expected.size()) << processor->stdoutText();
  EXPECT_EQ(lines[0].rfind(expected[0], 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), expected[0].size());
  for (std::size_t i = 1; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i + 1;
  EXPECT_EQ(callIndex(calls(), "vornix_NewParameters"), 0) << "only the global holder's parameters";
  EXPECT_EQ(callIndex(calls(), "vornix_InitProcess3"), -1);
}

struct CommandLineCase {
  std::vector<std::string> options;
  int status;
  const char* stdoutStart;
  const char* stderrPart;
};

void PrintTo(const CommandLineCase& param, std::ostream* out) {
  for (std::size_t i = 0; i < param.options.size(); ++i) *out << (i > 0 ? " " : "") << param.options[i];
}

class JackProcessorCommandLineTest : public JackProcessorTest,
                                     public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(JackProcessorCommandLineTest, EndsAtOnceWithItsStatus) {
  auto processor = startProcessor(environmentFor(uniqueJackName("vxjt_unused")), GetParam().options);
  ASSERT_EQ(processor->waitForExit(10s).value_or(-1), GetParam().status) << processor->stderrText();
  EXPECT_EQ(processor->stdoutText().rfind(GetParam().stdoutStart, 0), 0u) << processor->stdoutText();
  EXPECT_NE(processor->stderrText().find(GetParam().stderrPart), std::string::npos) << processor->stderrText();
  EXPECT_EQ(callIndex(calls(), "vornix_InitProcess3"), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Options, JackProcessorCommandLineTest,
    ::testing::Values(CommandLineCase{{"-V"}, 0, "TOLVEX VORNIX.ZQ Version ", ""},
                      CommandLineCase{{"-x"}, 1, "", " option x is unknown\n"},
                      CommandLineCase{{"-j"}, 1, "", " option j is unknown\n"},
                      CommandLineCase{{"-v", "-C"}, 1, "", " option C is unknown\n"}),
    [](const auto& info) {
      std::string name;
      for (const std::string& option : info.param.options) name += option.substr(1);
      return name;
    });

// No port at all: the JSON port 5010 (fixed, so this test holds its lock).
TEST_F(JackProcessorTest, Port5010_NoPortsGivesTheDefaultJsonPort) {
  JackTestServer server({});
  EnvironmentChanges changes = environmentFor(server.name());
  changes["PROC_PORT"] = std::nullopt;
  // Also the default client name; no other test uses it.
  ChildProcess processor(kProgram, {kProgram}, changes);
  TestJackClient observer(uniqueJackName("observe"), server.name());
  ASSERT_TRUE(processor.waitForStderr("JACK engine sample rate: 48000", 10s)) << processor.stderrText();
  EXPECT_TRUE(waitUntil([&] { return observer.portExists("vornix:out_2"); }, 5s));
  const auto answer = jsonRequestWhenReady(5010, R"({"get":{"processorname":null}})");
  EXPECT_EQ(answer.value_or("none"), R"({"get":{"processorname":"VORNIX.ZQ Stand-in"}})");
  interruptAndExpectOrderlyEnd(processor);
}

}  // namespace
}  // namespace vornix::test
