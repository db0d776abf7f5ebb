// Live input through the three pipe processors: what has been processed comes
// out while stdin stays open, not only once a large output buffer fills or
// input ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>

#include "pipe_test_support.h"
#include "support/stalled_pipe.h"

namespace pipe_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBytesPerMillisecond = 48 * 2 * sizeof(float);

struct ProgramCase {
  const char* name;
  const char* program;
  const char* readyLine;  // on stderr just before the block loop starts
  const char* stopLines[2];  // on stderr after the block loop, in order
  const char* startLine;     // on stderr while the instance is being made
  bool keepsState;           // writes its settings into the store folder
  friend void PrintTo(const ProgramCase& program, std::ostream* out) { *out << program.name; }
};

struct LiveInputCase {
  const char* name;
  std::size_t inputBytes;
  std::size_t outputBytes;  // every whole block
  friend void PrintTo(const LiveInputCase& live, std::ostream* out) { *out << live.inputBytes << " bytes"; }
};

const ProgramCase kPrograms[] = {
    {"Client", PIPE_CLIENT_PROGRAM, "Request for processor name returned", {"Stopping now\n", "End\n"},
     "Creating\n", true},
    {"Dynamic", PIPE_DYNAMIC_PROGRAM, "Request for processor name returned", {"Stopping now\n", "End\n"},
     "Creating\n", false},
    {"Standalone", PIPE_STANDALONE_PROGRAM, "Estimated delay",
     {"Stopping web server\n", "Stopping Update thread DONE\n"}, "Process version", true}};

class PipeLiveOutputTest : public ::testing::TestWithParam<std::tuple<ProgramCase, LiveInputCase>> {
 protected:
  // pipe-processor keeps its state in ./state unless told otherwise.
  void SetUp() override { std::filesystem::create_directory(temp_.path() / "state"); }
  ChildOptions options() const { return buildFolderProgram(std::get<ProgramCase>(GetParam()).program, temp_.path()); }

  TempDir temp_;
};

