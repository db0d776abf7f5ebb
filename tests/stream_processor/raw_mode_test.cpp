// Raw mode through the real program: float audio on standard input comes out
// on standard output processed, i.e. (under the ceiling) equal to the input
// delayed by the library's delay, in whole chunks of the chosen size.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "support/temp_dir.h"
#include "stream_processor/raw_runner.h"
#include "stream_processor/stream_instance_factory.h"

namespace vornix {
namespace {

using test::hasLine;
using test::ProgramResult;
using test::ProgramRun;

constexpr std::size_t kBytesPerFrame = 8;

std::string stereoSine(std::size_t frames) {
  std::vector<float> samples(2 * frames);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    // Well under the default -1 dBFS ceiling, different per channel.
    samples[2 * frame] = 0.5f * std::sin(0.01f * static_cast<float>(frame));
    samples[2 * frame + 1] = 0.25f * std::cos(0.003f * static_cast<float>(frame));
  }
  return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
}

ProgramRun rawRun(std::vector<std::string> options, std::string input) {
  ProgramRun run;
  run.arguments = {STREAM_PROCESSOR_PATH, "-r", "-j", std::to_string(test::freePort())};
  run.arguments.insert(run.arguments.end(), options.begin(), options.end());
  run.environment = {"STATE_DIR="};
  run.input = std::move(input);
  return run;
}

struct RawCase {
  const char* name;
  std::vector<std::string> options;
  std::size_t chunkFrames;
  std::size_t delayFrames;
};

// Test names in listings show the case, not its bytes.
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class RawModeAudioTest : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawModeAudioTest, OutputIsTheInputDelayedInWholeChunks) {
  const RawCase& c = GetParam();
  const std::size_t inputFrames = 9000;  // not a multiple of any chunk used
  const std::string input = stereoSine(inputFrames);
  const ProgramResult result = test::runProgram(rawRun(c.options, input));
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_TRUE(hasLine(result.err, "INFO  Audio ended status 0")) << result.err;

  // The partial chunk at the end of input is dropped.
  const std::size_t outputFrames = inputFrames / c.chunkFrames * c.chunkFrames;
  ASSERT_EQ(result.out.size(), outputFrames * kBytesPerFrame);
  const auto* in = reinterpret_cast<const float*>(input.data());
  const auto* out = reinterpret_cast<const float*>(result.out.data());
  std::size_t mismatches = 0;
  for (std::size_t sample = 0; sample < 2 * outputFrames; ++sample) {
    const float expected = sample < 2 * c.delayFrames ? 0.0f : in[sample - 2 * c.delayFrames];
    if (out[sample] != expected && ++mismatches <= 3) {
      ADD_FAILURE() << "sample " << sample << ": " << out[sample] << " instead of " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, RawModeAudioTest,
    ::testing::Values(RawCase{"default64", {}, 64, 240}, RawCase{"sendFrames48", {"-f", "48"}, 48, 240},
                      RawCase{"sendFrames1024", {"-f", "1024", "-a", "ESTIMATED_DELAY_FRAMES=100"}, 1024, 100},
                      RawCase{"sendFrames192Divisor", {"-f", "192", "-a", "ESTIMATED_DELAY_FRAMES=0"}, 192, 0},
                      RawCase{"sendFrames100Default", {"-f", "100", "-a", "ESTIMATED_DELAY_FRAMES=37"}, 64, 37}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

TEST(RawModeTest, TrailingBytesOfAnIncompleteChunkAreDropped) {
  const ProgramResult result = test::runProgram(rawRun({}, std::string(1000, '\0')));
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out.size(), 512u);
}

TEST(RawModeTest, SmallPiecesStillFormWholeChunks) {
  // A pipe that delivers a few bytes at a time: the writer below hands the
  // input over in 100-byte writes with pauses.
  const std::string input = stereoSine(640);
  ProgramRun run = rawRun({}, "");
  run.closeInput = false;
  std::size_t sent = 0;
  run.whileRunning = [&](pid_t pid, const std::string& out, const std::string&) {
    // Feed the child's standard input pipe through /proc, 100 bytes a call.
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/0";
    std::ofstream pipe(path, std::ios::binary);
    if (!pipe) return true;
    const std::size_t piece = std::min<std::size_t>(100, input.size() - sent);
    pipe.write(input.data() + sent, static_cast<std::streamsize>(piece));
    pipe.flush();
    sent += piece;
    return sent >= input.size() && out.size() >= input.size();
  };
  const ProgramResult result = test::runProgram(run);
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out.size(), input.size());
}

// A stop signal ends the run whatever the other ends of the pipes do: input
// that stays open and silent, an output whose reader never reads, input that
// never ends. The signal goes once the run is under way (output seen), the
// other ends never move, and the run must still end, with status 0.
enum class StopScene { SilentInput, OutputNeverRead, EndlessInput };

struct StopCase {
  const char* name;
  StopScene scene;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class RawModeStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(RawModeStopTest, EndsTheRunWhateverThePipesDo) {
  const StopCase& c = GetParam();
  testsupport::TempDir dir;
  const std::filesystem::path fifo = dir.path() / "output";
  testsupport::ChildOptions options;
  options.arguments = {STREAM_PROCESSOR_PATH, "-r", "-j", std::to_string(test::freePort())};
  options.exactEnvironment = testsupport::sanitizerEnvironment();
  options.exactEnvironment->push_back("STATE_DIR=");
  int fifoReader = -1;  // held open, never read
  if (c.scene == StopScene::SilentInput) {
    options.input = testsupport::Input::pipe();
  } else {
    options.input = testsupport::Input::fromFile("/dev/zero");
  }
  if (c.scene == StopScene::OutputNeverRead) {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fifoReader = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fifoReader, 0);
    options.stdoutTarget = testsupport::Output::toFile(fifo);
  }
  testsupport::ChildProcess child(std::move(options));
  ASSERT_TRUE(child.started());
  if (c.scene == StopScene::SilentInput) child.feed(std::string(512, '\0'), true);

  // Under way: the first chunk came out, the output pipe is full, or a
  // megabyte went through.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto underWay = [&] {
    if (c.scene == StopScene::SilentInput) return child.stdoutText().size() >= 512;
    if (c.scene == StopScene::EndlessInput) return child.stdoutText().size() >= (1u << 20);
    int queued = 0;
    // Full: the writer's pieces leave less than one PIPE_BUF of room.
    return ioctl(fifoReader, FIONREAD, &queued) == 0 && queued > fcntl(fifoReader, F_GETPIPE_SZ) - PIPE_BUF;
  };
  while (!underWay() && std::chrono::steady_clock::now() < deadline && child.running())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(underWay()) << child.stderrText();

  const auto signalled = std::chrono::steady_clock::now();
  child.sendSignal(SIGTERM);
  // Waited for without reading standard output: the FIFO's reader stays
  // open and silent to the end.
  const std::optional<int> waitStatus = child.waitForExit(std::chrono::seconds(5));
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
  const std::string err = child.stderrText();
  if (!waitStatus) child.kill();
  if (fifoReader >= 0) close(fifoReader);
  std::cout << c.name << ": ended " << tookMs.count() << " ms after the stop signal\n";
  ASSERT_TRUE(waitStatus.has_value()) << "the run did not end within 5 s of the stop signal\n" << err;
  const testsupport::ExitInfo end = testsupport::decodeWaitStatus(*waitStatus);
  EXPECT_TRUE(end.exited) << "ended by signal " << end.signal;
  EXPECT_EQ(end.exitStatus, 0) << err;
  EXPECT_TRUE(hasLine(err, "INFO  Audio ended status 0")) << err;
  EXPECT_TRUE(hasLine(err, "INFO  Processing instance exited")) << err;
}

INSTANTIATE_TEST_SUITE_P(Pipes, RawModeStopTest,
                         ::testing::Values(StopCase{"SilentInput", StopScene::SilentInput},
                                           StopCase{"OutputNeverRead", StopScene::OutputNeverRead},
                                           StopCase{"EndlessInput", StopScene::EndlessInput}),
                         [](const auto& info) { return std::string(info.param.name); });

// How a run that cannot do its job ends: the status tells a script, the
// instance is still disposed of in order (its state saved) and no audio is
// lost silently.
struct EndCase {
  const char* name;
  std::vector<std::string> environment;
  const char* input;  // a path for standard input; null: a pipe of 4096 zero bytes
  bool readerGone;    // standard output is a pipe whose reader has closed
  int exitStatus;
  long outputBytes;  // -1: not checked
  std::vector<const char*> lines;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class RawModeEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(RawModeEndTest, EndsWithTheStatusOfWhatHappened) {
  const EndCase& c = GetParam();
  testsupport::ChildOptions options;
  options.arguments = {STREAM_PROCESSOR_PATH, "-r", "-j", std::to_string(test::freePort())};
  options.exactEnvironment = testsupport::sanitizerEnvironment();
  options.exactEnvironment->push_back("STATE_DIR=");
  for (const std::string& entry : c.environment) options.exactEnvironment->push_back(entry);
  options.input = c.input != nullptr ? testsupport::Input::fromFile(c.input) : testsupport::Input::pipe();
  options.stdoutReaderClosed = c.readerGone;
  testsupport::ChildProcess child(std::move(options));
  ASSERT_TRUE(child.started());
  if (c.input == nullptr) child.feed(std::string(4096, '\0'));
  const testsupport::RunResult end = child.finish(std::chrono::seconds(20));
  ASSERT_FALSE(end.timedOut) << end.err;
  ASSERT_TRUE(end.exited) << "ended by signal " << end.signal << "\n" << end.err;
  EXPECT_EQ(end.exitStatus, c.exitStatus) << end.err;
  if (c.outputBytes >= 0) {
    EXPECT_EQ(end.out.size(), static_cast<std::size_t>(c.outputBytes));
  }
  for (const char* line : c.lines) EXPECT_TRUE(hasLine(end.err, line)) << line << "\n" << end.err;
  // Raw mode never touches the scheduling.
  EXPECT_EQ(end.err.find("realtime priority"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RawModeEndTest,
    ::testing::Values(
        EndCase{"InputEnded", {}, nullptr, false, 0, 4096, {"INFO  Audio ended status 0"}},
        EndCase{"NoInstance",
                {"VORNIX_STUB_FAIL_INIT=1"},
                nullptr,
                false,
                255,
                0,
                {"FATAL Error creating the process, aborting", "ERROR Failed to create instance"}},
        EndCase{"ReaderGone",
                {},
                "/dev/zero",
                true,
                187,
                -1,
                {"ERROR Failed to write audio output: the reader is gone", "INFO  Processing instance exited"}},
        EndCase{"InputIsAFolder",
                {},
                "/",
                false,
                187,
                -1,
                {"ERROR Failed to read audio input: Is a directory", "INFO  Processing instance exited"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RawModeTest, DurationReachesTheLibraryAsFileModeOnlyWhenGiven) {
  const std::string callLog = ::testing::TempDir() + "raw_mode_duration_calls.log";
  for (const bool withDuration : {false, true}) {
    SCOPED_TRACE(withDuration);
    std::remove(callLog.c_str());
    ProgramRun run = rawRun(withDuration ? std::vector<std::string>{"-d", "3600"} : std::vector<std::string>{}, "");
    run.environment.push_back("VORNIX_STUB_CALL_LOG=" + callLog);
    const ProgramResult result = test::runProgram(run);
    EXPECT_EQ(result.exitStatus, 0);
    std::ifstream in(callLog);
    bool fileModeSet = false;
    for (std::string line; std::getline(in, line);) fileModeSet |= line == "vornix_SetParameter FILE_MODE";
    EXPECT_EQ(fileModeSet, withDuration);
  }
  std::remove(callLog.c_str());
}

// A non-blocking input with nothing to read is waited for, not asked again
// and again: the runner's thread uses next to no CPU while it waits, then
// takes the audio when it comes and ends with the input.
TEST(RawRunnerTest, NonBlockingInputWithoutDataIsWaitedFor) {
  int input[2];
  ASSERT_EQ(pipe2(input, O_NONBLOCK), 0);
  const int output = open("/dev/null", O_WRONLY);
  ASSERT_GE(output, 0);
  RawRunner runner(makeStreamInstanceFactory(StreamInstanceConfig{}));
  runner.setFds(input[0], output);
  StopFlag stop{0};
  int status = -1;
  double cpuSeconds = -1;
  std::thread loop([&] {
    status = runner.run(&stop);
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    cpuSeconds = static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string audio = stereoSine(3 * 64);
  EXPECT_EQ(write(input[1], audio.data(), audio.size()), static_cast<ssize_t>(audio.size()));
  close(input[1]);
  loop.join();
  close(input[0]);
  close(output);
  EXPECT_EQ(status, 0);
  // A second of asking at once would use most of that second.
  EXPECT_LT(cpuSeconds, 0.1);
}

// A non-blocking output that fills up is waited for: a reader that falls
// behind gets every chunk, whole, in order.
TEST(RawRunnerTest, FullNonBlockingOutputLosesNothing) {
  int input[2];
  int output[2];
  ASSERT_EQ(pipe2(input, 0), 0);
  ASSERT_EQ(pipe2(output, O_NONBLOCK), 0);
  ASSERT_GT(fcntl(output[1], F_SETPIPE_SZ, 4096), 0);
  const std::string audio = stereoSine(64 * 64);
  ASSERT_EQ(write(input[1], audio.data(), audio.size()), static_cast<ssize_t>(audio.size()));
  close(input[1]);
  RawRunner runner(makeStreamInstanceFactory(StreamInstanceConfig{}));
  runner.setFds(input[0], output[1]);
  StopFlag stop{0};
  int status = -1;
  std::thread loop([&] {
    status = runner.run(&stop);
    close(output[1]);
  });
  // The reader starts late, so the pipe is full for a while.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(fcntl(output[0], F_SETFL, 0), 0);
  std::string received;
  char buffer[4096];
  for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) > 0;) received.append(buffer, got);
  loop.join();
  close(input[0]);
  close(output[0]);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(received.size(), audio.size());
}

// With standard input closed, the library could take descriptor 0 for one of
// its own; the program opens /dev/null there first, so raw mode reads the end
// of its input and stops instead of spinning on a descriptor that never
// delivers. The shell closes the input and reports its child's CPU time.
TEST(RawModeTest, ClosedStandardInputEndsPromptlyWithLittleCpu) {
  ProgramRun run;
  run.arguments = {"/bin/sh", "-c", "\"$0\" -r -j \"$1\" <&-; echo \"status $?\"; times", STREAM_PROCESSOR_PATH,
                   std::to_string(test::freePort())};
  run.environment = {"STATE_DIR="};
  run.limit = std::chrono::seconds(15);
  const ProgramResult result = test::runProgram(run);
  ASSERT_TRUE(result.finished) << result.err;
  EXPECT_TRUE(hasLine(result.err, "INFO  Audio ended status 0")) << result.err;
  // "status 0", the shell's own times, then its children's: "<m>m<s>s <m>m<s>s".
  const std::size_t statusAt = result.out.find("status 0\n");
  ASSERT_NE(statusAt, std::string::npos) << result.out;
  const std::size_t childrenAt = result.out.find('\n', result.out.find('\n', statusAt) + 1) + 1;
  double minutes[2] = {0, 0};
  double seconds[2] = {0, 0};
  ASSERT_EQ(std::sscanf(result.out.c_str() + childrenAt, "%lfm%lfs %lfm%lfs", &minutes[0], &seconds[0], &minutes[1],
                        &seconds[1]),
            4)
      << result.out;
  const double cpuSeconds = 60 * (minutes[0] + minutes[1]) + seconds[0] + seconds[1];
  // Start-up and the end of the instance only; a spinning read would use
  // the whole time limit.
  EXPECT_LT(cpuSeconds, 3.0) << result.out;
}

}  // namespace
}  // namespace vornix
