// The JACK processor run by a test as a real child process, with its standard
// output and error captured (the shared test helper does the work). Every
// wait is bounded; a child still running when the object goes is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace vornix::test {

// Variables to set (value) or to remove (nullopt) in a copy of this process's
// environment.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// Options for a child of the JACK tests: stdin from /dev/null, the changes
// applied to the test's environment, and SIGTERM when the test process dies,
// so a crashed test leaves no server or program running. Children inherit
// the test's private /dev/shm (see private_shared_memory.h).
testsupport::ChildOptions jackChildOptions(const std::vector<std::string>& arguments,
                                           const EnvironmentChanges& changes);

class ChildProcess {
 public:
  // Starts program with the arguments (argv[0] is the program path) and the
  // environment changes; throws std::runtime_error when it cannot start.
  // Standard error is captured, or goes to `stderrFile` when one is given.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const EnvironmentChanges& changes, const std::filesystem::path& stderrFile = {});

  // True as soon as standard error contains text; false after the timeout.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
    return child_.waitForStderr(text, timeout);
  }

  void sendSignal(int signalNumber) { child_.sendSignal(signalNumber); }
  pid_t pid() const { return child_.pid(); }

  // The exit status (or 128 + signal number when a signal ended it), or
  // nullopt when the child is still running after the timeout.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

  // Everything captured so far.
  std::string stdoutText() { return child_.stdoutText(); }
  std::string stderrText() { return child_.stderrText(); }

 private:
  testsupport::ChildProcess child_;
};

}  // namespace vornix::test
