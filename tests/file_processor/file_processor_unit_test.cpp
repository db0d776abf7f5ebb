// The file processor's pieces in process: FFmpeg log capture, output naming
// and the input/output decisions of configure.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "file_processor/ffmpeg_log_capture.h"
#include "file_processor/file_processor.h"

extern "C" {
#include <libavutil/log.h>
}

namespace vornix {
namespace {

namespace fs = std::filesystem;

// Keeps level and text of every record it receives.
class CapturingSink : public LogSink {
 public:
  // The lock keeps concurrent writers from damaging the vector. Tests read records without it, so
  // they must do so only after every thread that logs has been joined.
  void write(LogRecord& record) override {
    std::lock_guard lock(mutex_);
    records.emplace_back(record.level(), record.message());
  }
  std::vector<std::pair<int, std::string>> records;

 private:
  std::mutex mutex_;
};

// FFmpeg's log callback is one setting for the whole process, so each test installs
// ffmpegLogCallback and puts the default back afterwards. Otherwise later tests would still log
// through it after this fixture's logger and sink are gone.
class FfmpegLogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    logger.clearSinks();
    logger.addSink(&sink);
    logger.setLevel(LogLevel::INFO);
    av_log_set_callback(ffmpegLogCallback);
  }
  void TearDown() override { av_log_set_callback(av_log_default_callback); }

  // Declared before the logger, which holds a pointer to it, so it is destroyed after the logger.
  CapturingSink sink;
  Logger logger;
};

TEST(FfmpegLogLevels, MapToLogLevels) {
  // The values between FFmpeg's named levels check the rounding: 15 lies between fatal (8) and
  // error (16) and counts as the more severe FATAL, just as 23 counts as ERROR. Debug and trace
  // map to 0, which yields no record at any logger level tested here.
  const std::pair<int, int> table[] = {
      {AV_LOG_QUIET, LogLevel::FATAL}, {AV_LOG_PANIC, LogLevel::FATAL}, {AV_LOG_FATAL, LogLevel::FATAL},
      {15, LogLevel::FATAL},           {AV_LOG_ERROR, LogLevel::ERROR}, {23, LogLevel::ERROR},
      {AV_LOG_WARNING, LogLevel::WARN}, {31, LogLevel::WARN},          {AV_LOG_INFO, LogLevel::VERB4},
      {39, LogLevel::VERB4},           {AV_LOG_VERBOSE, LogLevel::VERB5}, {47, LogLevel::VERB5},
      {AV_LOG_DEBUG, 0},               {AV_LOG_TRACE, 0}};
  for (const auto& [ffmpegLevel, expected] : table) {
    SCOPED_TRACE(ffmpegLevel);
    EXPECT_EQ(logLevelFromFfmpeg(ffmpegLevel), expected);
  }
}

// At INFO the logger takes errors and warnings, while FFmpeg's own info becomes VERB4 and is left
// out. The arguments are formatted into the text and the final newline is removed.
TEST_F(FfmpegLogCapture, DefaultLevelPassesWarningsOnly) {
  av_log(nullptr, AV_LOG_ERROR, "bad %d\n", 1);
  av_log(nullptr, AV_LOG_WARNING, "careful\n");
  av_log(nullptr, AV_LOG_INFO, "info\n");
  av_log(nullptr, AV_LOG_VERBOSE, "verbose\n");
  av_log(nullptr, AV_LOG_DEBUG, "debug\n");
  const std::vector<std::pair<int, std::string>> expected{{LogLevel::ERROR, "bad 1"}, {LogLevel::WARN, "careful"}};
  EXPECT_EQ(sink.records, expected);
}

TEST_F(FfmpegLogCapture, DebugNeverPassesAndInfoNeedsVerb4) {
  // Even with the logger at DEBUG, FFmpeg's debug and trace messages stay out because their mapped
  // level is 0.
  logger.setLevel(LogLevel::DEBUG);
  av_log(nullptr, AV_LOG_INFO, "info\n");
  av_log(nullptr, AV_LOG_VERBOSE, "verbose\n");
  av_log(nullptr, AV_LOG_DEBUG, "debug\n");
  av_log(nullptr, AV_LOG_TRACE, "trace\n");
  const std::vector<std::pair<int, std::string>> expected{{LogLevel::VERB4, "info"}, {LogLevel::VERB5, "verbose"}};
  EXPECT_EQ(sink.records, expected);
}

