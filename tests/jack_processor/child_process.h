// A program run by a test as a real child process, with its standard output
// and standard error captured. Every wait is bounded; a child still running
// when the object goes is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vornix::test {

// Variables to set (value) or to remove (nullopt) in a copy of this process's
// environment.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// The current environment with the changes applied, as "NAME=value" texts.
std::vector<std::string> changedEnvironment(const EnvironmentChanges& changes);

// Starts program (a path, or a name looked up in PATH) with its standard
// input from /dev/null and its output on the given descriptors. The child
// gets SIGTERM when the test process dies, so a crashed test leaves no server
// or program running. The pid, or -1 with errno set.
pid_t spawnTestChild(const std::string& program, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment, int stdoutFd, int stderrFd);

class ChildProcess {
 public:
  // Starts program with the arguments (argv[0] is the program path) and the
  // environment changes; throws std::runtime_error when it cannot start.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const EnvironmentChanges& changes);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True as soon as standard error contains text; false after the timeout.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout);

  void sendSignal(int signalNumber);

  // The exit status (or 128 + signal number when a signal ended it), or
  // nullopt when the child is still running after the timeout.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

  // Everything captured so far.
  std::string stdoutText();
  std::string stderrText();

 private:
  void readOutput(int stdoutFd, int stderrFd);

  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_;
  std::string stderr_;
  bool outputClosed_ = false;
  std::thread reader_;
};

}  // namespace vornix::test
