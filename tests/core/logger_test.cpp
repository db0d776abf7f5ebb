/*
 * Tests the logger from single record to console output. A VLOG statement asks the current logger
 * for its level, builds a record and passes it to the sinks in the order they were added; a record
 * is turned into text with a time, a padded level name and an escaped message. Most tests put a
 * LogCapture in place, which becomes the current logger, and read back its lines. Others end
 * loggers while statements are running, or run the console sink in a child process with a replaced
 * standard error. Sinks are declared before the logger that uses them, so they outlive it.
 */
#include "core/logger.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "log_capture.h"

namespace vornix {
namespace {

using test::LogCapture;

// Equal, where each '#' of the pattern stands for any digit.
bool matchesWithDigitWildcards(const std::string& actual, const std::string& pattern) {
  // Equal sizes are settled first, so that pattern[i] below stays in range.
  if (actual.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const bool digitWanted = pattern[i] == '#';
    // isdigit is undefined for negative values, and a plain char can be negative for bytes above
    // 127, hence the cast.
    if (digitWanted ? !std::isdigit(static_cast<unsigned char>(actual[i])) : actual[i] != pattern[i]) {
      return false;
    }
  }
  return true;
}

// Fits a time such as "2024-03-05 14:07:09.042", where the actual digits cannot be known in
// advance.
constexpr const char* kTimePattern = "####-##-## ##:##:##.###";

// A record with a chosen clock reading, to check the line format.
class FixedTimeRecord : public LogRecord {
 public:
  FixedTimeRecord(int level, std::int64_t seconds, std::uint16_t milliseconds)
      : LogRecord(level, "", 0, "", nullptr), seconds_(seconds), milliseconds_(milliseconds) {}
  // Replaces the clock reading that the base class takes at construction; the formatter asks
  // through this virtual method and so prints the chosen time.
  std::pair<std::int64_t, std::uint16_t> timestamp() const override {
    return {seconds_, milliseconds_};
  }

