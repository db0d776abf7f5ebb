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
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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
constexpr gid_t kOtherGroup = 100;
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

// `text` with every `mark` replaced by `value`.
std::string expanded(std::string text, const std::string& value, const std::string& mark = "{out}") {
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
  return text;
}

struct Ownership {
  uid_t owner;
  gid_t group;
  mode_t mode;
  bool operator==(const Ownership&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Ownership& value) {
  return out << value.owner << ":" << value.group << " " << std::oct << value.mode << std::dec;
}

Ownership ownershipOf(const std::string& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return {0, 0, 0};
  return {status.st_uid, status.st_gid, status.st_mode & 07777};
}

// The program's file calls are seen through a preloaded library; it can also
// refuse every temporary (".part") file, as a file system that takes none.
void observeFileCalls(std::vector<std::pair<std::string, std::string>>& environment, const std::string& log,
                      bool refuseTemporaryFiles) {
  environment.emplace_back("LD_PRELOAD", FILE_CALL_OBSERVER_PATH);
  environment.emplace_back("FILE_CALL_LOG", log);
  if (refuseTemporaryFiles) environment.emplace_back("FILE_CALL_REFUSE_PART", "1");
  // A sanitized program accepts a library loaded ahead of its runtime.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  environment.emplace_back("ASAN_OPTIONS",
                           std::string(sanitizer != nullptr ? sanitizer : "") + ":verify_asan_link_order=0");
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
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

  // The program run as root, or as nobody/nogroup without other groups than
  // `extraGroup` (when not 0).
  ChildResult processAs(bool unprivileged, std::vector<std::string> arguments, ChildOptions options = {},
                        gid_t extraGroup = 0) const {
    if (!unprivileged) return process(std::move(arguments), options);
    std::vector<std::string> command{"setpriv",
                                     "--reuid=" + std::to_string(kUnprivilegedId),
                                     "--regid=" + std::to_string(kUnprivilegedId),
                                     extraGroup != 0 ? "--groups=" + std::to_string(extraGroup) : "--clear-groups",
                                     "--",
                                     FILE_PROCESSOR_PATH,
                                     "-j",
                                     std::to_string(freeLoopbackPort())};
    command.insert(command.end(), arguments.begin(), arguments.end());
    options.environment.emplace_back("STATE_DIR", "");
    return runChild(command, options);
  }
};

// ---- an existing file under a run that fails -----------------------------

// Who owns the existing file and its folder, and who runs the program.
enum class Setting {
  kRoot,                          // root's run over root's file
  kFolderNotWritable,             // nobody's run: nobody's file, a folder nobody may not write
  kOtherUsersFile,                // nobody's run: root's 0644 file, a folder everybody may write
  kReadOnlyFile,                  // nobody's run: nobody's 0444 file, a folder everybody may write
  kOtherUsersFileInStickyFolder,  // nobody's run: root's 0666 file in a sticky folder everybody may write
};

struct FailedRunCase {
  const char* name;
  std::string outputName;  // in `folder`
  int inputRate;
  Setting setting;
  const char* errorText;  // "{out}" stands for the output's name
};

void PrintTo(const FailedRunCase& value, std::ostream* out) { *out << value.name; }

class FailedRunOverExistingFile : public OutputSafety, public ::testing::WithParamInterface<FailedRunCase> {};

