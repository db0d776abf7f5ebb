// The runner's settings (configure), its load threshold, the log
// suppression window and the address text.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/sample_format.h"
#include "runner_test_support.h"
#include "stream_processor/rtp_packet_handler.h"
#include "stream_processor/rtp_runner.h"

namespace vornix::rtp_runner_test {
namespace {

// Checks the parts of the runner that need no running stream: how settings are corrected or
// refused, how the load threshold is read from the environment, how repeated log lines are held
// back and how addresses are printed. The factory here hands out a null instance, since these
// tests only construct and configure a runner. Where log lines matter, the LogRecorder is created
// ahead of the code that writes them. The suppressor is given its times as arguments, so windows
// of many seconds are tested without waiting.
InstanceFactory noInstanceFactory() {
  return [](unsigned) { return std::shared_ptr<ProcessInstance>(); };
}

// One row of inputs with the outcome expected for them. When expectedResult is not 0, only the
// result and the log lines are compared, so the zeros in the other expected fields of such a row
// are mere filler.
struct ConfigureCase {
  const char* name;
  std::uint8_t channels;
  int sampleFormat;
  std::uint8_t receivedPayloadType;
  std::uint8_t sentPayloadType;
  std::int32_t sampleRate;
  std::uint16_t sendFrames;
  int expectedResult;
  int expectedFormat;
  std::uint8_t expectedChannels;
  std::uint8_t expectedSentPayloadType;
  std::uint16_t expectedSendFrames;
  std::vector<std::string> expectedLines;  // ERROR and WARN lines, in order
};

// GoogleTest finds this by its name and signature and prints the case name in its messages instead
// of the raw bytes of the struct.
void PrintTo(const ConfigureCase& c, std::ostream* out) { *out << c.name; }

class Configure : public ::testing::TestWithParam<ConfigureCase> {};

TEST_P(Configure, StoresCorrectsAndChecksTheSettings) {
  const ConfigureCase& c = GetParam();
  LogRecorder log;
  RtpRunner runner(noInstanceFactory());
  RtpRunnerConfig settings;
  settings.listenPort = 5000;
  settings.destinationPort = 5004;
  settings.channels = c.channels;
  settings.sampleFormat = c.sampleFormat;
  settings.receivedPayloadType = c.receivedPayloadType;
  settings.sentPayloadType = c.sentPayloadType;
  settings.sampleRate = c.sampleRate;
  settings.sendFrames = c.sendFrames;
  const int result = runner.configure(settings);
  EXPECT_EQ(result, c.expectedResult);
  // After a refusal the stored settings are left unchecked, so no test relies on what they hold
  // then.
  if (c.expectedResult == 0) {
    EXPECT_EQ(runner.settings().sampleFormat, c.expectedFormat);
    EXPECT_EQ(runner.settings().channels, c.expectedChannels);
    EXPECT_EQ(runner.settings().sentPayloadType, c.expectedSentPayloadType);
    EXPECT_EQ(runner.settings().sendFrames, c.expectedSendFrames);
    // This is a constant rather than a table column because every accepted row must end at 48000,
    // including the one that asks for 44100.
    EXPECT_EQ(runner.settings().sampleRate, 48000);
  }
  std::vector<std::string> lines;
  // Level numbers grow with verbosity, so this keeps warnings and errors. Informational lines can
  // change without breaking the table.
  for (const LoggedLine& line : log.lines())
    if (line.level <= LogLevel::WARN) lines.push_back(line.text);
  EXPECT_EQ(lines, c.expectedLines);
}

// A sent payload type of 0 takes the received type, while 98 is kept. Received type 10 is stereo
// L16 at 44100 Hz by the RTP audio profile, so it overrides the row's mono S24_BE and then draws
// the rate warning; type 11 is mono and is refused even though the row asks for 2 channels. The
// frame limits all come to 1440 payload bytes in stereo: 360 frames of 4 bytes, 240 of 6 or 180 of
// 8. A count equal to the limit passes without a warning, and 0 stays 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Configure,
    ::testing::Values(
        ConfigureCase{"Plain", 2, S16_BE, 96, 0, 48000, 0, 0, S16_BE, 2, 96, 0, {}},
        ConfigureCase{"SentTypeKept", 2, S24_BE, 97, 98, 48000, 0, 0, S24_BE, 2, 98, 0, {}},
        ConfigureCase{"L16StereoForced", 1, S24_BE, 10, 0, 48000, 0, 0, S16_BE, 2, 10, 0,
                      {"Sample Rate mismatch ! 44100. Must be 48000"}},
        ConfigureCase{"L16MonoRefused", 2, S16_BE, 11, 0, 48000, 0, 1, 0, 0, 0, 0,
                      {"Nb Channels mismatch ! 1. Must be 2"}},
        ConfigureCase{"MonoRefused", 1, S16_BE, 96, 0, 48000, 0, 1, 0, 0, 0, 0,
                      {"Nb Channels mismatch ! 1. Must be 2"}},
        ConfigureCase{"OtherRateCorrected", 2, S16_BE, 96, 0, 44100, 0, 0, S16_BE, 2, 96, 0,
                      {"Sample Rate mismatch ! 44100. Must be 48000"}},
        ConfigureCase{"FramesTruncated24", 2, S24_BE, 96, 0, 48000, 480, 0, S24_BE, 2, 96, 240,
                      {"RTP frames too high. Truncated to 240"}},
        ConfigureCase{"FramesLimit24", 2, S24_BE, 96, 0, 48000, 240, 0, S24_BE, 2, 96, 240, {}},
        ConfigureCase{"FramesLimit16", 2, S16_BE, 96, 0, 48000, 360, 0, S16_BE, 2, 96, 360, {}},
        ConfigureCase{"FramesTruncated16", 2, S16_LE, 96, 0, 48000, 361, 0, S16_LE, 2, 96, 360,
                      {"RTP frames too high. Truncated to 360"}},
        ConfigureCase{"FramesTruncatedFloat", 2, F32_BE, 96, 0, 48000, 1000, 0, F32_BE, 2, 96, 180,
                      {"RTP frames too high. Truncated to 180"}},
        ConfigureCase{"NoFormatRefused", 2, 0, 96, 0, 48000, 0, 1, 0, 0, 0, 0, {"  unhandled format of audio"}},
        ConfigureCase{"UnknownFormatRefused", 2, 9, 96, 0, 48000, 64, 1, 0, 0, 0, 0,
                      {"  unhandled format of audio"}}),
    [](const ::testing::TestParamInfo<ConfigureCase>& info) { return std::string(info.param.name); });

// The source has 0xEF as its top byte, which lies in the IPv4 multicast range. Both bind addresses
// follow it only while they are unset; the second configure call shows that explicit values win
// and that a runner can be configured again.
TEST(ConfigureAddresses, BindAddressesDefaultToTheSource) {
  LogRecorder log;
  RtpRunner runner(noInstanceFactory());
  RtpRunnerConfig settings;
  settings.sourceAddress = 0xEFC00005;
  settings.listenPort = 5004;
  settings.sampleFormat = S24_BE;
  ASSERT_EQ(runner.configure(settings), 0);
  EXPECT_EQ(runner.settings().inputBindAddress, 0xEFC00005u);
  EXPECT_EQ(runner.settings().outputBindAddress, 0xEFC00005u);
  settings.inputBindAddress = kLoopback;
  settings.outputBindAddress = 0x0A000001;
  ASSERT_EQ(runner.configure(settings), 0);
  EXPECT_EQ(runner.settings().inputBindAddress, kLoopback);
  EXPECT_EQ(runner.settings().outputBindAddress, 0x0A000001u);
  EXPECT_FALSE(runner.settings().mono);
}

// ---- load threshold ------------------------------------------------------------

struct ThresholdCase {
  const char* value;  // null = unset
  double seconds;
  int level;
  const char* line;
};

// Streaming a null char pointer is undefined behaviour, so the unset case needs a text of its own.
void PrintTo(const ThresholdCase& c, std::ostream* out) { *out << (c.value ? c.value : "(unset)"); }

class LoadThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(LoadThreshold, ComesFromTheEnvironment) {
  const ThresholdCase& c = GetParam();
  if (c.value != nullptr) {
    setenv("ALERT_HANDLE_PACKET_DELAY_MS", c.value, 1);
  } else {
    unsetenv("ALERT_HANDLE_PACKET_DELAY_MS");
  }
  // The threshold line is written while the runner is constructed, so the recorder has to exist
  // first.
  LogRecorder log;
  RtpRunner runner(noInstanceFactory());
  // Clearing the variable before the checks keeps it from leaking into later tests. It also shows
  // that the runner took the value during construction and does not read it again when asked.
  unsetenv("ALERT_HANDLE_PACKET_DELAY_MS");
  EXPECT_DOUBLE_EQ(runner.loadThresholdSeconds(), c.seconds);
  EXPECT_TRUE(log.has(c.level, c.line)) << c.line;
}

// The variable is in milliseconds and the result in seconds, so "7ms" gives 0.007: leading digits
// count and the rest is ignored. The values 1 and 1000 are accepted, while 0, -3, 5000 and plain
// text fall back to 50. With the variable unset, the line is at VERB5 and names the variable.
// Tests are named by index because GoogleTest names may not contain characters such as a minus
// sign.
INSTANTIATE_TEST_SUITE_P(
    Values, LoadThreshold,
    ::testing::Values(
        ThresholdCase{nullptr, 0.05, LogLevel::VERB5,
                      "Will alert if handling packet takes more than 50 ms (define ALERT_HANDLE_PACKET_DELAY_MS "
                      "to change this)"},
        ThresholdCase{"", 0.05, LogLevel::VERB5,
                      "Will alert if handling packet takes more than 50 ms (define ALERT_HANDLE_PACKET_DELAY_MS "
                      "to change this)"},
        ThresholdCase{"0", 0.05, LogLevel::INFO, "Will alert if handling packet takes more than 50 ms"},
        ThresholdCase{"abc", 0.05, LogLevel::INFO, "Will alert if handling packet takes more than 50 ms"},
        ThresholdCase{"5000", 0.05, LogLevel::INFO, "Will alert if handling packet takes more than 50 ms"},
        ThresholdCase{"-3", 0.05, LogLevel::INFO, "Will alert if handling packet takes more than 50 ms"},
        ThresholdCase{"1000", 1.0, LogLevel::INFO, "Will alert if handling packet takes more than 1000 ms"},
        ThresholdCase{"7ms", 0.007, LogLevel::INFO, "Will alert if handling packet takes more than 7 ms"},
        ThresholdCase{"1", 0.001, LogLevel::INFO, "Will alert if handling packet takes more than 1 ms"}),
    [](const ::testing::TestParamInfo<ThresholdCase>& info) { return "Case" + std::to_string(info.index); });

// ---- log suppression -----------------------------------------------------------

constexpr std::int64_t kSecond = 1'000'000'000;

// Times are in nanoseconds. The twelve calls run from 1 s to 2.1 s in steps of 100 ms, all within
// one window: five are logged, the sixth brings the suspending line, and the rest are silent.
TEST(LogSuppressor, FiveLinesThenOneSuspendingLineThenSilence) {
  LogRecorder log;
  LogSuppressor suppressor;
  std::vector<std::string> written;
  for (int i = 0; i < 12; ++i) {
    // The verdict from admit only decides; announce writes the suppressor's own lines and returns
    // whether the caller may log.
    if (LogSuppressor::announce(suppressor.admit(kSecond + i * 100'000'000LL), "RTP sequence"))
      VLOG(LogLevel::WARN) << "break " << i;
  }
  const std::vector<std::string> expected{"break 0", "break 1", "break 2", "break 3", "break 4",
                                          "(RTP sequence: too much logs, suspending...)"};
  EXPECT_EQ(log.texts({"break", "(RTP"}), expected);

  // More than 10 s after the window opened: the held-back count, then the
  // line, and a new cycle whose window opens at the next irregularity.
  ASSERT_TRUE(LogSuppressor::announce(suppressor.admit(kSecond + 10 * kSecond + 1), "RTP sequence"));
  // Twelve calls less the five logged leave 7, so the call that brought the suspending line counts
  // as skipped too.
  EXPECT_TRUE(log.has(LogLevel::WARN, "(RTP sequence: skipped 7 logs)"));
  const std::int64_t newWindow = 30 * kSecond;
  // Only four are expected here because the line that reported the count already used one of the
  // new cycle's five.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(suppressor.admit(newWindow + i).log) << i;
  const LogSuppressor::Verdict sixth = suppressor.admit(newWindow + 5);
  EXPECT_FALSE(sixth.log);
  // A refused call carries no count; the number held back is told with the next admitted line.
  EXPECT_EQ(sixth.toReport, 0u);
  // The new window runs from newWindow, not from the line that reported.
  EXPECT_FALSE(suppressor.admit(newWindow + 10 * kSecond).log);
  // Had the window started at the reporting line, near 11 s, the call at exactly 40 s would
  // already have been admitted.
  EXPECT_TRUE(suppressor.admit(newWindow + 10 * kSecond + 1).log);
}

// The window ends strictly after ten seconds: the call at 10 s is held back, and one nanosecond
// later a line is admitted that reports that single call. Zero has to work as an ordinary start
// time.
TEST(LogSuppressor, ExactlyTenSecondsIsStillInsideTheWindow) {
  LogSuppressor suppressor;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(suppressor.admit(0).log);
  EXPECT_FALSE(suppressor.admit(10 * kSecond).log);
  const LogSuppressor::Verdict after = suppressor.admit(10 * kSecond + 1);
  EXPECT_TRUE(after.log);
  EXPECT_EQ(after.toReport, 1u);
}

// Addresses are plain integers in host order: 0xC0, 0xA8, 0x01, 0x0A print as 192, 168, 1, 10. The
// first and last values read the same in either byte order, so the middle two are the ones that
// would expose a reversal.
TEST(FormatIpv4, WritesTheMostSignificantByteFirst) {
  EXPECT_EQ(formatIpv4(0), "0.0.0.0");
  EXPECT_EQ(formatIpv4(kLoopback), "127.0.0.1");
  EXPECT_EQ(formatIpv4(0xC0A8010A), "192.168.1.10");
  EXPECT_EQ(formatIpv4(0xFFFFFFFF), "255.255.255.255");
}

}  // namespace
}  // namespace vornix::rtp_runner_test
