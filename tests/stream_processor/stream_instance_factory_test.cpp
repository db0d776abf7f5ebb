/*
 * Checks the choice of the processing chunk size and the way a StreamInstanceConfig becomes a
 * library instance. The first table gives selectChunkFramesFrom its own size lists; the second
 * goes through selectChunkFrames and the sizes the library supports. The fixture tests then create
 * real instances and verify them from three sides: the call record file, the parameters read back
 * from the instance, and the captured log. The record's path travels in an environment variable,
 * so it must be set before an instance is created.
 */
#include "stream_processor/stream_instance_factory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../core/log_capture.h"
#include "core/process_instance.h"
#include "vornix.h"

namespace vornix {
namespace {

// Follows kNoRatioLine when no size fits; a request of 0 logs this line alone.
constexpr const char* kDefaultLine = "INFO  Using default frames per chunk=64";
constexpr const char* kNoRatioLine = "INFO  Did not find a good frames per chunk ratio";

struct ChunkCase {
  // Becomes part of the test's name, so it must be unique and hold letters and digits only.
  const char* name;
  std::vector<std::uint32_t> possible;
  std::uint32_t requested;
  std::uint32_t chosen;
  // The complete log expected, in order; an extra line fails the case too.
  std::vector<std::string> lines;
};

// Test names in listings show the case, not its bytes.
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class ChunkChoiceTest : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkChoiceTest, PrefersItselfThenLargestDivisorThenSmallestMultipleThen64) {
  const ChunkCase& c = GetParam();
  test::LogCapture log;
  EXPECT_EQ(selectChunkFramesFrom(c.requested, c.possible), c.chosen);
  EXPECT_EQ(log.lines(), c.lines);
}

const std::vector<std::uint32_t> kShortList = {32, 64, 128, 256};
// Fixed here, so these cases do not shift with what the library reports.
const std::vector<std::uint32_t> kLibraryList = {16, 32, 48, 64, 96, 128, 192, 240, 256, 480, 512, 960, 1024};

// In the short list 192 takes 64, the largest entry that divides it, as 128 does not. 16 has no
// divisor there and takes 32, its smallest multiple. 100 has neither and falls back to 64. An
// exact entry wins over both and is logged without "(direct multiple)". In the longer list 1440
// passes 240 and settles on 480, since 960 does not divide it.
INSTANTIATE_TEST_SUITE_P(
    Lists, ChunkChoiceTest,
    ::testing::Values(
        ChunkCase{"exact", kShortList, 64, 64, {"INFO  Selecting processing frames per chunk=64"}},
        ChunkCase{"largestDivisor", kShortList, 192, 64,
                  {"INFO  Selecting processing frames per chunk=64 (direct multiple)"}},
        ChunkCase{"smallestMultiple", kShortList, 16, 32,
                  {"INFO  Selecting processing frames per chunk=32 (direct multiple)"}},
        ChunkCase{"noFit", kShortList, 100, 64, {kNoRatioLine, kDefaultLine}},
        ChunkCase{"aboveAll", kShortList, 512, 256,
                  {"INFO  Selecting processing frames per chunk=256 (direct multiple)"}},
        ChunkCase{"emptyList", {}, 64, 64, {kNoRatioLine, kDefaultLine}},
        ChunkCase{"zeroRequest", kShortList, 0, 64, {kDefaultLine}},
        ChunkCase{"library48", kLibraryList, 48, 48, {"INFO  Selecting processing frames per chunk=48"}},
        ChunkCase{"library1440", kLibraryList, 1440, 480,
                  {"INFO  Selecting processing frames per chunk=480 (direct multiple)"}},
        ChunkCase{"library7", kLibraryList, 7, 64, {kNoRatioLine, kDefaultLine}},
        ChunkCase{"library1", kLibraryList, 1, 16,
                  {"INFO  Selecting processing frames per chunk=16 (direct multiple)"}},
        // Not ascending: the walk stops at the first larger entry and the
        // last divisor seen before it wins.
        ChunkCase{"unordered", {16, 32, 128, 64}, 96, 32,
                  {"INFO  Selecting processing frames per chunk=32 (direct multiple)"}},
        ChunkCase{"unorderedStopsEarly", {256, 32}, 64, 256,
                  {"INFO  Selecting processing frames per chunk=256 (direct multiple)"}},
        ChunkCase{"unorderedStopsAtFirstLarger", {128, 32}, 96, 64, {kNoRatioLine, kDefaultLine}}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.name); });

