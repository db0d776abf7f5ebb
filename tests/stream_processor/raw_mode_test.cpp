// Raw mode through the real program: float audio on standard input comes out
// on standard output processed, i.e. (under the ceiling) equal to the input
// delayed by the library's delay, in whole chunks of the chosen size.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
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

TEST(RawModeTest, StopSignalWhileWaitingForInputEndsTheRunWithStatusZero) {
  ProgramRun run = rawRun({}, std::string(512, '\0'));
  run.closeInput = false;
  bool signalled = false;
  run.whileRunning = [&](pid_t pid, const std::string& out, const std::string&) {
    if (out.size() < 512) return false;
    ::kill(pid, SIGTERM);
    signalled = true;
    return true;  // closes standard input so the pending read returns
  };
  const ProgramResult result = test::runProgram(run);
  ASSERT_TRUE(signalled);
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_TRUE(hasLine(result.err, "INFO  Audio ended status 0")) << result.err;
  EXPECT_EQ(result.out.size(), 512u);
}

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

TEST(RawModeTest, FailedInstanceReadsNothingAndEndsWithStatusZero) {
  ProgramRun run = rawRun({}, std::string(4096, '\0'));
  run.environment.push_back("VORNIX_STUB_FAIL_INIT=1");
  const ProgramResult result = test::runProgram(run);
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(result.out.empty());
  EXPECT_TRUE(hasLine(result.err, "FATAL Error creating the process, aborting")) << result.err;
  EXPECT_TRUE(hasLine(result.err, "ERROR Failed to create instance")) << result.err;
  // Raw mode never touches the scheduling.
  EXPECT_EQ(result.err.find("realtime priority"), std::string::npos);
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