// Text without a line end stays pending until a later piece ends the line. The record takes the
// level of that last piece, so three ERROR pieces closed by a WARNING one come out as a single
// WARN record.
TEST_F(FfmpegLogCapture, PiecesOfOneLineMakeOneRecord) {
  av_log(nullptr, AV_LOG_ERROR, "Stream #0");
  const char* empty = "";
  // An empty piece has no last character to inspect; it must neither end the line nor lose the
  // pending "Stream #0".
  av_log(nullptr, AV_LOG_ERROR, "%s", empty);
  av_log(nullptr, AV_LOG_ERROR, ": Audio");
  av_log(nullptr, AV_LOG_WARNING, ", 48000 Hz\n");
  const std::vector<std::pair<int, std::string>> expected{{LogLevel::WARN, "Stream #0: Audio, 48000 Hz"}};
  EXPECT_EQ(sink.records, expected);
}

// A carriage return alone also ends a record. Only one character is cut, so "windows\r\n" loses
// its newline and keeps the "\r".
TEST_F(FfmpegLogCapture, LineEndsAreCutOnce) {
  av_log(nullptr, AV_LOG_ERROR, "progress\r");
  av_log(nullptr, AV_LOG_ERROR, "windows\r\n");
  const std::vector<std::pair<int, std::string>> expected{{LogLevel::ERROR, "progress"},
                                                          {LogLevel::ERROR, "windows\r"}};
  EXPECT_EQ(sink.records, expected);
}

// The level check comes before the text is stored. If it came after, "hidden " would stay pending
// and the record would read "hidden shown".
TEST_F(FfmpegLogCapture, ExcludedPiecesAreNotKept) {
  av_log(nullptr, AV_LOG_INFO, "hidden ");
  av_log(nullptr, AV_LOG_ERROR, "shown\n");
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(sink.records[0].second, "shown");
}

// One piece keeps at most 1023 characters. Of 1500 x's and a newline, the newline is lost with the
// cut, so the line stays open and "tail\n" completes it as one record.
TEST_F(FfmpegLogCapture, LongPieceIsCutAndJoinedToTheNext) {
  const std::string longText(1500, 'x');
  av_log(nullptr, AV_LOG_ERROR, "%s\n", longText.c_str());
  av_log(nullptr, AV_LOG_ERROR, "tail\n");
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(sink.records[0].second, std::string(1023, 'x') + "tail");
}

TEST_F(FfmpegLogCapture, ThreadsKeepTheirOwnPendingText) {
  av_log(nullptr, AV_LOG_ERROR, "main ");
  std::thread other([] { av_log(nullptr, AV_LOG_ERROR, "other\n"); });
  // Joining here fixes the order of the records: "other" is complete before the main thread ends
  // its line, and "main " must still be pending then.
  other.join();
  av_log(nullptr, AV_LOG_ERROR, "end\n");
  const std::vector<std::pair<int, std::string>> expected{{LogLevel::ERROR, "other"}, {LogLevel::ERROR, "main end"}};
  EXPECT_EQ(sink.records, expected);
}

TEST(FfmpegLogCaptureWithoutLogger, IgnoresEverything) {
  // The callback must cope with there being no current logger. The test has no expectation after
  // the call; it passes if av_log returns normally.
  ASSERT_EQ(Logger::current, nullptr);
  av_log_set_callback(ffmpegLogCallback);
  av_log(nullptr, AV_LOG_ERROR, "nobody listens\n");
  av_log_set_callback(av_log_default_callback);
}

// ---- naming ----------------------------------------------------------------------

TEST(AutomaticOutputName, FollowsPathRules) {
  // The suffix goes before the last dot of the final path component, so "a.b.c" becomes
  // "a.b-TOLVEX.c". A leading dot, as in ".hidden", starts no extension, and neither do the dots
  // of "..", so there the suffix goes at the end.
  const std::pair<const char*, const char*> table[] = {
      {"/music/live.mp3", "/music/live-TOLVEX.mp3"}, {"live.mp3", "live-TOLVEX.mp3"},
      {"live", "live-TOLVEX"},                       {"dir/.hidden", "dir/.hidden-TOLVEX"},
      {"a.b.c", "a.b-TOLVEX.c"},                     {"/a.mp3", "/a-TOLVEX.mp3"},
      {"/dev/fd/0", "/dev/fd/0-TOLVEX"},             {"music/..", "music/..-TOLVEX"}};
  for (const auto& [input, output] : table) {
    SCOPED_TRACE(input);
    EXPECT_EQ(automaticOutputName(input), output);
  }
}

