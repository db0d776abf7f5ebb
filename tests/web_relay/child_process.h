// A program started by a test, with its standard output and error captured in
// files. Every wait is bounded; a child still running when its owner goes
// away is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace relay_test {

// A directory under /tmp, removed with its contents on destruction.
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

// The environment a child gets: PATH and the sanitizer options of the test
// run, nothing else unless added, so no stray variable of the caller changes
// what the program under test does.
std::vector<std::string> baseEnvironment();

class ChildProcess {
 public:
  // Starts `program` with `arguments` (argv[0] excluded) and `environment`
  // ("NAME=value" texts); output goes to files in `outputDir`.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, const std::filesystem::path& outputDir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  void sendSignal(int signalNumber) const;

  // The raw wait status once the child has ended within `timeout`.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

  std::string standardOutput() const;
  std::string standardError() const;
  // True once `text` appears on standard output (or error) within `timeout`.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
  bool waitForError(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> waitStatus_;
  std::filesystem::path stdoutPath_;
  std::filesystem::path stderrPath_;
};

// Runs a program to its end within `timeout`; the raw wait status, or
// nullopt when it had to be killed.
std::optional<int> runToEnd(const std::string& program, const std::vector<std::string>& arguments,
                            std::chrono::milliseconds timeout);

}  // namespace relay_test