 private:
  std::int64_t seconds_;
  std::uint16_t milliseconds_;
};

// Log lines show local time, so the expected texts hold in one time zone only. This fixture
// switches the process to UTC and puts the earlier setting back; tzset makes the C library notice
// the change.
class UtcTimeZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because setenv may invalidate the pointer that getenv returned. The
    // comma joins both assignments under the one if, and hadTz_ tells an unset TZ from an empty
    // one.
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz, hadTz_ = true;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  void TearDown() override {
    if (hadTz_) ::setenv("TZ", savedTz_.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string savedTz_;
  bool hadTz_ = false;
};

struct LineCase {
  std::int64_t seconds;
  std::uint16_t milliseconds;
  int level;
  const char* message;
  const char* expected;
};

using LineFormatTest = UtcTimeZone;

TEST_F(LineFormatTest, FormatsDateTimeLevelAndMessage) {
  // Milliseconds are filled up to three digits (7 becomes 007) and level names to five characters,
  // so WARN is followed by two blanks. Levels 0 and 11 lie outside the named range and print NONE.
  // An empty message leaves the blank after the level. A control character becomes a visible
  // escape, while a backslash already in the text stays single, as the last case shows.
  const LineCase cases[] = {
      {1709647629, 42, LogLevel::VERB2, "Supported metadata:",
       "2024-03-05 14:07:09.042 VERB2 Supported metadata:\n"},
      {1735689600, 7, LogLevel::WARN, "x", "2025-01-01 00:00:00.007 WARN  x\n"},
      {946684799, 999, LogLevel::FATAL, "", "1999-12-31 23:59:59.999 FATAL \n"},
      {1735689600, 0, 0, "zero", "2025-01-01 00:00:00.000 NONE  zero\n"},
      {1735689600, 100, 11, "eleven", "2025-01-01 00:00:00.100 NONE  eleven\n"},
      {1735689600, 1, LogLevel::DEBUG, "d", "2025-01-01 00:00:00.001 DEBUG d\n"},
      {1735689600, 1, LogLevel::INFO, "i", "2025-01-01 00:00:00.001 INFO  i\n"},
      // Text from outside (a preset name, a host name, a tag) can neither
      // end the line early nor colour the terminal.
      {1735689600, 0, LogLevel::VERB2, "Preset changed to a\nb", "2025-01-01 00:00:00.000 VERB2 Preset changed to a\\nb\n"},
      {1735689600, 0, LogLevel::INFO, "a\r\tb", "2025-01-01 00:00:00.000 INFO  a\\r\\tb\n"},
      {1735689600, 0, LogLevel::WARN, "\x1b[31mred\x1b[0m", "2025-01-01 00:00:00.000 WARN  \\x1b[31mred\\x1b[0m\n"},
      {1735689600, 0, LogLevel::WARN, "bell\x07 del\x7f", "2025-01-01 00:00:00.000 WARN  bell\\x07 del\\x7f\n"},
      // U+009B is a terminal's command introducer too; other UTF-8 stays.
      {1735689600, 0, LogLevel::WARN, "\xc2\x9b" "31m \xc3\xa9t\xc3\xa9 \\n", "2025-01-01 00:00:00.000 WARN  \\u009b31m \xc3\xa9t\xc3\xa9 \\n\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.expected);
    FixedTimeRecord record(c.level, c.seconds, c.milliseconds);
    record << c.message;
    EXPECT_EQ(formatLogLine(record), c.expected);
  }
}

TEST(LogRecordTest, NullCStringPrintsNull) {
  LogRecord record(LogLevel::INFO, "", 1, "", nullptr);
  const char* missing = nullptr;
  char* missingMutable = nullptr;
  // Streaming a null char pointer into a standard stream is undefined, so the record has to handle
  // both pointer types itself; the text after them must still arrive.
  record << "a " << missing << " b " << missingMutable << ' ' << 42 << ' ' << std::string("s");
  EXPECT_STREQ(record.message(), "a (null) b (null) 42 s");
}

TEST(LogRecordTest, FunctionNameIsTheWordBeforeTheFirstParenthesis) {
  // The name starts after the last blank before the first parenthesis. In "static void A::b(void
  // (*)(int))" the first parenthesis follows b, so the later ones do not matter. "main(int,
  // char**)" has no blank before it and starts at the front; without a parenthesis the whole text
  // is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"int vornix::f(int)", "vornix::f"},
      {"main(int, char**)", "main"},
      {"static void A::b(void (*)(int))", "A::b"},
      {"no parenthesis here", "no parenthesis here"},
      {"", ""},
  };
  for (const auto& [signature, name] : cases) {
    SCOPED_TRACE(signature);
    LogRecord record(LogLevel::INFO, signature, 1, "", nullptr);
    EXPECT_STREQ(record.functionName(), name);
  }
}

TEST(LogRecordTest, RecordsThreadAndClockOfConstruction) {
  // Read before the record is built, in whole seconds, so the record's time can be equal but not
  // earlier.
  const std::time_t before = std::time(nullptr);
  LogRecord record(LogLevel::INFO, "", 12, "", nullptr);
  // The kernel's thread id, the number that system tools show, and not a std::thread::id.
  EXPECT_EQ(record.threadId(), ::gettid());
  EXPECT_EQ(record.line(), 12);
  EXPECT_GE(record.timestamp().first, before);
  EXPECT_LT(record.timestamp().second, 1000);
}

TEST(LoggerTest, StatementPassesOnlyLevelsUpToTheLoggers) {
  // Crosses five logger levels with seven statement levels, including 0 and 11 beyond both ends.
  // The rule is a plain comparison: logger level 4 lets statement 4 through and drops 5, and
  // statement 0 passes even at logger level 0.
  for (int loggerLevel : {0, 1, 4, 10, 11}) {
    for (int statementLevel : {0, 1, 3, 4, 5, 10, 11}) {
      SCOPED_TRACE(std::to_string(loggerLevel) + " " + std::to_string(statementLevel));
      LogCapture capture(loggerLevel);
      VLOG(statementLevel) << "m";
      EXPECT_EQ(capture.lines().size(), statementLevel <= loggerLevel ? 1u : 0u);
    }
  }
}

TEST(LoggerTest, FilteredStatementEvaluatesNothing) {
  LogCapture capture(LogLevel::INFO);
  int evaluations = 0;
  // The operand has a side effect, which makes it visible whether a filtered statement skips its
  // whole right side or merely drops the finished text.
  auto count = [&evaluations] { return ++evaluations; };
  VLOG(LogLevel::VERB) << count();
  EXPECT_EQ(evaluations, 0);
  VLOG(LogLevel::INFO) << count();
  EXPECT_EQ(evaluations, 1);
}

// Library and web-server threads log at any time: the level may change under
// them, and the logger may go away at exit while they write. Once the
// logger's destructor has returned, no statement writes through it any more.
// (The sanitizer builds also report a logger read after its destruction.)
TEST(LoggerTest, OtherThreadsLogWhileTheLevelChangesAndTheLoggerGoes) {
  // Counts with an atomic, since four threads write at once. It is declared before the logger and
  // so still exists after the logger has gone.
  struct CountingSink : LogSink {
    void write(LogRecord&) override { records.fetch_add(1); }
    std::atomic<int> records{0};
  } sink;
  // Held by pointer so that the test can destroy it at a chosen moment while the threads go on
  // logging.
  auto logger = std::make_unique<Logger>();
  logger->addSink(&sink);
  logger->setLevel(LogLevel::INFO);
  std::atomic<bool> done{false};
  std::atomic<int> attempts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!done.load()) {
        VLOG(LogLevel::WARN) << "from a thread";
        forwardLibraryLog(LogLevel::WARN, "from the library");
        attempts.fetch_add(1);
      }
    });
  }
  // Attempts are counted whether or not a record was written, so this wait also ends when the
  // level drops the statements or no logger is left.
  const auto waitForAttempts = [&attempts](int more) {
    const int target = attempts.load() + more;
    while (attempts.load() < target) std::this_thread::yield();
  };
  waitForAttempts(1000);
  // The threads log at WARN, which ERROR drops and INFO lets through, so the outcome of a
  // statement flips while it may be running.
  for (int round = 0; round < 100; ++round) logger->setLevel(round % 2 == 0 ? LogLevel::ERROR : LogLevel::INFO);
  logger->setLevel(LogLevel::INFO);
  // A stretch at INFO makes sure that some records reach the sink before the logger goes.
  waitForAttempts(1000);
  logger.reset();
  // Taken once the destructor has returned. The threads then make at least 1000 further attempts,
  // and a single one that still got through would raise the count.
  const int recordsAtReset = sink.records.load();
  waitForAttempts(1000);
  done = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(recordsAtReset, 0);
  EXPECT_EQ(sink.records.load(), recordsAtReset);
  EXPECT_EQ(Logger::current, nullptr);
}

