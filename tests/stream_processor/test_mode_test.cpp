// Test mode: the synthetic signals chunk by chunk, the runner in-process for
// every chunk size, and the program's run bounded by TESTING_SECONDS.
#include <signal.h>
#include <stdlib.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "../core/log_capture.h"
#include "program_run.h"
#include "stream_processor/stream_instance_factory.h"
#include "stream_processor/test_runner.h"
#include "stream_processor/test_signal.h"

namespace vornix {
namespace {

using test::hasLine;
using test::ProgramResult;
using test::ProgramRun;

// Samples are interleaved: frame f of a chunk has its two channel values at 2 * f and 2 * f + 1.
// At 48000 frames a second, 750 chunks a second make 64 frames in each.
constexpr int kFrames = TestSignal::kChunkFrames;
using Chunk = std::array<float, 2 * kFrames>;

// A run is counted in whole chunks, 750 a second, also far beyond the ~9
// hours after which a single-precision clock no longer advances.
TEST(TestSignalTest, ChunkCountsAreWholeSeconds) {
  EXPECT_EQ(TestSignal::chunksFor(10), 7500u);
  EXPECT_EQ(TestSignal::chunksFor(1), 750u);
  EXPECT_EQ(TestSignal::chunksFor(2), 1500u);
  EXPECT_EQ(TestSignal::chunksFor(40000), 30'000'000u);
  EXPECT_EQ(TestSignal::chunksFor(0), 0u);
  // A negative duration counts as no chunks instead of wrapping to a huge unsigned number.
  EXPECT_EQ(TestSignal::chunksFor(-3), 0u);
}

TEST(TestSignalTest, SineRisesWithTimeAndIsTheSameOnBothChannels) {
  TestSignal signal(7);
  Chunk chunk{};
  float last = 0.0f;
  // At 750 chunks a second, chunk 7500 starts at ten seconds, hence one pass more than the 7500
  // chunks of the run.
  for (int index = 0; index < 7501; ++index) {
    signal.fill(chunk.data());
    for (int frame = 0; frame < kFrames; ++frame) ASSERT_EQ(chunk[2 * frame], chunk[2 * frame + 1]);
    last = chunk[2 * kFrames - 2];
    signal.advance();
  }
  // sin(0.1309 * 10 s) at the end of the run.
  EXPECT_NEAR(last, 0.966f, 0.001f);
}

TEST(TestSignalTest, FirstTestIsOneSecondOfSineThenSilence) {
  TestSignal signal(1);
  Chunk chunk{};
  // Counts up in step with index while there is sound, so a chunk with sound after a silent one
  // makes the two differ.
  int chunksWithSound = 0;
  for (int index = 0; index < 1000; ++index) {
    signal.fill(chunk.data());
    bool silent = true;
    for (float value : chunk) silent = silent && value == 0.0f;
    if (!silent) {
      EXPECT_EQ(chunksWithSound, index) << "sound after silence";
      ++chunksWithSound;
    }
    signal.advance();
  }
  // The very first frame is sin(0) = 0 but the chunk has sound.
  EXPECT_EQ(chunksWithSound, 749);
}

// The impulse covers the first two frames of one chunk, four samples in all, and only sample 0 is
// counted, so the impulse counts once. The tolerance of 0.002 s is one and a half chunks of 1/750
// s.
TEST(TestSignalTest, SecondTestHasExactlyOneImpulseNearOneSecond) {
  TestSignal signal(2);
  Chunk chunk{};
  int impulses = 0;
  for (int index = 0; index < 2000; ++index) {
    const float start = signal.chunkStart();
    signal.fill(chunk.data());
    for (int sample = 0; sample < 2 * kFrames; ++sample) {
      if (chunk[sample] == 0.0f) continue;
      ASSERT_LT(sample, 4);
      if (sample == 0) {
        ++impulses;
        EXPECT_NEAR(start, 1.0f, 0.002f);
        EXPECT_EQ(chunk[0], 2.0f);
        EXPECT_EQ(chunk[1], 1.2f);
        EXPECT_EQ(chunk[2], -2.0f);
        EXPECT_EQ(chunk[3], -1.2f);
      }
    }
    signal.advance();
  }
  EXPECT_EQ(impulses, 1);
}

// A pattern of 49 frames does not fit evenly into a chunk, so the generator has to carry its
// position from chunk to chunk. With 64-frame chunks the first pattern starts at frame 71, which
// is frame 7 of the second chunk, and the next at 120, frame 56 of the same chunk.
TEST(TestSignalTest, LookaheadPatternRepeatsEvery49Frames) {
  TestSignal signal(3);
  Chunk chunk{};
  for (int index = 0; index < 40; ++index) {
    signal.fill(chunk.data());
    for (int frame = 0; frame < kFrames; ++frame) {
      const long absolute = static_cast<long>(index) * kFrames + frame;
      float expected = -1.0f;
      if (absolute >= 71) {
        const long phase = (absolute - 71) % 49;
        if (phase == 0) expected = 1.11f;
        if (phase == 1) expected = -1.11f;
        if (phase == 2) expected = 1.0f;
      }
      ASSERT_EQ(chunk[2 * frame], expected) << "frame " << absolute;
      ASSERT_EQ(chunk[2 * frame + 1], expected) << "frame " << absolute;
    }
    signal.advance();
  }
}

// The first two checks bound the range; the last two show that the values really spread across it,
// which a constant signal would not do.
TEST(TestSignalTest, RandomTestStaysWithinOne) {
  TestSignal signal(4);
  Chunk chunk{};
  float low = 1.0f, high = -1.0f;
  for (int index = 0; index < 200; ++index) {
    signal.fill(chunk.data());
    for (float value : chunk) {
      low = std::min(low, value);
      high = std::max(high, value);
    }
  }
  EXPECT_GE(low, -1.0f);
  EXPECT_LE(high, 1.0f);
  EXPECT_LT(low, -0.9f);
  EXPECT_GT(high, 0.9f);
}

// The runner with every kind of chunk a send frame count can choose: the
// library's 64-frame-or-other input buffer is never overrun (ASan checks).
class TestRunnerChunkTest : public ::testing::TestWithParam<int> {};

// The duration comes from the environment, so the variable is set before run() and removed right
// after it. Left behind, it would replace the 10-second default that a later test in this process
// expects.
TEST_P(TestRunnerChunkTest, RunsTheWholeDurationForAnyChunk) {
  test::LogCapture log;
  setenv("TESTING_SECONDS", "1", 1);
  StreamInstanceConfig config;
  config.sendFrames = static_cast<std::uint16_t>(GetParam());
  TestRunner runner(makeStreamInstanceFactory(config));
  runner.setTestNumber(3);
  volatile StopFlag stop = 0;
  EXPECT_EQ(runner.run(&stop), 0);
  unsetenv("TESTING_SECONDS");
  EXPECT_TRUE(log.contains("VERB   Test for 1 seconds audio (specific test lookahead)..."));
  EXPECT_TRUE(log.contains("VERB5  (use TESTING_SECONDS to change duration)"));
}

// The counts lie on both sides of 64: 16 divides it, 1024 is a multiple of it, and 48 and 96 are
// neither. 0 stands for no send frame count.
INSTANTIATE_TEST_SUITE_P(Chunks, TestRunnerChunkTest, ::testing::Values(0, 16, 48, 96, 1024));

// The duration line appears even when the stop flag is already set, and a run stopped this way
// still returns success.
TEST(TestRunnerTest, StopFlagSetBeforeTheRunProcessesNothing) {
  test::LogCapture log;
  TestRunner runner(makeStreamInstanceFactory(StreamInstanceConfig{}));
  runner.setTestNumber(0);
  volatile StopFlag stop = 1;
  EXPECT_EQ(runner.run(&stop), 0);
  EXPECT_TRUE(log.contains("VERB   Test for 10 seconds audio (sine)..."));
}

// ---- the program ------------------------------------------------------------

ProgramRun testModeRun(std::vector<std::string> options, std::vector<std::string> environment) {
  ProgramRun run;
  run.arguments = {STREAM_PROCESSOR_PATH, "-v", "-j", std::to_string(test::freePort())};
  run.arguments.insert(run.arguments.end(), options.begin(), options.end());
  run.environment = {"STATE_DIR="};
  run.environment.insert(run.environment.end(), environment.begin(), environment.end());
  return run;
}

struct ProgramCase {
  const char* name;
  std::vector<std::string> options;
  std::vector<std::string> environment;
  const char* testLine;  // null: no test ran
  int exitStatus = 0;
  const char* endLine = "INFO  Audio ended status 0";
};

// Test names in listings show the case, not its bytes.
void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class TestModeProgramTest : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(TestModeProgramTest, RunsTheChosenSignalAndEnds) {
  const ProgramCase& c = GetParam();
  const ProgramResult result = test::runProgram(testModeRun(c.options, c.environment));
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
  EXPECT_TRUE(hasLine(result.err, c.endLine)) << result.err;
  if (c.testLine != nullptr) {
    EXPECT_TRUE(hasLine(result.err, c.testLine)) << result.err;
  } else {
    // Searches for a fragment, so a test line of any duration or signal would be noticed.
    EXPECT_EQ(result.err.find("Test for"), std::string::npos) << result.err;
  }
  EXPECT_EQ(result.err.find("realtime priority"), std::string::npos);
}

// TESTING_SECONDS is cut to a whole number: 2.5 gives 2 and abc gives 0. A value of -3 is shown as
// it is, although it amounts to no chunks. Of -r and -T the later one decides the mode. When the
// instance cannot be made, the status is -1, which appears as exit status 255.
INSTANTIATE_TEST_SUITE_P(
    Modes, TestModeProgramTest,
    ::testing::Values(
        ProgramCase{"impulse", {"-T", "2"}, {"TESTING_SECONDS=1"},
                    "VERB   Test for 1 seconds audio (~1s silence, +/- stereo impulse level 2., silence)..."},
        ProgramCase{"defaultDuration", {"-T", "1"}, {}, "VERB   Test for 10 seconds audio (1s sine, silence)..."},
        ProgramCase{"zeroIsSine", {"-T", "0"}, {"TESTING_SECONDS=2.5"}, "VERB   Test for 2 seconds audio (sine)..."},
        ProgramCase{"textDuration", {"-T", "7"}, {"TESTING_SECONDS=abc"}, "VERB   Test for 0 seconds audio (sine)..."},
        ProgramCase{"negativeDuration", {"-T", "4"}, {"TESTING_SECONDS=-3"}, "VERB   Test for -3 seconds audio (random)..."},
        ProgramCase{"laterTestWins", {"-r", "-T", "3"}, {"TESTING_SECONDS=1"},
                    "VERB   Test for 1 seconds audio (specific test lookahead)..."},
        ProgramCase{"laterRawWins", {"-T", "3", "-r"}, {"TESTING_SECONDS=1"}, nullptr},
        // No instance, no test: the job could not start.
        ProgramCase{"noInstance",
                    {"-T", "1"},
                    {"TESTING_SECONDS=1", "VORNIX_STUB_FAIL_INIT=1"},
                    nullptr,
                    255,
                    "INFO  Audio ended status -1"}),
    [](const ::testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.name); });

// The duration is far longer than the 15-second limit, so the run can finish in time only if the
// signal ends it.
TEST(TestModeProgramStopTest, StopSignalEndsALongTestEarly) {
  ProgramRun run = testModeRun({"-T", "0"}, {"TESTING_SECONDS=1000000"});
  run.limit = std::chrono::seconds(15);
  bool signalled = false;
  // Waits for the test line before sending SIGINT, because a signal sent during start-up would not
  // show that a running test can be stopped. Returns true once the signal is out.
  run.whileRunning = [&](pid_t pid, const std::string&, const std::string& err) {
    if (err.find("Test for") == std::string::npos) return false;
    ::kill(pid, SIGINT);
    signalled = true;
    return true;
  };
  const ProgramResult result = test::runProgram(run);
  ASSERT_TRUE(signalled);
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_TRUE(hasLine(result.err, "INFO  Audio ended status 0")) << result.err;
}

}  // namespace
}  // namespace vornix