// sendFrames 0 means not set, which leaves the choice to `wanted`.
struct SendFramesCase {
  std::uint16_t sendFrames;
  std::uint32_t wanted;
  std::uint32_t chosen;
};

// Test names in listings show the case, not its bytes.
void PrintTo(const SendFramesCase& c, std::ostream* os) { *os << c.sendFrames << "/" << c.wanted; }

class SendFramesOverrideTest : public ::testing::TestWithParam<SendFramesCase> {};

TEST_P(SendFramesOverrideTest, SendFramesReplacesTheWish) {
  test::LogCapture log;
  StreamInstanceConfig config;
  config.sendFrames = GetParam().sendFrames;
  EXPECT_EQ(selectChunkFrames(config, GetParam().wanted), GetParam().chosen);
}

// 48 beats the wish for 64. The replacement goes through the same choice as a wish: 360 neither
// divides 64 nor is divided by it, so 64 there is the fallback. 2048 comes down to its divisor
// 1024.
INSTANTIATE_TEST_SUITE_P(Library, SendFramesOverrideTest,
                         ::testing::Values(SendFramesCase{0, 0, 64}, SendFramesCase{48, 64, 48},
                                           SendFramesCase{0, 48, 48}, SendFramesCase{0, 100, 64},
                                           SendFramesCase{360, 0, 64}, SendFramesCase{240, 0, 240}, SendFramesCase{0, 2048, 1024}));

// The factory against the real library; the call record tells which
// parameters were set and which chunk reached the library.
class StreamFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name keeps the records of different tests apart when they run side by side.
    callLog_ = ::testing::TempDir() + "stream_factory_calls_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    // A file left by an earlier run could otherwise add its lines to what calls() returns.
    std::remove(callLog_.c_str());
    setenv("VORNIX_STUB_CALL_LOG", callLog_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VORNIX_STUB_CALL_LOG");
    // Set by one test only, but cleared here so that it goes away even if that test stops early.
    // The environment is shared by the whole process, and later tests would fail to create
    // instances.
    unsetenv("VORNIX_STUB_FAIL_INIT");
    std::remove(callLog_.c_str());
  }
  // Reads the file afresh each time, so it sees calls made since the last look. A missing file
  // gives an empty list, just like a record without a match.
  std::vector<std::string> calls(const std::string& prefix) const {
    std::ifstream in(callLog_);
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }
  static std::string parameter(const ProcessInstance& holder, const char* key) {
    char* value = vornix_GetParameter(holder.parameters, key);
    // Keeps a parameter that was never set apart from one set to an empty string.
    if (value == nullptr) return "<unset>";
    // Copied before the library's buffer is freed on the next line.
    std::string text = value;
    vornix_FreeParameterValue(value);
    return text;
  }

  std::string callLog_;
};

TEST_F(StreamFactoryTest, NoOptionsSetNoParameters) {
  test::LogCapture log;
  auto holder = createStreamProcessInstance(StreamInstanceConfig{}, 0);
  ASSERT_TRUE(holder);
  // Emptiness alone would also hold without any record; the checks that follow prove that calls
  // were recorded.
  EXPECT_TRUE(calls("vornix_SetParameter").empty());
  // Comparing whole lists also pins the number of calls to one.
  EXPECT_EQ(calls("vornix_InitProcess3"), std::vector<std::string>{"vornix_InitProcess3 \"\" 64"}
                                              ) << "empty state path and chunk 64";
  EXPECT_EQ(calls("vornix_StartUpdateThread"), std::vector<std::string>{"vornix_StartUpdateThread 0"});
  EXPECT_TRUE(log.contains("VERB2 Supported metadata:"));
}