TEST_P(FailedRunOverExistingFile, LeavesItAsItWas) {
  const FailedRunCase& c = GetParam();
  const bool unprivileged = c.setting != Setting::kRoot;
  if (unprivileged && ::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  const std::string input = path("in.wav");
  ASSERT_TRUE(makeInput(input, c.inputRate));
  const std::string folder = path("out");
  fs::create_directory(folder);
  const std::string output = folder + "/" + c.outputName;
  std::ofstream(output, std::ios::binary) << kOldContent;
  const auto everybody = fs::perms::all;
  switch (c.setting) {
    case Setting::kRoot: break;
    case Setting::kFolderNotWritable:
      // The file itself is the run's to write; its folder is not.
      ASSERT_EQ(::chown(output.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
      fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
      break;
    case Setting::kOtherUsersFile:
      ASSERT_EQ(::chmod(output.c_str(), 0644), 0);
      fs::permissions(folder, everybody);
      break;
    case Setting::kReadOnlyFile:
      ASSERT_EQ(::chown(output.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
      ASSERT_EQ(::chmod(output.c_str(), 0444), 0);
      fs::permissions(folder, everybody);
      break;
    case Setting::kOtherUsersFileInStickyFolder:
      ASSERT_EQ(::chmod(output.c_str(), 0666), 0);
      fs::permissions(folder, everybody | fs::perms::sticky_bit);
      break;
  }
  const Ownership before = ownershipOf(output);

  const ChildResult result = processAs(unprivileged, {"-W", output, input});
  ASSERT_TRUE(result.exited) << "signal " << result.signal;
  EXPECT_EQ(result.status, kAvErrorExitStatus) << result.err;
  EXPECT_NE(result.err.find(expanded(c.errorText, output)), std::string::npos) << result.err;
  EXPECT_EQ(readFile(output), kOldContent);
  EXPECT_EQ(ownershipOf(output), before);
  EXPECT_EQ(folderContents(folder), std::vector<std::string>{c.outputName});
}

INSTANTIATE_TEST_SUITE_P(
    Names, FailedRunOverExistingFile,
    ::testing::Values(
        FailedRunCase{"Name241Bytes", repeated("n", 237) + ".wav", 500, Setting::kRoot, "Input sample rate 500 Hz"},
        FailedRunCase{"Name255Bytes", repeated("n", 251) + ".wav", 500, Setting::kRoot, "Input sample rate 500 Hz"},
        // Two-byte characters: the shortened temporary name must not end
        // inside one.
        FailedRunCase{"Name254BytesOfTwoByteLetters", repeated("\xc3\xa9", 125) + ".wav", 500, Setting::kRoot,
                      "Input sample rate 500 Hz"},
        FailedRunCase{"FolderNotWritable", "out.wav", 48000, Setting::kFolderNotWritable,
                      "no temporary file can be made beside it"},
        FailedRunCase{"FolderNotWritableLongName", repeated("n", 251) + ".wav", 500, Setting::kFolderNotWritable,
                      "no temporary file can be made beside it"}),
    [](const auto& info) { return std::string(info.param.name); });

// What this user could not do to the file in place, a run does not do by
// replacing it: refused before any work, the file left as it was.
INSTANTIATE_TEST_SUITE_P(
    NotThisUsersToReplace, FailedRunOverExistingFile,
    ::testing::Values(
        FailedRunCase{"OtherUsersFile", "out.wav", 48000, Setting::kOtherUsersFile,
                      "Could not open output file {out}: this user may not write it (Permission denied), the "
                      "existing file is left as it is"},
        FailedRunCase{"ReadOnlyFile", "out.wav", 48000, Setting::kReadOnlyFile,
                      "Could not open output file {out}: this user may not write it (Permission denied), the "
                      "existing file is left as it is"},
        FailedRunCase{"OtherUsersFileInStickyFolder", "out.wav", 48000, Setting::kOtherUsersFileInStickyFolder,
                      "Could not open output file {out}: it belongs to another user and its folder lets only a "
                      "file's owner replace it, the existing file is left as it is"}),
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

// What a user who is not root keeps of another's file that the user may write
// in place: the group where the user belongs to it, the mode, and never more
// access for anybody than before.
struct TakenOverCase {
  const char* name;
  gid_t extraGroup;  // of the user, beside nogroup; 0 for none
  Ownership old;
  Ownership replaced;
  const char* infoLine;  // "{out}" stands for the output's name
};

void PrintTo(const TakenOverCase& value, std::ostream* out) { *out << value.name; }

class ReplacedByAnotherUser : public OutputSafety, public ::testing::WithParamInterface<TakenOverCase> {};

TEST_P(ReplacedByAnotherUser, KeepsWhatTheUserMayAndSaysWhatNot) {
  const TakenOverCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  const std::string input = path("in.wav");
  ASSERT_TRUE(runFfmpeg(kTone + " '" + input + "'"));
  const std::string folder = path("out");
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::all);
  const std::string output = folder + "/out.wav";
  std::ofstream(output, std::ios::binary) << kOldContent;
  ASSERT_EQ(::chown(output.c_str(), c.old.owner, c.old.group), 0);
  ASSERT_EQ(::chmod(output.c_str(), c.old.mode), 0);

  const ChildResult result = processAs(true, {"-W", output, input}, {}, c.extraGroup);
  ASSERT_TRUE(result.exited) << "signal " << result.signal;
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(ownershipOf(output), c.replaced);
  EXPECT_NE(result.err.find(expanded(c.infoLine, output)), std::string::npos) << result.err;
  EXPECT_EQ(decodeStereoS16(output), decodeStereoS16(input));
  EXPECT_EQ(folderContents(folder), std::vector<std::string>{"out.wav"});
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReplacedByAnotherUser,
    ::testing::Values(
        // Another of the user's groups than the one new files get.
        TakenOverCase{"GroupKeptWithoutTheOwner", kOtherGroup, {0, kOtherGroup, 0664},
                      {kUnprivilegedId, kOtherGroup, 0664},
                      "INFO  Owner of {out} not kept: the new file belongs to this user"},
        TakenOverCase{"NeitherOwnerNorGroup", 0, {0, 0, 0666}, {kUnprivilegedId, kUnprivilegedId, 0666},
                      "INFO  Owner and group of {out} not kept"},
        // The user's own file in a group the user is not in: that group's
        // access is not handed to the user's group.
        TakenOverCase{"GroupNotKeptGetsNoMoreThanOthers", 0, {kUnprivilegedId, 0, 0674},
                      {kUnprivilegedId, kUnprivilegedId, 0644}, "INFO  Group of {out} not kept"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the calls that make the replacement ------------------------------------

// The temporary file is private until it has the old file's owner, group and
// mode; file and folder reach storage around the rename.
struct CallsCase {
  const char* name;
  bool outputExists;
  std::vector<std::string> calls;  // {temp}: the temporary file's name, {dir}: the folder
};

void PrintTo(const CallsCase& value, std::ostream* out) { *out << value.name; }

class ReplacementCalls : public OutputSafety, public ::testing::WithParamInterface<CallsCase> {};

TEST_P(ReplacementCalls, AreMadeInTheirOrder) {
  const CallsCase& c = GetParam();
  const std::string input = path("in.wav");
  ASSERT_TRUE(runFfmpeg(kTone + " '" + input + "'"));
  const std::string output = path("out.wav");
  if (c.outputExists) {
    std::ofstream(output, std::ios::binary) << kOldContent;
    ASSERT_EQ(::chmod(output.c_str(), 0640), 0);
  }
  const std::string log = path("calls.log");
  ChildOptions options;
  observeFileCalls(options.environment, log, false);

  const ChildResult result = process({"-W", output, input}, options);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::regex temporary(R"(\.out\.wav\.[1-9][0-9]*-(0|[1-9][0-9]*)\.part)");
  std::vector<std::string> calls;
  for (std::string line : linesOf(readFile(log))) {
    line = std::regex_replace(line, temporary, "{temp}");
    if (const auto at = line.find(directory); at != std::string::npos) line.replace(at, directory.size(), "{dir}");
    if (line.find("{temp}") != std::string::npos || line.find("out.wav") != std::string::npos ||
        line == "fsync {dir}" || line.rfind("fch", 0) == 0) {
      calls.push_back(line);
    }
  }
  EXPECT_EQ(calls, c.calls);
  const mode_t umask = ::umask(0);
  ::umask(umask);
  EXPECT_EQ(ownershipOf(output).mode, c.outputExists ? 0640u : 0666u & ~umask);
  EXPECT_EQ(decodeStereoS16(output), decodeStereoS16(input));
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ReplacementCalls,
    ::testing::Values(CallsCase{"ExistingFile",
                                true,
                                {"create {temp} 600", "fchown 600", "fchmod 600 640", "fsync {dir}/{temp}",
                                 "rename {temp} out.wav", "fsync {dir}"}},
                      CallsCase{"NewFile",
                                false,
                                {"create {temp} 666", "fsync {dir}/{temp}", "rename {temp} out.wav", "fsync {dir}"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- symbolic links ------------------------------------------------------------

// An output name that is a link writes the file the link leads to, also one
// that does not exist yet, and leaves the links as they were.
struct LinkCase {
  const char* name;
  // name -> target text ({dir}: the test's folder), in the test's folder
  std::vector<std::pair<std::string, std::string>> links;
  std::string target;                                      // where the output lands
  bool targetExists;
  int inputRate;  // 500 fails the run
};

void PrintTo(const LinkCase& value, std::ostream* out) { *out << value.name; }

class OutputThroughLink : public OutputSafety, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(OutputThroughLink, WritesTheLinksTarget) {
  const LinkCase& c = GetParam();
  const std::string input = path("in.wav");
  ASSERT_TRUE(makeInput(input, c.inputRate));
  fs::create_directory(path("elsewhere"));
  for (const auto& [name, target] : c.links) fs::create_symlink(expanded(target, directory, "{dir}"), path(name));
  if (c.targetExists) std::ofstream(path(c.target), std::ios::binary) << kOldContent;
  const bool fails = c.inputRate < 1000;

  const ChildResult result = process({"-W", path(c.links.front().first), input});
  ASSERT_TRUE(result.exited) << "signal " << result.signal;
  EXPECT_EQ(result.status, fails ? kAvErrorExitStatus : 0) << result.err;
  for (const auto& [name, target] : c.links) {
    ASSERT_TRUE(fs::is_symlink(path(name))) << name;
    EXPECT_EQ(fs::read_symlink(path(name)).string(), expanded(target, directory, "{dir}"));
  }
  if (fails) {
    EXPECT_EQ(fs::exists(path(c.target)), c.targetExists);
    if (c.targetExists) {
      EXPECT_EQ(readFile(path(c.target)), kOldContent);
    }
  } else {
    EXPECT_EQ(decodeStereoS16(path(c.target)), decodeStereoS16(input));
  }
  EXPECT_FALSE(hasPartFile(directory));
  EXPECT_FALSE(hasPartFile(path("elsewhere")));
}

INSTANTIATE_TEST_SUITE_P(
    Links, OutputThroughLink,
    ::testing::Values(
        LinkCase{"ToAFileElsewhere", {{"out.wav", "elsewhere/real.wav"}}, "elsewhere/real.wav", true, 48000},
        LinkCase{"ToAFileElsewhereFailedRun", {{"out.wav", "elsewhere/real.wav"}}, "elsewhere/real.wav", true, 500},
        LinkCase{"Dangling", {{"out.wav", "elsewhere/new.wav"}}, "elsewhere/new.wav", false, 48000},
        LinkCase{"DanglingAbsolute", {{"out.wav", "{dir}/elsewhere/new.wav"}}, "elsewhere/new.wav", false, 48000},
        LinkCase{"DanglingFailedRun", {{"out.wav", "elsewhere/new.wav"}}, "elsewhere/new.wav", false, 500},
        LinkCase{"ChainToNothing",
                 {{"out.wav", "hop.wav"}, {"hop.wav", "elsewhere/new.wav"}},
                 "elsewhere/new.wav",
                 false,
                 48000}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- no temporary file possible ---------------------------------------------

// Where no temporary file can be made, a new output is written in place and
// is gone again when the run fails; an existing one is not touched.
struct InPlaceCase {
  const char* name;
  bool outputExists;
  int inputRate;
  int status;
  const char* errorText;  // "{out}" stands for the output's name; "" for none
};

void PrintTo(const InPlaceCase& value, std::ostream* out) { *out << value.name; }

class NoTemporaryFile : public OutputSafety, public ::testing::WithParamInterface<InPlaceCase> {};

TEST_P(NoTemporaryFile, WritesOnlyANewOutputInPlace) {
  const InPlaceCase& c = GetParam();
  const std::string input = path("in.wav");
  ASSERT_TRUE(makeInput(input, c.inputRate));
  const std::string folder = path("out");
  fs::create_directory(folder);
  const std::string output = folder + "/out.wav";
  if (c.outputExists) std::ofstream(output, std::ios::binary) << kOldContent;
  ChildOptions options;
  observeFileCalls(options.environment, path("calls.log"), true);

  const ChildResult result = process({"-v", "-W", output, input}, options);
  ASSERT_TRUE(result.exited) << "signal " << result.signal;
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_NE(result.err.find(expanded(c.errorText, output)), std::string::npos) << result.err;
  if (c.outputExists) {
    EXPECT_EQ(readFile(output), kOldContent);
    EXPECT_EQ(folderContents(folder), std::vector<std::string>{"out.wav"});
  } else if (c.status == 0) {
    EXPECT_EQ(decodeStereoS16(output), decodeStereoS16(input));
    EXPECT_EQ(folderContents(folder), std::vector<std::string>{"out.wav"});
  } else {
    EXPECT_EQ(folderContents(folder), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, NoTemporaryFile,
    ::testing::Values(
        InPlaceCase{"NewOutput", false, 48000, 0,
                    "VERB  Writing {out} in place: no temporary file can be made beside it (Permission denied)"},
        InPlaceCase{"NewOutputFailedRun", false, 500, kAvErrorExitStatus, "Input sample rate 500 Hz"},
        InPlaceCase{"ExistingOutput", true, 48000, kAvErrorExitStatus,
                    "Could not open output file {out}: no temporary file can be made beside it (Permission "
                    "denied), the existing file is left as it is"}),
    [](const auto& info) { return std::string(info.param.name); });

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

// ---- signals that end the run ----------------------------------------------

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

// A run whose input is a pipe that stops after two seconds: the conversion
// waits for more with its output file open, for as long as the test needs.
class WaitingRun {
 public:
  WaitingRun(const std::string& input, const std::string& output, std::vector<std::pair<std::string, std::string>> environment) {
    if (::mkfifo(input.c_str(), 0600) != 0) return;
    // Read and write: opening does not wait for the program, and the program
    // never sees the end of its input.
    pipe_ = ::open(input.c_str(), O_RDWR | O_CLOEXEC);
    if (pipe_ < 0 || !feedWavStart(pipe_, 2)) return;
    vornix::testsupport::ChildOptions options;
    // Without a core file for SIGQUIT.
    options.arguments = {"prlimit", "--core=0", "--", FILE_PROCESSOR_PATH, "-j", std::to_string(freeLoopbackPort()),
                         "-W", output, input};
    options.environment.emplace_back("STATE_DIR", "");
    for (auto& [name, value] : environment) options.environment.emplace_back(name, value);
    options.stdoutTarget = vornix::testsupport::Output::discard();
    options.stderrTarget = vornix::testsupport::Output::capture();
    child_ = std::make_unique<vornix::testsupport::ChildProcess>(std::move(options));
  }
  ~WaitingRun() {
    child_.reset();
    if (pipe_ >= 0) ::close(pipe_);
  }
  WaitingRun(const WaitingRun&) = delete;
  WaitingRun& operator=(const WaitingRun&) = delete;

  vornix::testsupport::ChildProcess* child() { return child_ && child_->started() ? child_.get() : nullptr; }

  // Until `written` holds or the run ends.
  template <typename Condition>
  bool waitFor(Condition written) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!written() && child_->running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return written();
  }

  // Sends the signal and waits until the program has taken it.
  bool signal(int signalNumber) { return child_->sendSignalAndWaitTaken(signalNumber, std::chrono::seconds(20)); }

 private:
  int pipe_ = -1;
  std::unique_ptr<vornix::testsupport::ChildProcess> child_;
};

struct EndingSignalCase {
  const char* name;
  int signalNumber;
  int count;                // the first SIGINT or SIGTERM only asks for a stop
  bool noTemporaryFile;     // a new output, written in place
};

void PrintTo(const EndingSignalCase& value, std::ostream* out) { *out << value.name; }

class EndingSignal : public OutputSafety, public ::testing::WithParamInterface<EndingSignalCase> {};

TEST_P(EndingSignal, RemovesTheFileBeingWritten) {
  const EndingSignalCase& c = GetParam();
  const std::string folder = path("out");
  fs::create_directory(folder);
  const std::string output = folder + "/out.wav";
  if (!c.noTemporaryFile) std::ofstream(output, std::ios::binary) << kOldContent;
  std::vector<std::pair<std::string, std::string>> environment;
  if (c.noTemporaryFile) observeFileCalls(environment, path("calls.log"), true);
  WaitingRun run(path("in.wav"), output, environment);
  ASSERT_NE(run.child(), nullptr);
  vornix::testsupport::ChildProcess& child = *run.child();
  const bool started = run.waitFor([&] { return c.noTemporaryFile ? fs::exists(output) : hasPartFile(folder); });
  ASSERT_TRUE(started) << child.stderrText();

  for (int sent = 1; sent < c.count; ++sent) {
    ASSERT_TRUE(run.signal(c.signalNumber));
    // Only a stop was asked for: the conversion goes on waiting.
    EXPECT_FALSE(child.waitForExit(std::chrono::milliseconds(300)).has_value());
  }
  child.sendSignal(c.signalNumber);
  const vornix::testsupport::RunResult result = child.finish(std::chrono::seconds(10));

  EXPECT_FALSE(result.timedOut);
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.signal, c.signalNumber);
  if (c.noTemporaryFile) {
    EXPECT_EQ(folderContents(folder), std::vector<std::string>{});
  } else {
    EXPECT_EQ(folderContents(folder), std::vector<std::string>{"out.wav"});
    EXPECT_EQ(readFile(output), kOldContent);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EndingSignal,
    ::testing::Values(EndingSignalCase{"SecondInterrupt", SIGINT, 2, false},
                      EndingSignalCase{"SecondTerminate", SIGTERM, 2, false},
                      EndingSignalCase{"Hangup", SIGHUP, 1, false}, EndingSignalCase{"Quit", SIGQUIT, 1, false},
                      EndingSignalCase{"SecondInterruptInPlace", SIGINT, 2, true},
                      EndingSignalCase{"HangupInPlace", SIGHUP, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A run killed outright leaves its temporary file; the next run on the same
// output removes it, and nothing of a process that still runs or of another
// output.
TEST_F(OutputSafety, LeftoversOfEndedRunsOnTheSameOutputAreRemoved) {
  const std::string folder = path("out");
  fs::create_directory(folder);
  const std::string output = folder + "/out.wav";
  std::ofstream(output, std::ios::binary) << kOldContent;
  std::string killedRunsFile;
  {
    WaitingRun run(path("pipe.wav"), output, {});
    ASSERT_NE(run.child(), nullptr);
    ASSERT_TRUE(run.waitFor([&] { return hasPartFile(folder); })) << run.child()->stderrText();
    run.child()->kill();
    for (const auto& name : folderContents(folder)) {
      if (name != "out.wav") killedRunsFile = name;
    }
  }
  ASSERT_NE(killedRunsFile, "");
  const std::string running = ".out.wav." + std::to_string(::getpid()) + "-7.part";
  const std::string renamedOther = ".other.wav" + killedRunsFile.substr(std::string(".out.wav").size());
  std::ofstream(folder + "/" + running) << "a run that still goes on";
  fs::copy_file(folder + "/" + killedRunsFile, folder + "/" + renamedOther);

  const std::string input = path("in.wav");
  ASSERT_TRUE(runFfmpeg(kTone + " '" + input + "'"));
  const ChildResult result = process({"-W", output, input});
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<std::string> expected{"out.wav", running, renamedOther};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folderContents(folder), expected);
  EXPECT_EQ(decodeStereoS16(output), decodeStereoS16(input));
}

}  // namespace
}  // namespace file_test
