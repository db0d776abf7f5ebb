// A program (or a function) run by a test as a real child process. The object
// owns the pid and every pipe: a child still running when it goes is killed
// and reaped, and every wait is bounded.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vornix::testsupport {

// Where a standard stream of the child goes.
struct Output {
  enum class Kind {
    Capture,      // a pipe read by the test into memory
    File,         // a file opened by the test before the child starts
    Discard,      // /dev/null
    Inherit,      // the test's own stream
    SameAsStdout  // standard error only: wherever standard output goes
  };
  Kind kind = Kind::Capture;
  std::filesystem::path file;
  bool append = false;

  static Output capture() { return {}; }
  static Output toFile(std::filesystem::path path, bool append = false) {
    return {Kind::File, std::move(path), append};
  }
  static Output discard() { return {Kind::Discard, {}, false}; }
  static Output inherit() { return {Kind::Inherit, {}, false}; }
  static Output sameAsStdout() { return {Kind::SameAsStdout, {}, false}; }
};

// Where the child's standard input comes from.
struct Input {
  enum class Kind {
    Null,    // /dev/null
    Pipe,    // written by feed(), closed by closeInput() or at the end
    File,    // a file opened by the test before the child starts
    Inherit  // the test's own standard input
  };
  Kind kind = Kind::Null;
  std::filesystem::path file;

  static Input null() { return {}; }
  static Input pipe() { return {Kind::Pipe, {}}; }
  static Input fromFile(std::filesystem::path path) { return {Kind::File, std::move(path)}; }
  static Input inherit() { return {Kind::Inherit, {}}; }
};

// Set (value) or remove (nullopt) one variable.
using EnvironmentChange = std::pair<std::string, std::optional<std::string>>;

struct ChildOptions {
  // argv; arguments[0] is the program: a path, or a name looked up in PATH.
  // Unused when the child runs a function.
  std::vector<std::string> arguments;
  // When not empty, the program run in place of arguments[0] (argv[0] stays).
  std::string program;
  // Applied in order over a copy of the test's environment.
  std::vector<EnvironmentChange> environment;
  // When set, the child's whole environment ("NAME=value" texts, as given);
  // `environment` is then ignored.
  std::optional<std::vector<std::string>> exactEnvironment;
  std::filesystem::path workingDirectory;  // empty: the test's own
  Input input;
  Output stdoutTarget;
  Output stderrTarget;
  // Capture only: the test's reading end is closed before the child starts,
  // so the child's writes meet a pipe without reader.
  bool stdoutReaderClosed = false;
  // The child's SIGPIPE is ignored instead of default. A program child always
  // starts with SIGINT, SIGTERM and SIGPIPE at their default action and no
  // signal blocked, whatever the test runner set up.
  bool ignoreSigpipe = false;
  // The child gets SIGTERM when the test process dies, so a crashed test
  // leaves no server running.
  bool terminateWithParent = false;
};

// What a raw wait status says.
struct ExitInfo {
  bool exited = false;  // normal exit, else ended by `signal`
  int exitStatus = -1;  // when exited
  int signal = 0;       // when ended by a signal
};
ExitInfo decodeWaitStatus(int waitStatus);
// The exit status, or 128 + the signal number when a signal ended the child.
int exitCodeOrSignal(int waitStatus);

// PATH and the sanitizer options of the test run: a child environment in
// which no stray variable of the caller changes what the program does.
std::vector<std::string> cleanEnvironment();
// The sanitizer options of the test run, as "NAME=value" texts.
std::vector<std::string> sanitizerEnvironment();

// How a child run to its end went.
struct RunResult {
  bool timedOut = false;  // killed at the time limit
  bool exited = false;    // normal exit, else ended by `signal`
  int exitStatus = -1;    // when exited
  int signal = 0;         // when ended by a signal
  std::string out;
  std::string err;
  std::string report;     // what a function child wrote on its report fd
};

// Whether `signalNumber` is in the signal mask `field` ("SigCgt": caught,
// "ShdPnd": sent and not yet taken) of /proc/<pid>/status.
bool signalInStatusMask(pid_t pid, std::string_view field, int signalNumber);

class ChildProcess {
 public:
  // Runs options.arguments. A program that cannot be started gives
  // started() == false, with the reason in startError(); its (reaped) child
  // then reports exit status 127.
  explicit ChildProcess(ChildOptions options);
  // Runs `body` in a forked copy of the test; the child ends with its return
  // value. `reportFd` is the writing end of a pipe the test captures
  // (reportText()). No signal disposition is changed for a function child.
  ChildProcess(std::function<int(int reportFd)> body, ChildOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return started_; }
  const std::string& startError() const { return startError_; }
  pid_t pid() const { return pid_; }

  // Input::Pipe only. Writes `input` on a thread of its own, then closes
  // standard input unless keepOpen; closeInput() closes it later. Call once.
  void feed(std::string input, bool keepOpen = false);
  void closeInput();

  void sendSignal(int signalNumber);
  // Sends the signal and waits (at most `timeout`) until the child has taken
  // it: two signals of one kind sent before the first is taken merge into
  // one. False when it is still waiting at the end.
  bool sendSignalAndWaitTaken(int signalNumber, std::chrono::milliseconds timeout);
  // Sends SIGKILL to a running child and reaps it.
  void kill();

  // The raw wait status once the child has ended within `timeout`, nullopt
  // while it runs. After the end it also waits (at most 5 s) until the
  // captured output is complete.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  bool running();

  // Waits for the end (killing the child after `timeout`) and collects its
  // output. Closes standard input first when nothing was fed. The same
  // result on every later call.
  RunResult finish(std::chrono::milliseconds timeout);

  // True once `text` is in the captured (or file) output within `timeout`;
  // false early when the stream has closed without it.
  bool waitForStdout(std::string_view text, std::chrono::milliseconds timeout);
  bool waitForStderr(std::string_view text, std::chrono::milliseconds timeout);

  // Everything written so far (Capture or File outputs).
  std::string stdoutText();
  std::string stderrText();
  std::string reportText();

 private:
  enum Channel { kStdout = 0, kStderr = 1, kReport = 2, kChannels = 3 };

  void start(const std::function<int(int)>* body);
  void readCaptured();
  bool waitForText(Channel channel, std::string_view text, std::chrono::milliseconds timeout);
  std::string textOf(Channel channel);
  void drainOutput();
  void stopThreads();

  ChildOptions options_;
  pid_t pid_ = -1;
  bool started_ = false;
  std::string startError_;
  std::optional<int> waitStatus_;
  std::optional<RunResult> result_;

  int captureFds_[kChannels] = {-1, -1, -1};  // the test's reading ends
  int stdinFd_ = -1;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string captured_[kChannels];
  bool captureOpen_[kChannels] = {false, false, false};
  bool closeRequested_ = false;
  bool fed_ = false;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  std::thread writer_;
};

}  // namespace vornix::testsupport
