// What the file-processor program does to a file that is already there under
// the output's name: it is replaced whole by a finished conversion, or left
// byte for byte as it was, whatever fails and whatever the name looks like.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "media_tools.h"
#include "program_fixture.h"
#include "support/child_process.h"

namespace file_test {
namespace {

namespace fs = std::filesystem;

constexpr int kConfigureFailedStatus = 255;
constexpr uid_t kUnprivilegedId = 65534;  // nobody / nogroup
const std::string kTone = "-f lavfi -i sine=frequency=997:sample_rate=48000:duration=0.5 -ac 2";
// Content no conversion can produce: the test sees any change to it.
const std::string kOldContent(40000, '\x5a');

std::vector<std::string> folderContents(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool hasPartFile(const std::string& folder) {
  for (const auto& name : folderContents(folder)) {
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) return true;
  }
  return false;
}

// A WAV of a low tone at `rate` (the program refuses rates under 1000 Hz
// only once the output is open).
bool makeInput(const std::string& file, int rate) {
  return runFfmpeg("-f lavfi -i sine=frequency=97:sample_rate=" + std::to_string(rate) +
                   ":duration=0.5 -ac 2 '" + file + "'");
}

// `repeat` copies of `piece`: names of an exact byte length.
std::string repeated(const std::string& piece, std::size_t repeat) {
  std::string text;
  for (std::size_t i = 0; i < repeat; ++i) text += piece;
  return text;
}

class OutputSafety : public FileProcessorProgram {
 protected:
  void SetUp() override {
    FileProcessorProgram::SetUp();
    // An unprivileged run must reach the files.
    fs::permissions(directory, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    // A locked folder would keep its files from removal.
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(directory, ignored)) {
      if (entry.is_directory(ignored)) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    FileProcessorProgram::TearDown();
  }

  // The program run as root, or as nobody/nogroup without other groups.
  ChildResult processAs(bool unprivileged, std::vector<std::string> arguments, ChildOptions options = {}) const {
    if (!unprivileged) return process(std::move(arguments), options);
    std::vector<std::string> command{"setpriv", "--reuid=" + std::to_string(kUnprivilegedId),
                                     "--regid=" + std::to_string(kUnprivilegedId), "--clear-groups", "--",
                                     FILE_PROCESSOR_PATH, "-j", std::to_string(freeLoopbackPort())};
    command.insert(command.end(), arguments.begin(), arguments.end());
    options.environment.emplace_back("STATE_DIR", "");
    return runChild(command, options);
  }
};

// ---- an existing file under a run that fails -----------------------------

struct FailedRunCase {
  const char* name;
  std::string outputName;  // in `folder`
  int inputRate;
  bool unprivileged;  // the output's folder is then not writable for the run
  const char* errorText;
};

void PrintTo(const FailedRunCase& value, std::ostream* out) { *out << value.name; }

class FailedRunOverExistingFile : public OutputSafety, public ::testing::WithParamInterface<FailedRunCase> {};

TEST_P(FailedRunOverExistingFile, LeavesItAsItWas) {
  const FailedRunCase& c = GetParam();
  if (c.unprivileged && ::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  const std::string input = path("in.wav");
  ASSERT_TRUE(makeInput(input, c.inputRate));
  const std::string folder = path("out");
  fs::create_directory(folder);
  const std::string output = folder + "/" + c.outputName;
  std::ofstream(output, std::ios::binary) << kOldContent;
  if (c.unprivileged) {
    // The file itself is the run's to write; its folder is not.
    ASSERT_EQ(::chown(output.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  }

  const ChildResult result = processAs(c.unprivileged, {"-W", output, input});
  ASSERT_TRUE(result.exited) << "signal " << result.signal;
  EXPECT_EQ(result.status, kAvErrorExitStatus) << result.err;
  EXPECT_NE(result.err.find(c.errorText), std::string::npos) << result.err;
  EXPECT_EQ(readFile(output), kOldContent);
  EXPECT_EQ(folderContents(folder), std::vector<std::string>{c.outputName});
}

INSTANTIATE_TEST_SUITE_P(
    Names, FailedRunOverExistingFile,
    ::testing::Values(
        FailedRunCase{"Name241Bytes", repeated("n", 237) + ".wav", 500, false, "Input sample rate 500 Hz"},
        FailedRunCase{"Name255Bytes", repeated("n", 251) + ".wav", 500, false, "Input sample rate 500 Hz"},
        // Two-byte characters: the shortened temporary name must not end
        // inside one.
        FailedRunCase{"Name254BytesOfTwoByteLetters", repeated("\xc3\xa9", 125) + ".wav", 500, false,
                      "Input sample rate 500 Hz"},
        FailedRunCase{"FolderNotWritable", "out.wav", 48000, true, "no temporary file can be made beside it"},
        FailedRunCase{"FolderNotWritableLongName", repeated("n", 251) + ".wav", 500, true,
                      "no temporary file can be made beside it"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- an existing file under a run that succeeds ---------------------------

struct ReplacedCase {
  const char* name;
  std::string outputName;
};

void PrintTo(const ReplacedCase& value, std::ostream* out) { *out << value.name; }

class ReplacedExistingFile : public OutputSafety, public ::testing::WithParamInterface<ReplacedCase> {};

TEST_P(ReplacedExistingFile, TakesTheFinishedConversion) {
  const ReplacedCase& c = GetParam();
  const std::string input = path("in.wav");
  ASSERT_TRUE(runFfmpeg(kTone + " '" + input + "'"));
  const std::string output = path(c.outputName);
  std::ofstream(output, std::ios::binary) << kOldContent;

  const ChildResult result = process({"-W", output, input});
  ASSERT_TRUE(result.exited) << "signal " << result.signal;
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(decodeStereoS16(output), decodeStereoS16(input));
  std::vector<std::string> expected{c.outputName, "in.wav"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folderContents(directory), expected);
}

INSTANTIATE_TEST_SUITE_P(Names, ReplacedExistingFile,
                         ::testing::Values(ReplacedCase{"Name255Bytes", repeated("n", 251) + ".wav"},
                                           ReplacedCase{"Name254BytesOfTwoByteLetters",
                                                        repeated("\xc3\xa9", 125) + ".wav"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Root replacing a file that belongs to someone else keeps owner, group
// and mode.
TEST_F(OutputSafety, ReplacedFileKeepsOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  const std::string input = path("in.wav");
  ASSERT_TRUE(runFfmpeg(kTone + " '" + input + "'"));
  const std::string output = path("out.wav");
  std::ofstream(output, std::ios::binary) << kOldContent;
  constexpr uid_t kOwner = 4321;
  constexpr gid_t kGroup = 5432;
  ASSERT_EQ(::chown(output.c_str(), kOwner, kGroup), 0);
  ASSERT_EQ(::chmod(output.c_str(), 0640), 0);

  const ChildResult result = process({"-W", output, input});
  ASSERT_EQ(result.status, 0) << result.err;
  struct stat replaced {};
  ASSERT_EQ(::stat(output.c_str(), &replaced), 0);
  EXPECT_EQ(replaced.st_uid, kOwner);
  EXPECT_EQ(replaced.st_gid, kGroup);
  EXPECT_EQ(replaced.st_mode & 07777, 0640u);
  EXPECT_EQ(decodeStereoS16(output), decodeStereoS16(input));
}

// ---- names with colons ----------------------------------------------------

struct ColonNameCase {
  const char* name;
  const char* inputName;                  // in the test's folder
  std::vector<std::string> arguments;     // "{in}" is the input's name, run in the test's folder
  int status;
  const char* writtenName;                // the file that receives the output, "" for none
  const char* errorText;                  // "" for none
};

void PrintTo(const ColonNameCase& value, std::ostream* out) { *out << value.name; }

class ColonName : public OutputSafety, public ::testing::WithParamInterface<ColonNameCase> {};

TEST_P(ColonName, IsALocalFileAndNeverTheInput) {
  const ColonNameCase& c = GetParam();
  const std::string input = path(c.inputName);
  ASSERT_TRUE(runFfmpeg(kTone + " -f wav '" + input + "'"));
  const std::string inputContent = readFile(input);
  std::vector<std::string> arguments;
  for (const std::string& argument : c.arguments) {
    std::string expanded = argument;
    if (const auto at = expanded.find("{in}"); at != std::string::npos) expanded.replace(at, 4, c.inputName);
    if (const auto at = expanded.find("{dir}"); at != std::string::npos) expanded.replace(at, 5, directory);
    arguments.push_back(expanded);
  }
  ChildOptions options;
  options.workingDirectory = directory;

  const ChildResult result = process(arguments, options);
  ASSERT_TRUE(result.exited) << "signal " << result.signal;
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_EQ(readFile(input), inputContent);
  if (*c.errorText != '\0') {
    EXPECT_NE(result.err.find(c.errorText), std::string::npos) << result.err;
  }
  EXPECT_EQ(result.err.find("Protocol not found"), std::string::npos) << result.err;
  std::vector<std::string> expected{c.inputName};
  if (*c.writtenName != '\0') {
    expected.emplace_back(c.writtenName);
    EXPECT_EQ(decodeStereoS16(path(c.writtenName)), decodeStereoS16(input));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folderContents(directory), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ColonName,
    ::testing::Values(
        // A name whose folder exists is that file, "file:" and all.
        ColonNameCase{"FilePrefixRelative", "in.wav", {"-W", "file:{in}", "{in}"}, 0, "file:in.wav", ""},
        // Its folder does not exist: FFmpeg's file protocol names the input.
        ColonNameCase{"FilePrefixOfTheInput", "in.wav", {"-W", "file:{dir}/{in}", "{in}"}, kConfigureFailedStatus,
                      "", " in and out files are the same"},
        ColonNameCase{"ColonInOutputName", "in.wav", {"-W", "colon:file.wav", "{in}"}, 0, "colon:file.wav", ""},
        ColonNameCase{"ColonInInputName", "take:2.wav", {"-W", "out.wav", "{in}"}, 0, "out.wav", ""},
        ColonNameCase{"ColonInInputAndAutomaticName", "take:2.wav", {"{in}"}, 0, "take:2-TOLVEX.wav", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a second stop signal ---------------------------------------------------

// Writes a WAV header that announces ten minutes of 48 kHz stereo, then
// `seconds` of silence, into a pipe large enough to take it at once.
bool feedWavStart(int pipe, int seconds) {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::uint32_t kBytesPerFrame = 4;
  const std::uint32_t dataBytes = kRate * kBytesPerFrame * 600;
  std::string bytes;
  auto put32 = [&bytes](std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  auto put16 = [&bytes](std::uint16_t value) {
    bytes += static_cast<char>(value & 0xff);
    bytes += static_cast<char>(value >> 8);
  };
  bytes += "RIFF";
  put32(36 + dataBytes);
  bytes += "WAVEfmt ";
  put32(16);
  put16(1);
  put16(2);
  put32(kRate);
  put32(kRate * kBytesPerFrame);
  put16(kBytesPerFrame);
  put16(16);
  bytes += "data";
  put32(dataBytes);
  bytes.append(static_cast<std::size_t>(seconds) * kRate * kBytesPerFrame, '\0');
  if (::fcntl(pipe, F_SETPIPE_SZ, static_cast<int>(bytes.size())) < static_cast<int>(bytes.size())) return false;
  return ::write(pipe, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

class SecondStopSignal : public OutputSafety, public ::testing::WithParamInterface<int> {};

// The input is a pipe that stops after two seconds: the conversion waits
// for more with its temporary file open, for as long as the test needs.
TEST_P(SecondStopSignal, RemovesTheTemporaryFile) {
  const int signalNumber = GetParam();
  const std::string input = path("in.wav");
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  // Read and write: opening does not wait for the program, and the program
  // never sees the end of its input.
  const int pipe = ::open(input.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(pipe, 0);
  ASSERT_TRUE(feedWavStart(pipe, 2));
  const std::string folder = path("out");
  fs::create_directory(folder);
  const std::string output = folder + "/out.wav";
  std::ofstream(output, std::ios::binary) << kOldContent;

  vornix::testsupport::ChildOptions options;
  options.arguments = {FILE_PROCESSOR_PATH, "-j", std::to_string(freeLoopbackPort()), "-W", output, input};
  options.environment.emplace_back("STATE_DIR", "");
  options.stdoutTarget = vornix::testsupport::Output::discard();
  options.stderrTarget = vornix::testsupport::Output::capture();
  vornix::testsupport::ChildProcess child(std::move(options));
  ASSERT_TRUE(child.started()) << child.startError();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!hasPartFile(folder) && child.running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(hasPartFile(folder)) << child.stderrText();
  child.sendSignal(signalNumber);
  // The first signal only asks for a stop: the conversion goes on waiting.
  EXPECT_FALSE(child.waitForExit(std::chrono::milliseconds(300)).has_value());
  child.sendSignal(signalNumber);
  const vornix::testsupport::RunResult result = child.finish(std::chrono::seconds(10));
  ::close(pipe);

  EXPECT_FALSE(result.timedOut);
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.signal, signalNumber);
  EXPECT_EQ(folderContents(folder), std::vector<std::string>{"out.wav"});
  EXPECT_EQ(readFile(output), kOldContent);
}

INSTANTIATE_TEST_SUITE_P(Signals, SecondStopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "Interrupt" : "Terminate"; });

}  // namespace
}  // namespace file_test