// A sink whose writes wait until the test lets them go, to hold a statement
// inside a sink.
class HeldSink : public LogSink {
 public:
  void write(LogRecord&) override {
    std::unique_lock lock(mutex_);
    // Announced before waiting, so that waitUntilEntered can return while this write is still
    // held.
    ++entered_;
    changed_.notify_all();
    // released_ is not set back, so writes after release() pass straight through.
    changed_.wait(lock, [this] { return released_; });
    ++written_;
  }
  void waitUntilEntered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  ~HeldSink() override { destroyed = true; }

  // Static because the test reads it after the sink is gone.
  static inline std::atomic<bool> destroyed{false};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  int written_ = 0;
  bool released_ = false;
};

// A statement inside a sink when its logger goes: the logger waits for it
// however long it takes, so the sink (destroyed after the logger) is never
// reached after its end. A bounded wait of 2 s would give up here.
TEST(LoggerTest, DestructorWaitsForItsStatementWhateverItTakes) {
  // The flag outlives single sinks, so the value left by an earlier one is cleared first.
  HeldSink::destroyed = false;
  auto sink = std::make_unique<HeldSink>();
  auto logger = std::make_unique<Logger>();
  logger->addSink(sink.get());
  logger->setLevel(LogLevel::INFO);
  std::thread statement([] { VLOG(LogLevel::INFO) << "held"; });
  // Without this wait the logger could be gone before the statement had started, and nothing would
  // be tested.
  sink->waitUntilEntered();
  std::atomic<bool> loggerGone{false};
  std::thread destroyer([&] {
    // Runs on its own thread because the destructor has to block until release() is called further
    // down.
    logger.reset();
    loggerGone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_FALSE(loggerGone.load()) << "the logger went while its statement was inside a sink";
  sink->release();
  destroyer.join();
  statement.join();
  EXPECT_TRUE(loggerGone.load());
  sink.reset();
  EXPECT_TRUE(HeldSink::destroyed.load());
}

// Two loggers: the one that is not current keeps no statement of the current
// one waiting, and its end leaves the current one in place.
TEST(LoggerTest, EachLoggerKeepsItsOwnBookkeeping) {
  // Constructing a logger makes it the current one, so the second takes over from this one.
  auto older = std::make_unique<Logger>();
  std::ostringstream newerText;
  StreamLogSink newerSink(newerText);
  HeldSink held;
  Logger newer;
  // Added before the text sink, so the held statement reaches newerText only after the release.
  newer.addSink(&held);
  newer.addSink(&newerSink);
  newer.setLevel(LogLevel::INFO);
  ASSERT_EQ(Logger::current, &newer);
  std::thread statement([] { VLOG(LogLevel::INFO) << "held in the newer logger"; });
  held.waitUntilEntered();
  // Must not wait for the newer logger's statement.
  std::thread destroyer([&] { older.reset(); });
  // The held statement is released only after this join. Were the older logger to wait for it, the
  // test would hang here.
  destroyer.join();
  EXPECT_EQ(Logger::current, &newer);
  held.release();
  statement.join();
  // Passes through the held sink as well, which no longer blocks.
  VLOG(LogLevel::INFO) << "after the older logger";
  EXPECT_NE(newerText.str().find("INFO  after the older logger\n"), std::string::npos) << newerText.str();
}

TEST(LoggerTest, NoLoggerMeansNoOutputAndNoEvaluation) {
  { LogCapture capture; }
  // The capture has come and gone, which must leave no current logger behind. Even FATAL then
  // evaluates nothing.
  ASSERT_EQ(Logger::current, nullptr);
  int evaluations = 0;
  VLOG(LogLevel::FATAL) << ++evaluations;
  EXPECT_EQ(evaluations, 0);
}

TEST(LoggerTest, StatementIsOneStatementInsideIfElse) {
  LogCapture capture(LogLevel::INFO);
  bool elseTaken = false;
  // If the macro expanded to a bare if, the else below would attach to it and elseTaken would stay
  // false.
  if (false)
    VLOG(LogLevel::INFO) << "not this";
  else
    elseTaken = true;
  EXPECT_TRUE(elseTaken);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(LoggerTest, WriteHandsARecordToEverySinkInOrder) {
  std::ostringstream first, second;
  StreamLogSink firstSink(first), secondSink(second);
  Logger logger;
  logger.addSink(&firstSink);
  logger.addSink(&secondSink);
  logger.setLevel(LogLevel::INFO);
  LogRecord passing(LogLevel::INFO, "", 0, "", nullptr);
  passing << "yes";
  logger.write(passing);
  LogRecord dropped(LogLevel::VERB, "", 0, "", nullptr);
  dropped << "no";
  // Called directly, without the macro, so write() has to check the level itself.
  logger.write(dropped);
  EXPECT_NE(first.str().find("INFO  yes\n"), std::string::npos);
  // Both sinks format the same record with its one time, so even the clock part agrees.
  EXPECT_EQ(first.str(), second.str());
  EXPECT_EQ(first.str().find("no"), std::string::npos);
}

TEST(ForwardLibraryLogTest, LibraryDebugNeverShowsOwnDebugDoes) {
  LogCapture capture(LogLevel::DEBUG);
  // The logger's level would admit this, yet DEBUG from the library is dropped; VERB5 is the most
  // detailed library message shown here.
  forwardLibraryLog(LogLevel::DEBUG, "library debug");
  forwardLibraryLog(LogLevel::VERB5, "library verb5");
  forwardLibraryLog(LogLevel::ERROR, "library error");
  VLOG(LogLevel::DEBUG) << "own debug";
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"VERB5 library verb5", "ERROR library error",
                                                       "DEBUG own debug"}));
}