// A processor without an instance: configure works the same.
class Configure : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
    char pattern[] = "/tmp/file_processor_configureXXXXXX";
    directory = mkdtemp(pattern);
    input = directory + "/in.wav";
    // The temporary stream closes at the end of this statement, so the one-byte file is complete
    // before configure looks at it.
    std::ofstream(input) << "x";
    logger.clearSinks();
    logger.addSink(&sink);
    logger.setLevel(LogLevel::INFO);
  }
  void TearDown() override { fs::remove_all(directory); }

  // Compares whole messages, so even a leading space counts; the level is ignored.
  bool logged(const std::string& text) const {
    for (const auto& record : sink.records) {
      if (record.second == text) return true;
    }
    return false;
  }

  CapturingSink sink;
  Logger logger;
  FileProcessor processor{[](unsigned) { return std::shared_ptr<ProcessInstance>(); }};
  std::string directory;
  std::string input;
};

// A "-" input selects standard input and output together, and the given mp3 name has no effect on
// the container either.
TEST_F(Configure, StandardInputIgnoresOutputArgument) {
  EXPECT_EQ(processor.configure("-", "whatever.mp3"), 0);
  EXPECT_EQ(processor.ffmpegState().inputName, "/dev/stdin");
  EXPECT_EQ(processor.ffmpegState().outputName, "/dev/stdout");
  EXPECT_TRUE(processor.ffmpegState().keepInputContainer);
}

TEST_F(Configure, ExplicitFileChangesContainerSilently) {
  EXPECT_EQ(processor.configure(input, directory + "/out.flac"), 0);
  EXPECT_EQ(processor.ffmpegState().outputName, directory + "/out.flac");
  EXPECT_FALSE(processor.ffmpegState().keepInputContainer);
  for (const auto& record : sink.records) EXPECT_EQ(record.second.find("Output file chosen"), 0u - 1);
}

// An empty output argument asks for a derived name. It keeps the input's extension, and so its
// container.
TEST_F(Configure, AutomaticNameIsLogged) {
  EXPECT_EQ(processor.configure(input, ""), 0);
  EXPECT_EQ(processor.ffmpegState().outputName, directory + "/in-TOLVEX.wav");
  EXPECT_TRUE(processor.ffmpegState().keepInputContainer);
  EXPECT_TRUE(logged("Output file chosen: " + directory + "/in-TOLVEX.wav"));
}

// The two names differ but lead to one file, so comparing path text would not be enough to protect
// the input from being overwritten.
TEST_F(Configure, LinkToInputIsTheSameFile) {
  fs::create_hard_link(input, directory + "/link.wav");
  EXPECT_EQ(processor.configure(input, directory + "/link.wav"), -1);
  EXPECT_TRUE(logged(" in and out files are the same"));
}

TEST_F(Configure, DurationOfUnreadableInputIsZero) {
  // The single "x" in the input is no audio, yet configure accepts it: it settles names without
  // decoding. The failed run must leave no output file behind.
  ASSERT_EQ(processor.configure(input, ""), 0);
  EXPECT_EQ(processor.estimateDuration(), 0);
  EXPECT_EQ(processor.run(nullptr), AVERROR_EXIT);
  EXPECT_FALSE(fs::exists(directory + "/in-TOLVEX.wav"));
}

TEST_F(Configure, UncheckableInputFailsInOrder) {
  // Root ignores directory permissions, so the check of the input would not fail as this test
  // needs.
  if (geteuid() == 0) GTEST_SKIP() << "root searches every directory";
  const std::string locked = directory + "/locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::none);
  EXPECT_EQ(processor.configure(locked + "/in.wav", ""), -1);
  // Access has to be restored before TearDown, or remove_all could not read the locked folder and
  // would throw.
  fs::permissions(locked, fs::perms::owner_all);
}

}  // namespace
}  // namespace vornix