TEST_F(StreamFactoryTest, OptionsBecomeParametersInOrder) {
  test::LogCapture log;
  StreamInstanceConfig config;
  config.duration = 3600;
  config.stateFileName = "state.json";
  config.onAirFileName = "onair.txt";
  config.storageReadOnly = true;
  config.stateReadOnly = true;
  // "a=b" has the separator inside the value, and the second K overwrites the first with an empty
  // string. Both calls must still reach the library.
  config.parameters = {{"K", "a=b"}, {"K", ""}, {"ADMIN_SECRET", "hunter2"}};
  config.metadata = {{"k", "v"}};
  auto holder = createStreamProcessInstance(config, 48);
  ASSERT_TRUE(holder);
  // The named options come first, then the free parameters in their given order. The record shows
  // keys only, so the values are read back below.
  EXPECT_EQ(calls("vornix_SetParameter"),
            (std::vector<std::string>{"vornix_SetParameter FILE_MODE", "vornix_SetParameter STATE_FILENAME",
                                      "vornix_SetParameter STATE_ONAIR", "vornix_SetParameter STORAGE_RO",
                                      "vornix_SetParameter STATE_RO", "vornix_SetParameter K",
                                      "vornix_SetParameter K", "vornix_SetParameter ADMIN_SECRET"}));
  EXPECT_EQ(parameter(*holder, "FILE_MODE"), "3600");
  EXPECT_EQ(parameter(*holder, "STORAGE_RO"), "1");
  EXPECT_EQ(parameter(*holder, "STATE_RO"), "1");
  EXPECT_EQ(parameter(*holder, "K"), "");
  // Takes the text after the last space of the recorded call, which is the chunk size.
  EXPECT_EQ(calls("vornix_InitProcess3").at(0).substr(calls("vornix_InitProcess3").at(0).rfind(' ') + 1), "48");
  EXPECT_TRUE(log.contains("VERB3 Adding parameter K=a=b"));
  EXPECT_TRUE(log.contains("VERB3 Adding metadata k=v"));
  // A credential never reaches the log in the clear.
  EXPECT_EQ(log.text().find("hunter2"), std::string::npos);
}

// Zero has to count as a set duration, so the test for it cannot be a plain non-zero check. As an
// empty configuration sets no parameters, its default duration cannot be zero.
TEST_F(StreamFactoryTest, DurationZeroIsFileModeAndNegativeIsNone) {
  test::LogCapture log;
  for (const auto& [duration, expected] : {std::pair{0, "0"}, std::pair{-1, "<unset>"}}) {
    SCOPED_TRACE(duration);
    StreamInstanceConfig config;
    config.duration = duration;
    auto holder = createStreamProcessInstance(config, 0);
    ASSERT_TRUE(holder);
    EXPECT_EQ(parameter(*holder, "FILE_MODE"), expected);
  }
}

TEST_F(StreamFactoryTest, FailedInitGivesNothingAfterAFatalLine) {
  test::LogCapture log;
  // Must be set before the creation call below; TearDown removes it.
  setenv("VORNIX_STUB_FAIL_INIT", "1", 1);
  // Failure shows as an empty holder that the caller has to check, not as an exception.
  EXPECT_FALSE(createStreamProcessInstance(StreamInstanceConfig{}, 0));
  EXPECT_TRUE(log.contains("FATAL Error creating the process, aborting"));
}

TEST_F(StreamFactoryTest, FactoryCopiesItsConfigurationAndMakesIndependentInstances) {
  test::LogCapture log;
  StreamInstanceConfig config;
  config.sendFrames = 96;
  InstanceFactory factory = makeStreamInstanceFactory(config);
  config.sendFrames = 0;  // the factory keeps its own copy
  InstanceFactory copy = factory;
  // The wishes 0 and 64 both give way to the stored 96. Had the factory seen the later change to
  // 0, both chunks would be 64.
  auto first = factory(0);
  auto second = copy(64);
  ASSERT_TRUE(first && second);
  // Both holders are still alive here, so different pointers really mean two instances.
  EXPECT_NE(first->instance, second->instance);
  EXPECT_EQ(vornix_GetProcessChunkFrames(first->instance), 96u);
  EXPECT_EQ(vornix_GetProcessChunkFrames(second->instance), 96u);
}

}  // namespace
}  // namespace vornix
