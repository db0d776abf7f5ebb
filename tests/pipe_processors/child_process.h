// The pipe processor programs under test, run as child processes with real
// pipes on stdin, stdout and stderr (the shared test helper does the work).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace pipe_test {

struct ChildOptions {
  std::vector<std::string> arguments;  // arguments[0] is the program file
  // Applied over the test's environment: a value sets, nullopt unsets.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  std::filesystem::path workingDirectory;  // empty = the test's
  bool ignoreSigpipe = false;              // the child inherits SIGPIPE ignored
  bool stdoutClosed = false;               // the reading end is closed before the child runs
  std::filesystem::path stderrFile;        // not empty: stderr goes there instead of being captured
};

using ChildResult = vornix::testsupport::RunResult;

// stdin is a pipe (feed(), closeInput()); wait() is finish(): the result once
// the child ended, or it was killed after the timeout.
class ChildProcess : public vornix::testsupport::ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  ChildResult wait(std::chrono::milliseconds timeout) { return finish(timeout); }
};

// Runs a child to the end with the given stdin.
ChildResult runChild(const ChildOptions& options, std::string input,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The whole content of a file, "" when it cannot be read.
std::string readFile(const std::filesystem::path& file);

using TempDir = vornix::testsupport::TempDir;

}  // namespace pipe_test
