// FileReplacement's own rules: which leftovers of ended runs it removes, how
// it shortens temporary names, and the removal of a pending file by a signal
// that ends the process, for names of any length. What the programs make of
// it is tested on the programs.
#include "core/file_replacement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/pending_file_removal.h"
#include "support/ended_process.h"
#include "support/temp_dir.h"

namespace vornix {
namespace {

namespace fs = std::filesystem;

// As the file processor names the temporary files of its output.
const TemporaryNaming kOutputNaming{".", true, ".part"};

std::string repeated(const std::string& piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

std::vector<std::string> folderContents(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FileReplacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.path() / "out";
    fs::create_directory(folder_);
  }
  int openFolder() const { return ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

  testsupport::TempDir temp_;
  fs::path folder_;
};

// ---- leftovers ---------------------------------------------------------------

struct LeftoverCase {
  const char* label;
  const char* name;  // {ended} and {running} stand for a pid
  enum Kind { kFile, kFolder, kLink } kind;
  bool removed;
  friend void PrintTo(const LeftoverCase& leftover, std::ostream* out) { *out << leftover.label; }
};

const LeftoverCase kLeftovers[] = {
    {"ended_process", ".out.wav.{ended}-0.part", LeftoverCase::kFile, true},
    {"largest_number", ".out.wav.{ended}-4294967295.part", LeftoverCase::kFile, true},
    {"number_too_large", ".out.wav.{ended}-4294967296.part", LeftoverCase::kFile, false},
    {"running_process", ".out.wav.{running}-0.part", LeftoverCase::kFile, false},
    {"folder_of_that_name", ".out.wav.{ended}-1.part", LeftoverCase::kFolder, false},
    {"link_of_that_name", ".out.wav.{ended}-2.part", LeftoverCase::kLink, false},
    {"other_output", ".other.wav.{ended}-0.part", LeftoverCase::kFile, false},
    {"other_output_named_alike", ".out.wav.x.{ended}-0.part", LeftoverCase::kFile, false},
    {"no_suffix", ".out.wav.{ended}-0", LeftoverCase::kFile, false},
    {"trailing_text", ".out.wav.{ended}-0.partx", LeftoverCase::kFile, false},
    {"no_number", ".out.wav.{ended}.part", LeftoverCase::kFile, false},
    {"leading_zero", ".out.wav.0{ended}-0.part", LeftoverCase::kFile, false},
    {"pid_zero", ".out.wav.0-0.part", LeftoverCase::kFile, false},
    {"not_hidden", "out.wav.{ended}-0.part", LeftoverCase::kFile, false},
};

class LeftoverTest : public FileReplacementTest, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(LeftoverTest, RemovedOnlyWhenItsProcessHasEndedAndTheNameIsExact) {
  const auto ended = testsupport::pidOfAnEndedProcess();
  if (!ended) GTEST_SKIP() << "the ended process's pid was taken again";
  const LeftoverCase leftover = GetParam();
  const fs::path entry = folder_ / testsupport::withPids(leftover.name, *ended);
  std::ofstream(temp_.path() / "target") << "what a link points to";
  switch (leftover.kind) {
    case LeftoverCase::kFile: std::ofstream(entry) << "half an output"; break;
    case LeftoverCase::kFolder: fs::create_directory(entry); break;
    case LeftoverCase::kLink: fs::create_symlink(temp_.path() / "target", entry); break;
  }
  std::ofstream(folder_ / "out.wav") << "kept";
  const int folder = openFolder();
  ASSERT_GE(folder, 0);
  EXPECT_EQ(FileReplacement::removeLeftovers(folder, kOutputNaming, "out.wav"), leftover.removed ? 1u : 0u);
  ::close(folder);
  EXPECT_EQ(fs::exists(fs::symlink_status(entry)), !leftover.removed);
  EXPECT_TRUE(fs::exists(temp_.path() / "target"));
}

INSTANTIATE_TEST_SUITE_P(Names, LeftoverTest, ::testing::ValuesIn(kLeftovers),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- shortened temporary names ---------------------------------------------------

// A name as long as the file system takes, of letters 1 to 4 bytes long: the
// temporary name fits, ends no letter half-way, is found again as a leftover
// of the same output, and the replacement lands under the full name.
class LongNameTest : public FileReplacementTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LongNameTest, TemporaryNameFitsAndCutsNoLetter) {
  const std::string letter = GetParam();
  const std::string name = repeated(letter, (NAME_MAX - 4) / letter.size()) + ".wav";
  const std::string target = (folder_ / name).string();
  FileReplacement::Options options;
  options.naming = kOutputNaming;

  FileReplacement replacement;
  ASSERT_TRUE(replacement.begin(target, options)) << replacement.reason();
  const std::string temporary = replacement.pendingName();
  EXPECT_LE(temporary.size(), static_cast<std::size_t>(NAME_MAX));
  const std::string suffix = "." + std::to_string(::getpid()) + "-";
  const std::size_t kept = temporary.find(suffix) - 1;
  EXPECT_EQ(kept % letter.size(), 0u) << temporary;
  EXPECT_EQ(temporary.substr(0, kept + 1), "." + name.substr(0, kept));
  ASSERT_EQ(::write(replacement.descriptor(), "new", 3), 3);
  ASSERT_TRUE(replacement.commit()) << replacement.reason();
  EXPECT_EQ(folderContents(folder_), std::vector<std::string>{name});

  // The same name, left by a process that has ended.
  const auto ended = testsupport::pidOfAnEndedProcess();
  if (!ended) GTEST_SKIP() << "the ended process's pid was taken again";
  std::string leftover = temporary;
  leftover.replace(kept + 2, std::to_string(::getpid()).size(), std::to_string(*ended));
  std::ofstream(folder_ / leftover) << "half";
  const int folder = openFolder();
  EXPECT_EQ(FileReplacement::removeLeftovers(folder, kOutputNaming, name), 1u) << leftover;
  ::close(folder);
}

INSTANTIATE_TEST_SUITE_P(LetterWidths, LongNameTest,
                         ::testing::Values("n", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8e\xb5"),
                         [](const auto& info) { return "Bytes" + std::to_string(std::strlen(info.param)); });

// ---- removal by a signal -------------------------------------------------------

// The pending file's name is a path below the folder, longer than any one
// file name: the removal must take names of any length (a vfat name may pass
// 255 bytes).
struct SignalCase {
  const char* label;
  int signalNumber;
  int count;             // the first SIGINT or SIGTERM only asks for a stop
  bool ignoredAtStart;   // as under nohup
  bool removed;
  friend void PrintTo(const SignalCase& value, std::ostream* out) { *out << value.label; }
};

class PendingRemovalTest : public FileReplacementTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(PendingRemovalTest, RemovesTheFileWhenTheSignalEndsTheProcess) {
  const SignalCase c = GetParam();
  const std::string name = repeated("d", 120) + "/" + repeated("e", 120) + "/" + repeated("f", 120);
  fs::create_directories((folder_ / name).parent_path());
  std::ofstream(folder_ / name) << "half an output";
  const int folder = openFolder();
  ASSERT_GE(folder, 0);

  const auto result = test::runInChild([&](int report) {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (c.ignoredAtStart) std::signal(c.signalNumber, SIG_IGN);
    StopFlag stop{0};
    // A short name first: the buffer must grow for the long one.
    setPendingFileRemoval(folder, "short");
    setPendingFileRemoval(folder, name.c_str());
    installStopHandlerRemovingPendingFile(stop);
    for (int sent = 1; sent <= c.count; ++sent) {
      ::raise(c.signalNumber);
      test::writeAll(report, "stop=" + std::to_string(stop.load()) + ";");
    }
    return 0;
  });
  ::close(folder);
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(fs::exists(folder_ / name), !c.removed);
  if (c.removed) {
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(result.signal, c.signalNumber);
    EXPECT_EQ(result.output, c.count == 2 ? "stop=1;" : "");
  } else {
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.output, "stop=0;");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, PendingRemovalTest,
    ::testing::Values(SignalCase{"Hangup", SIGHUP, 1, false, true}, SignalCase{"Quit", SIGQUIT, 1, false, true},
                      SignalCase{"SecondInterrupt", SIGINT, 2, false, true},
                      SignalCase{"SecondTerminate", SIGTERM, 2, false, true},
                      SignalCase{"HangupIgnoredAtStart", SIGHUP, 1, true, false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vornix