TEST(ForwardLibraryLogTest, FollowsTheLoggersLevel) {
  LogCapture capture(LogLevel::WARN);
  forwardLibraryLog(LogLevel::INFO, "dropped");
  forwardLibraryLog(LogLevel::WARN, "kept");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"WARN  kept"});
}

TEST(StreamLogSinkTest, LinesOfManyThreadsComeOutWhole) {
  LogCapture capture(LogLevel::INFO);
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 300;
  // Long lines raise the chance that output torn between threads shows up.
  const std::string filler(200, 'x');
  {
    // The jthreads join at the end of the inner block, so the lines are complete before they are
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &filler] {
        for (int i = 0; i < kLinesPerThread; ++i) {
          VLOG(LogLevel::INFO) << "thread " << t << " line " << i << ' ' << filler << " end";
        }
      });
    }
  }
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLinesPerThread; ++i) {
      expected.insert("INFO  thread " + std::to_string(t) + " line " + std::to_string(i) + ' ' +
                      filler + " end");
    }
  }
  const auto lines = capture.lines();
  // 8 threads with 300 lines give 2400. The count catches duplicates, which the set comparison
  // would hide; the set catches torn or missing lines. Order is not checked, as threads may
  // interleave.
  ASSERT_EQ(lines.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
}

// Logs a fixed set of records from a child whose standard error is `stderrFd`.
int logThroughConsoleSink(int stderrFd) {
  ::dup2(stderrFd, STDERR_FILENO);
  // Built after standard error was replaced, so that it decides about colour by the new target.
  ConsoleLogSink sink;
  Logger logger;
  logger.addSink(&sink);
  logger.setLevel(11);
  VLOG(LogLevel::WARN) << "warned";
  VLOG(0) << "zero";
  VLOG(LogLevel::FATAL) << "fatal";
  std::cerr.flush();
  // The exit status carries the sink's decision back to the parent: 10 with colour, 20 without.
  return sink.usesColour() ? 10 : 20;
}

