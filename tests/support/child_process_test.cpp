/*
 * Runs real children through ChildProcess and checks what comes back: captured text, exit status,
 * ending signal, start error and report pipe. The tests start either a small sh script, a path
 * that does not exist, or a function in a forked copy of the test. Waits carry generous limits, so
 * a slow machine does not fail them, while a child that hangs still ends the test.
 */
#include "support/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace vornix::testsupport {
namespace {

using namespace std::chrono_literals;

// Leaves the other options at their defaults: standard input from /dev/null and both outputs
// captured.
ChildOptions shell(const std::string& script) {
  ChildOptions options;
  options.arguments = {"sh", "-c", script};
  return options;
}

// Signal 0 only probes. A zombie would still be found, so ESRCH means the child was reaped as well
// as killed.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ChildProcessTest, CapturesBothStreamsAndTheExitStatus) {
  ChildOptions options = shell("read line; echo \"out:$line\"; echo err >&2; exit 3");
  options.input = Input::pipe();
  ChildProcess child(std::move(options));
  ASSERT_TRUE(child.started()) << child.startError();
  child.feed("fed\n");
  const RunResult result = child.finish(10s);
  EXPECT_FALSE(result.timedOut);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_EQ(result.out, "out:fed\n");
  EXPECT_EQ(result.err, "err\n");
}

TEST(ChildProcessTest, OverstayingChildIsKilledAtTheTimeLimit) {
  // With exec, sleep takes over the shell's pid, so the kill reaches the sleeping process itself
  // and no grandchild keeps the output pipes open.
  ChildProcess child(shell("exec sleep 30"));
  const auto begin = std::chrono::steady_clock::now();
  const RunResult result = child.finish(200ms);
  // Far below the 30 s sleep, so passing shows that the limit ended the child.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_TRUE(result.timedOut);
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.signal, SIGKILL);
}

TEST(ChildProcessTest, DestructionKillsAndReapsARunningChild) {
  pid_t pid = -1;
  {
    ChildProcess child(shell("exec sleep 30"));
    pid = child.pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(child.running());
  }
  EXPECT_TRUE(processGone(pid));
}

TEST(ChildProcessTest, MissingProgramIsReportedAsNotStarted) {
  ChildOptions options;
  options.arguments = {"/nonexistent/program"};
  ChildProcess child(std::move(options));
  EXPECT_FALSE(child.started());
  EXPECT_NE(child.startError().find("/nonexistent/program"), std::string::npos);
  const auto status = child.waitForExit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exitCodeOrSignal(*status), 127);
}

TEST(ChildProcessTest, SignalEndsTheChildAndShowsInTheStatus) {
  ChildProcess child(shell("echo ready >&2; exec sleep 30"));
  // Seeing the text proves that the script is already running when the signal is sent.
  ASSERT_TRUE(child.waitForStderr("ready", 10s));
  child.sendSignal(SIGTERM);
  const auto status = child.waitForExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exitCodeOrSignal(*status), 128 + SIGTERM);
}

TEST(ChildProcessTest, FunctionChildReportsOnItsPipe) {
  ChildOptions options;
  options.input = Input::inherit();
  options.stdoutTarget = Output::inherit();
  options.stderrTarget = Output::inherit();
  ChildProcess child(
      [](int reportFd) {
        [[maybe_unused]] const ssize_t written = ::write(reportFd, "hello", 5);
        return 7;
      },
      std::move(options));
  const RunResult result = child.finish(10s);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 7);
  EXPECT_EQ(result.report, "hello");
}

}  // namespace
}  // namespace vornix::testsupport
