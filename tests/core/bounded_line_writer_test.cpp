// The buffer between the programs' log lines and a standard error that may
// stop taking them: on real pipes, with a reader that reads, one that stalls
// and one that never comes back.
#include "core/bounded_line_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vornix {
namespace {

using namespace std::chrono_literals;

// A pipe whose ends the test owns.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~Pipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int readEnd() const { return read_; }
  int writeEnd() const { return write_; }
  // The reader then sees the end once everything is read.
  void closeWriteEnd() {
    ::close(write_);
    write_ = -1;
  }

  // Fills the pipe to the last byte, so that the next write blocks; returns
  // what was written.
  std::string fill() {
    ::fcntl(write_, F_SETPIPE_SZ, 4096);
    ::fcntl(write_, F_SETFL, O_NONBLOCK);
    std::string filled;
    const std::string chunk(512, 'f');
    for (ssize_t n; (n = ::write(write_, chunk.data(), chunk.size())) > 0;) filled.append(chunk, 0, n);
    for (ssize_t n; (n = ::write(write_, "f", 1)) > 0;) filled += 'f';
    ::fcntl(write_, F_SETFL, 0);
    return filled;
  }

  // Reads until `size` bytes have come or nothing more came for `quiet`.
  std::string read(std::size_t size, std::chrono::milliseconds quiet = 5s) {
    std::string text;
    char buffer[4096];
    while (text.size() < size) {
      pollfd readable{read_, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(quiet.count())) <= 0) break;
      const ssize_t n = ::read(read_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

std::string dropped(std::uint64_t count) { return "[" + std::to_string(count) + " dropped]\n"; }

std::string line(const char* prefix, int number) { return std::string(prefix) + std::to_string(number) + "\n"; }

TEST(BoundedLineWriterTest, LinesOfManyThreadsComeOutWholeAndInTheirOrder) {
  Pipe pipe;
  constexpr int kThreads = 6;
  constexpr int kLines = 400;
  std::string all;
  std::thread reader([&] { all = pipe.read(~std::size_t{0}, 20s); });
  {
    BoundedLineWriter writer(pipe.writeEnd(), dropped);
    {
      std::vector<std::jthread> posters;
      for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&writer, t] {
          for (int i = 0; i < kLines; ++i) {
            // Retried: a reader that is slow for a moment may fill the buffer.
            while (!writer.post("t" + std::to_string(t) + " " + std::to_string(i) + " " + std::string(40, 'x') + "\n")) {
              std::this_thread::yield();
            }
          }
        });
      }
    }
    EXPECT_TRUE(writer.flush(5s));
  }
  pipe.closeWriteEnd();
  reader.join();
  std::vector<int> next(kThreads, 0);
  std::size_t start = 0;
  int lines = 0;
  for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
    const std::string text = all.substr(start, end - start);
    int thread = -1, number = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "t%d %d", &thread, &number), 2) << text;
    ASSERT_EQ(text.substr(text.find(' ', 1) + 1), std::to_string(number) + " " + std::string(40, 'x')) << text;
    ASSERT_EQ(number, next[thread]++) << "thread " << thread;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

// Nobody reads: posting never waits, the lines that do not fit are dropped
// and counted, and once the reader is back one line stands for them, between
// the lines before the gap and those after it.
TEST(BoundedLineWriterTest, StalledReaderDropsLinesAndOneLineCountsThem) {
  Pipe pipe;
  const std::string filled = pipe.fill();
  constexpr std::size_t kCapacity = 1000;
  BoundedLineWriter writer(pipe.writeEnd(), dropped, kCapacity);

  std::string expected = filled;
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 500; ++i) {
    if (writer.post(line("before ", i))) {
      // Nothing is dropped before the buffer is full, nothing taken after.
      ASSERT_EQ(refused, 0) << i;
      expected += line("before ", i);
      ++accepted;
    } else {
      ++refused;
    }
  }
  EXPECT_GT(accepted, 50);
  EXPECT_GT(refused, 300);
  EXPECT_FALSE(writer.flush(300ms)) << "the reader has not read yet";

  expected += dropped(static_cast<std::uint64_t>(refused));
  std::string received = pipe.read(expected.size());
  ASSERT_TRUE(writer.flush(5s));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(writer.post(line("after ", i)));
    expected += line("after ", i);
  }
  ASSERT_TRUE(writer.flush(5s));
  received += pipe.read(expected.size() - received.size());
  EXPECT_EQ(received, expected);
}

// A reader that never comes back cannot keep the owner (and so the process)
// waiting: the destructor gives up after its patience, and the thread left
// writing finishes harmlessly when the pipe is read at last.
TEST(BoundedLineWriterTest, DestructorGivesUpOnAReaderThatNeverReads) {
  Pipe pipe;
  const std::string filled = pipe.fill();
  const auto start = std::chrono::steady_clock::now();
  {
    BoundedLineWriter writer(pipe.writeEnd(), dropped, 4096);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(writer.post(line("pending ", i)));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, BoundedLineWriter::kDefaultPatience);
  EXPECT_LT(took, BoundedLineWriter::kDefaultPatience + 20s);
  std::string expected = filled;
  for (int i = 0; i < 10; ++i) expected += line("pending ", i);
  EXPECT_EQ(pipe.read(expected.size()), expected);
}

// A descriptor that refuses every write (the reader has gone) neither stops
// the writer nor the posters; lines after it are simply lost.
TEST(BoundedLineWriterTest, ReaderGoneLosesLinesWithoutStopping) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  {
    BoundedLineWriter writer(fds[1], dropped, 4096);
    for (int i = 0; i < 2000; ++i) writer.post(line("lost ", i));
    EXPECT_TRUE(writer.flush(5s));
  }
  ::close(fds[1]);
}

}  // namespace
}  // namespace vornix
