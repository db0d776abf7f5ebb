// A program under test run as a real child process with real pipes on stdin,
// stdout and stderr. Every wait is bounded; a child still running when the
// object goes is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pipe_test {

struct ChildOptions {
  std::vector<std::string> arguments;  // arguments[0] is the program file
  // Applied over the test's environment: a value sets, nullopt unsets.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  std::filesystem::path workingDirectory;  // empty = the test's
  bool ignoreSigpipe = false;              // the child inherits SIGPIPE ignored
  bool stdoutClosed = false;               // the reading end is closed before the child runs
};

struct ChildResult {
  bool timedOut = false;
  bool exited = false;  // normal exit; else killed by `signal`
  int exitStatus = -1;
  int signal = 0;
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes `input` to the child's stdin on a thread of its own, then closes
  // stdin unless keepOpen; closeInput() closes it later. Call once.
  void feed(std::string input, bool keepOpen = false);
  void closeInput();

  // True once `text` has appeared on the child's stderr within `timeout`.
  bool waitForStderr(std::string_view text, std::chrono::milliseconds timeout);

  // Waits for the child to end (killing it after `timeout`) and collects its
  // output. Closes stdin first when nothing was fed.
  ChildResult wait(std::chrono::milliseconds timeout);

 private:
  void readAll(int fd, std::string& into);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool closeRequested_ = false;
  bool fed_ = false;
  std::thread writer_;
  std::thread outReader_;
  std::thread errReader_;
  std::optional<ChildResult> result_;
};

// Runs a child to the end with the given stdin.
ChildResult runChild(const ChildOptions& options, std::string input,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The whole content of a file, "" when it cannot be read.
std::string readFile(const std::filesystem::path& file);

// A fresh directory under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace pipe_test
