// A pipe for a child's standard error that nobody reads: it is full before the
// child starts, so the child's first write to it would wait. The test reads it
// later, when it chooses, and then gets everything the child wrote after the
// filling, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vornix::testsupport {

// Make it before the child process object, so that the child has ended when
// the pipe goes.
class StalledPipe {
 public:
  // Throws std::runtime_error when no pipe can be made.
  StalledPipe();
  ~StalledPipe();
  StalledPipe(const StalledPipe&) = delete;
  StalledPipe& operator=(const StalledPipe&) = delete;

  // A path that opens the pipe's writing end: give it as the child's output
  // file (Output::toFile). Valid until childStarted().
  std::filesystem::path writerPath() const;
  // Once the child has its own descriptor: the test lets go of the writing
  // end, so that the reader sees the end when the child's ends.
  void childStarted();

  // From now on a thread reads the pipe as fast as it can.
  void startReading();
  // True once what the child wrote contains `text`; false after the timeout
  // or at the end of the pipe without it. Only after startReading().
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout);
  // Waits (bounded) for the end of the pipe; what the child wrote.
  std::string textAtEnd(std::chrono::milliseconds timeout);

 private:
  void read();

  int readFd_ = -1;
  int writeFd_ = -1;
  std::size_t filled_ = 0;  // bytes the test wrote first; not in the text
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string received_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace vornix::testsupport
