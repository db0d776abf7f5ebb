// A program started by a test, with its standard output and error captured in
// files (the shared test helper does the work). Every wait is bounded; a child
// still running when its owner goes away is killed and reaped.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace relay_test {

using TempDir = vornix::testsupport::TempDir;

// The environment a child gets: PATH and the sanitizer options of the test
// run, nothing else unless added, so no stray variable of the caller changes
// what the program under test does.
inline std::vector<std::string> baseEnvironment() { return vornix::testsupport::cleanEnvironment(); }

// stdin from /dev/null, standard output and error in files of `outputDir`.
class ChildProcess {
 public:
  // Starts `program` with `arguments` (argv[0] excluded) and `environment`
  // ("NAME=value" texts); output goes to files in `outputDir`.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, const std::filesystem::path& outputDir);

  bool started() const { return child_.started(); }
  void sendSignal(int signalNumber) const { child_.sendSignal(signalNumber); }
  bool sendSignalAndWaitTaken(int signalNumber, std::chrono::milliseconds timeout) const {
    return child_.sendSignalAndWaitTaken(signalNumber, timeout);
  }

  // The raw wait status once the child has ended within `timeout`.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) { return child_.waitForExit(timeout); }

  std::string standardOutput() const { return child_.stdoutText(); }
  std::string standardError() const { return child_.stderrText(); }
  // True once `text` appears on standard output (or error) within `timeout`.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    return child_.waitForStdout(text, timeout);
  }
  bool waitForError(const std::string& text, std::chrono::milliseconds timeout) const {
    return child_.waitForStderr(text, timeout);
  }

 private:
  // The shared helper's readers lock; the answers here do not change the child.
  mutable vornix::testsupport::ChildProcess child_;
};

// Runs a program to its end within `timeout`; the raw wait status, or
// nullopt when it had to be killed.
std::optional<int> runToEnd(const std::string& program, const std::vector<std::string>& arguments,
                            std::chrono::milliseconds timeout);

}  // namespace relay_test