TEST(ConsoleLogSinkTest, ColoursOnATerminalOnly) {
  // A pseudo-terminal pair: the child writes to the slave as to a real terminal, and the parent
  // reads the same bytes from the master.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw{};
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);
  // In raw mode the terminal does not turn a newline into carriage return and newline, which would
  // break the comparison of bytes.
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);

  const auto result = test::runInChild([slave, master](int) {
    ::close(master);
    return logThroughConsoleSink(slave);
  });
  ::close(slave);
  std::string written;
  char buffer[4096];
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  // Reading does not block, so the loop ends when nothing is left, be it with 0 or an error.
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) written.append(buffer, n);
  ::close(master);

  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitStatus, 10) << "the sink did not see a terminal";
  const std::string time = kTimePattern;
  // WARN starts with one colour code, FATAL with two, and level 0 with none. The reset comes after
  // the newline in all three cases.
  const std::string expected = "\033[93m" + time + " WARN  warned\n\033[0m\033[0K" + time +
                               " NONE  zero\n\033[0m\033[0K" + "\033[97m\033[41m" + time +
                               " FATAL fatal\n\033[0m\033[0K";
  EXPECT_TRUE(matchesWithDigitWildcards(written, expected)) << written;
}

TEST(ConsoleLogSinkTest, NoEscapeBytesWhenRedirectedToAFile) {
  char path[] = "/tmp/console_sink_XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  const auto result = test::runInChild([file](int) { return logThroughConsoleSink(file); });
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitStatus, 20);
  std::string written;
  char buffer[4096];
  ::lseek(file, 0, SEEK_SET);
  // The child wrote through the same open file and moved the shared offset to the end, hence the
  // rewind before this loop.
  for (ssize_t n; (n = ::read(file, buffer, sizeof buffer)) > 0;) written.append(buffer, n);
  ::close(file);
  ::unlink(path);
  EXPECT_EQ(written.find('\033'), std::string::npos) << written;
  EXPECT_NE(written.find(" WARN  warned\n"), std::string::npos);
  EXPECT_NE(written.find(" NONE  zero\n"), std::string::npos);
}

}  // namespace
}  // namespace vornix