// The input is written at once and stdin stays open, as a live source that
// pauses between its writes: nothing already processed may wait for more.
TEST_P(PipeLiveOutputTest, ProcessedBlocksComeOutWhileInputStaysOpen) {
  const LiveInputCase live = std::get<LiveInputCase>(GetParam());
  ChildProcess child(options());
  ASSERT_TRUE(child.waitForStderr(std::get<ProgramCase>(GetParam()).readyLine, 10s)) << child.stderrText();
  child.feed(std::string(live.inputBytes, '\0'), /*keepOpen=*/true);
  // Output held back for more input would never come while stdin stays
  // open: the deadline is only there to end the test, with a margin a loaded
  // machine keeps.
  const auto deadline = Clock::now() + 10s;
  while (child.stdoutText().size() < live.outputBytes && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(child.stdoutText().size(), live.outputBytes) << "while input stays open";
  EXPECT_TRUE(child.running()) << child.stderrText();
  child.closeInput();
  const ChildResult result = child.wait(10s);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out.size(), live.outputBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PipeLiveOutputTest,
    ::testing::Combine(::testing::ValuesIn(kPrograms),
                       ::testing::Values(LiveInputCase{"OneBlock", kBlockBytes, kBlockBytes},
                                         LiveInputCase{"Audio100ms", 100 * kBytesPerMillisecond,
                                                       100 * kBytesPerMillisecond},
                                         // The partial block waits for the rest of itself only.
                                         LiveInputCase{"Audio100msAndPartOfABlock", 100 * kBytesPerMillisecond + 300,
                                                       100 * kBytesPerMillisecond})),
    [](const auto& info) {
      return std::string(std::get<ProgramCase>(info.param).name) + "_" + std::get<LiveInputCase>(info.param).name;
    });

class PipeLiveClosedOutputTest : public PipeLiveOutputTest {};

// With SIGPIPE ignored, a reader that has gone shows only as a failed write:
// it must end the loop even while input stays open and the output is small.
TEST_P(PipeLiveClosedOutputTest, GoneReaderEndsTheLoopWhileInputStaysOpen) {
  ChildOptions run = options();
  run.stdoutClosed = true;
  run.ignoreSigpipe = true;
  ChildProcess child(run);
  child.feed(std::string(std::get<LiveInputCase>(GetParam()).inputBytes, '\0'), /*keepOpen=*/true);
  EXPECT_TRUE(child.waitForStderr("Failed to write audio output\n", 10s)) << child.stderrText();
  child.closeInput();
  const ChildResult result = child.wait(10s);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  const ProgramCase& program = std::get<ProgramCase>(GetParam());
  expectInOrder(result.err, {"Failed to write audio output\n", program.stopLines[0], program.stopLines[1]});
  EXPECT_EQ(result.err.find("ProcessLoop: input stopped"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Inputs, PipeLiveClosedOutputTest,
                         ::testing::Combine(::testing::ValuesIn(kPrograms),
                                            ::testing::Values(LiveInputCase{"OneBlock", kBlockBytes, 0})),
                         [](const auto& info) { return std::string(std::get<ProgramCase>(info.param).name); });

class PipeStalledStderrTest : public PipeLiveOutputTest {};

// Nobody reads standard error (its pipe is full before the program starts, as
// with a stalled reader or a terminal paused with Ctrl-S): the audio goes
// through all the same, to the bit, while input stays open. Once standard
// error is read, every line comes, in order.
TEST_P(PipeStalledStderrTest, AudioGoesThroughWhileNobodyReadsStandardError) {
  vornix::testsupport::StalledPipe stderrPipe;
  ChildOptions run = options();
  run.stderrFile = stderrPipe.writerPath();
  ChildProcess child(run);
  stderrPipe.childStarted();
  const std::string input = ffmpegSine(0.5);
  child.feed(input, /*keepOpen=*/true);
  const auto deadline = Clock::now() + 20s;
  while (child.stdoutText().size() < input.size() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(child.stdoutText().size(), input.size()) << "audio held up by standard error";
  expectDelayedCopy(input, child.stdoutText(), kDefaultDelayFrames);

  stderrPipe.startReading();
  const ProgramCase& program = std::get<ProgramCase>(GetParam());
  EXPECT_TRUE(stderrPipe.waitFor(program.readyLine, 10s));
  child.closeInput();
  const ChildResult result = child.wait(20s);
  EXPECT_EQ(result.exitStatus, 0);
  const std::string err = stderrPipe.textAtEnd(10s);
  expectInOrder(err, {program.readyLine, "ProcessLoop: input stopped\n", program.stopLines[0], program.stopLines[1]});
  EXPECT_EQ(err.find("Dropped"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Programs, PipeStalledStderrTest,
                         ::testing::Combine(::testing::ValuesIn(kPrograms),
                                            ::testing::Values(LiveInputCase{"HalfASecond", 0, 0})),
                         [](const auto& info) { return std::string(std::get<ProgramCase>(info.param).name); });

enum class StopStage { DuringStart, WaitingForInput, InputAtFullSpeed, OutputReaderStalled };

// A FIFO held open for reading but never read: a reader of the output that
// has stalled. Its pipe is full once `pipeBytes` wait in it.
class StalledFifo {
 public:
  explicit StalledFifo(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) == 0) fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~StalledFifo() {
    if (fd_ >= 0) ::close(fd_);
  }
  StalledFifo(const StalledFifo&) = delete;
  StalledFifo& operator=(const StalledFifo&) = delete;

  bool opened() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }
  bool waitUntilFull(std::chrono::milliseconds timeout) const {
    const int pipeBytes = ::fcntl(fd_, F_GETPIPE_SZ);
    const auto deadline = Clock::now() + timeout;
    for (int waiting = 0; Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
      if (::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting >= pipeBytes) return true;
    }
    return false;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

struct SignalStopCase {
  const char* name;
  int signalNumber;
  StopStage stage;
  friend void PrintTo(const SignalStopCase& stop, std::ostream* out) { *out << stop.name; }
};

class PipeSignalStopTest : public ::testing::TestWithParam<std::tuple<ProgramCase, SignalStopCase>> {
 protected:
  void SetUp() override { std::filesystem::create_directory(store()); }
  std::filesystem::path store() const { return temp_.path() / "state"; }

  TempDir temp_;
};

// SIGINT (Ctrl-C in a pipeline) and SIGTERM (a service manager) at each stage
// of a run: the block loop ends, the instance is stopped in order, so a
// setting made just before is in the state file, and the status is 0.
TEST_P(PipeSignalStopTest, EndsInOrderWithTheStateSaved) {
  const ProgramCase& program = std::get<ProgramCase>(GetParam());
  const SignalStopCase& stop = std::get<SignalStopCase>(GetParam());
  ChildOptions run = buildFolderProgram(program.program, temp_.path());
  run.environment.emplace_back("QVSTORE_PATH", store().string());
  const StalledFifo stalledOutput(temp_.path() / "stalled-output");
  if (stop.stage == StopStage::OutputReaderStalled) {
    ASSERT_TRUE(stalledOutput.opened());
    run.arguments = {"/bin/sh", "-c", "exec \"$0\" > \"$1\"", program.program, stalledOutput.path().string()};
  }
  ChildProcess child(run);
  if (stop.stage == StopStage::DuringStart) {
    ASSERT_TRUE(child.waitForStderr(program.startLine, 10s)) << child.stderrText();
  } else {
    ASSERT_TRUE(child.waitForStderr(program.readyLine, 10s)) << child.stderrText();
    if (stop.stage == StopStage::InputAtFullSpeed || stop.stage == StopStage::OutputReaderStalled) {
      child.feed(std::string(std::size_t{16} << 20, '\0'), /*keepOpen=*/true);
    }
    if (stop.stage == StopStage::InputAtFullSpeed) {
      ASSERT_TRUE(child.waitForStdout(std::string(kBlockBytes, '\0'), 10s)) << child.stderrText();
    }
    if (stop.stage == StopStage::OutputReaderStalled) {
      // The program now waits in a write that the reader never takes.
      ASSERT_TRUE(stalledOutput.waitUntilFull(10s)) << child.stderrText();
    }
    if (program.keepsState) {
      ASSERT_EQ(postJson(8080, R"({"set":{"in":{"gain":-12}}})"), R"({"set":{"in":{"gain":-12}}})");
    }
  }
  const auto signalled = Clock::now();
  child.sendSignal(stop.signalNumber);
  ASSERT_TRUE(child.waitForStderr(program.stopLines[1], 10s)) << child.stderrText();
  const ChildResult result = child.wait(10s);
  EXPECT_LT(Clock::now() - signalled, 5s);
  EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  expectInOrder(result.err, {"ProcessLoop: stopped by a signal\n", program.stopLines[0], program.stopLines[1]});
  if (program.keepsState && stop.stage != StopStage::DuringStart) {
    EXPECT_NE(readFile(store() / "vornix_state.json").find(R"("gain":-12)"), std::string::npos)
        << readFile(store() / "vornix_state.json");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, PipeSignalStopTest,
    ::testing::Combine(::testing::ValuesIn(kPrograms),
                       ::testing::Values(SignalStopCase{"SigtermDuringStart", SIGTERM, StopStage::DuringStart},
                                         SignalStopCase{"SigintWaitingForInput", SIGINT, StopStage::WaitingForInput},
                                         SignalStopCase{"SigtermWaitingForInput", SIGTERM, StopStage::WaitingForInput},
                                         SignalStopCase{"SigintInputAtFullSpeed", SIGINT, StopStage::InputAtFullSpeed},
                                         SignalStopCase{"SigtermInputAtFullSpeed", SIGTERM,
                                                        StopStage::InputAtFullSpeed},
                                         SignalStopCase{"SigtermOutputReaderStalled", SIGTERM,
                                                        StopStage::OutputReaderStalled})),
    [](const auto& info) {
      return std::string(std::get<ProgramCase>(info.param).name) + "_" + std::get<SignalStopCase>(info.param).name;
    });

struct StdioCase {
  const char* name;
  const char* redirection;  // of the program's stdin or stdout, in sh syntax
  std::size_t inputBytes;   // fed on stdin when it is not redirected
  const char* endLine;
  int exitStatus;
  friend void PrintTo(const StdioCase& stdio, std::ostream* out) { *out << stdio.name; }
};

class PipeStdioEndTest : public ::testing::TestWithParam<std::tuple<ProgramCase, StdioCase>> {
 protected:
  void SetUp() override { std::filesystem::create_directory(temp_.path() / "state"); }
  TempDir temp_;
};

// How the run ends with each kind of stdin and stdout: output that could not
// be written whole (a full disk, here /dev/full, also for a little output
// that only the last flush writes) and input that cannot be read (a folder)
// end with status 1 and say why; a reader that leaves ends with 0.
TEST_P(PipeStdioEndTest, SaysWhyAndTellsAnIncompleteRunByItsStatus) {
  const ProgramCase& program = std::get<ProgramCase>(GetParam());
  const StdioCase& stdio = std::get<StdioCase>(GetParam());
  ChildOptions run = buildFolderProgram(program.program, temp_.path());
  run.arguments = {"/bin/sh", "-c", std::string("exec \"$0\" ") + stdio.redirection, program.program};
  const ChildResult result = runChild(run, std::string(stdio.inputBytes, '\0'));
  EXPECT_EQ(result.exitStatus, stdio.exitStatus) << result.err;
  expectInOrder(result.err, {stdio.endLine, program.stopLines[0], program.stopLines[1]});
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PipeStdioEndTest,
    ::testing::Combine(
        ::testing::ValuesIn(kPrograms),
        ::testing::Values(
            StdioCase{"FolderAsInput", "< .", 0, "Failed to read audio input: Is a directory\n", 1},
            StdioCase{"FullDiskLittleOutput", "> /dev/full", 10 * kBlockBytes,
                      "Failed to write audio output: No space left on device\n", 1},
            StdioCase{"FullDiskMuchOutput", "> /dev/full", 4096 * kBlockBytes,
                      "Failed to write audio output: No space left on device\n", 1},
            StdioCase{"EmptyInputToFullDisk", "> /dev/full", 0, "ProcessLoop: input stopped\n", 0},
            StdioCase{"InputEndingMidFrame", "", 3 * kBlockBytes + 5, "ProcessLoop: input stopped\n", 0})),
    [](const auto& info) {
      return std::string(std::get<ProgramCase>(info.param).name) + "_" + std::get<StdioCase>(info.param).name;
    });

}  // namespace
}  // namespace pipe_test
