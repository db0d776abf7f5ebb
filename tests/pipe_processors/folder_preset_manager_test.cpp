// The folder preset store: its operations, the C callbacks, hostile names, and
// the store behind the library's own preset commands.
#include "pipe_processors/folder_preset_manager.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "core/linked_library.h"
#include "support/child_process.h"
#include "support/ended_process.h"
#include "core/process_instance.h"
#include "pipe_processors/preset_callbacks.h"
#include "pipe_test_support.h"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using pipe_test::readFile;

// Gives each test a store in a "presets" folder one level below a temporary root. The level
// between matters: a name such as "../x" then lands in the root, where snapshot() would show the
// change. Most tests go through the C callbacks, which take the store as their last argument.
class PresetStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.path() / "presets";
    fs::create_directory(folder_);
    store_.setFolder(folder_);
  }
  // The stream is a temporary, so the file is flushed and closed before the function returns and
  // the store can read it at once.
  void writeFile(const fs::path& file, const std::string& content) { std::ofstream(file, std::ios::binary) << content; }
  // Every entry under the temporary root: a file with its content, a link
  // with its target. Nothing outside the folder may change, nor any link.
  std::vector<std::pair<std::string, std::string>> snapshot() const {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
      // Stays for a FIFO, a socket or the like. Their content is not read, since opening a FIFO
      // without a writer would block the test.
      std::string what = "<other>";
      // Links come first because is_regular_file() and is_directory() follow them: "filelink"
      // would otherwise be recorded as a file with the text of its target, and a changed link
      // could go unnoticed.
      if (entry.is_symlink()) {
        what = "-> " + fs::read_symlink(entry.path()).string();
      } else if (entry.is_regular_file()) {
        what = readFile(entry.path());
      } else if (entry.is_directory()) {
        what = "<dir>";
      }
      files.emplace_back(entry.path().string(), what);
    }
    // Directory iteration has no fixed order, so two snapshots can only be compared once sorted.
    std::sort(files.begin(), files.end());
    return files;
  }
  // A folder "outside" beside the store with a file in it, and links in the
  // store that lead out of it (or nowhere, or to a device), as someone with
  // access to the folder could place them.
  void placeLinks() {
    const fs::path outside = temp_.path() / "outside";
    fs::create_directories(outside);
    writeFile(outside / "secret", "outside secret");
    // A relative target is resolved from the folder that holds the link, so this one leads to the
    // "outside" folder beside the store.
    fs::create_directory_symlink("../outside", folder_ / "dirlink");
    fs::create_symlink(outside / "secret", folder_ / "filelink");
    // The target does not exist: a save that followed this link would create "new" outside, which
    // snapshot() would show.
    fs::create_symlink("../outside/new", folder_ / "dangling");
    // A load that followed this link would find no end of data.
    fs::create_symlink("/dev/zero", folder_ / "devlink");
  }
  std::vector<std::string> listed() {
    // The list ends with a null entry. It is read without a null check, so the callback has to
    // return a list even when there is nothing to name. The names are copied before the list goes
    // back to its own free callback.
    char** list = presetListCallback(&store_);
    std::vector<std::string> names;
    for (char** entry = list; *entry != nullptr; ++entry) names.emplace_back(*entry);
    presetFreeListCallback(list);
    return names;
  }

  pipe_test::TempDir temp_;
  fs::path folder_;
  FolderPresetManager store_;
};

TEST_F(PresetStoreTest, SaveThenLoadGivesExactlyTheText) {
  // The cases cover quotes, an empty preset, line ends that must survive unchanged, and a text of
  // 100000 bytes.
  const std::string texts[] = {R"({"in":{"gain":-3}})", "", "line one\nline two\n", std::string(100000, 'x')};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    ASSERT_EQ(presetSaveCallback("Name", text.c_str(), &store_), 0);
    EXPECT_EQ(readFile(folder_ / "Name"), text);
    char* loaded = presetLoadCallback("Name", &store_);
    // Checked with ASSERT because building a std::string from a null pointer is undefined.
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(std::string(loaded), text);
    presetFreeStringCallback(loaded);
  }
}

TEST_F(PresetStoreTest, SaveReplacesALongerFileEntirely) {
  writeFile(folder_ / "P", std::string(5000, 'o'));
  // Overwriting without cutting the file would leave "short" followed by 4995 old bytes.
  ASSERT_EQ(presetSaveCallback("P", "short", &store_), 0);
  EXPECT_EQ(readFile(folder_ / "P"), "short");
}

TEST_F(PresetStoreTest, MissingPresetLoadsAsEmptyTextNeverNull) {
  char* loaded = presetLoadCallback("absent", &store_);
  ASSERT_NE(loaded, nullptr);
  EXPECT_STREQ(loaded, "");
  presetFreeStringCallback(loaded);
  // Both free callbacks have to accept null, as free() does.
  presetFreeStringCallback(nullptr);
  presetFreeListCallback(nullptr);
}

TEST_F(PresetStoreTest, ExistsRemoveRenameReportThroughTheirResult) {
  writeFile(folder_ / "A", "a");
  writeFile(folder_ / "B", "b");
  fs::create_directory(folder_ / "sub");
  // The callbacks answer 0 for success and -1 for failure, so "exists" is 0 here, not 1.
  EXPECT_EQ(presetExistsCallback("A", &store_), 0);
  EXPECT_EQ(presetExistsCallback("sub", &store_), -1);  // a folder is no preset
  EXPECT_EQ(presetExistsCallback("C", &store_), -1);
  EXPECT_EQ(presetRemoveCallback("C", &store_), -1);
  EXPECT_EQ(presetRenameCallback("A", "B", &store_), 0);  // replaces B
  EXPECT_FALSE(fs::exists(folder_ / "A"));
  EXPECT_EQ(readFile(folder_ / "B"), "a");
  // "A" was renamed away above, so there is no longer a source to rename.
  EXPECT_EQ(presetRenameCallback("A", "D", &store_), -1);
  EXPECT_EQ(presetRemoveCallback("B", &store_), 0);
  EXPECT_FALSE(fs::exists(folder_ / "B"));
  // A null text is an error, unlike the empty text, which is a valid preset.
  EXPECT_EQ(presetSaveCallback("E", nullptr, &store_), -1);
}

TEST_F(PresetStoreTest, ListHoldsRegularFilesOnly) {
  EXPECT_TRUE(listed().empty());
  writeFile(folder_ / "One", "1");
  writeFile(folder_ / "Two", "2");
  fs::create_directory(folder_ / "Folder");
  // This link stays inside the folder and leads to a real preset, unlike those from placeLinks().
  fs::create_symlink(folder_ / "One", folder_ / "LinkToOne");
  placeLinks();
  // A regular file, so only its name can keep it out of the list.
  writeFile(folder_ / ".preset-save-99-0", "left by a save that never finished");
  auto names = listed();
  std::sort(names.begin(), names.end());
  // A link is no preset, not even one to a file of the folder: the list never
  // tells where links point.
  EXPECT_EQ(names, (std::vector<std::string>{"One", "Two"}));
}

// The number of files put in the folder and the number of names expected back, which is the
// smaller of that number and the bound.
struct FolderSizeCase {
  const char* label;
  std::size_t files;
  std::size_t listed;
  friend void PrintTo(const FolderSizeCase& size, std::ostream* out) { *out << size.label; }
};

class PresetFolderSizeTest : public PresetStoreTest, public ::testing::WithParamInterface<FolderSizeCase> {};

// A folder filled by hand: one list (asked for by every page, and by every
// save of a new name) returns no more than its bound, whatever the folder holds.
TEST_P(PresetFolderSizeTest, ListNamesAtMostTheBound) {
  for (std::size_t i = 0; i < GetParam().files; ++i) writeFile(folder_ / ("hand-" + std::to_string(i)), "{}");
  const auto names = listed();
  EXPECT_EQ(names.size(), GetParam().listed);
  // Each returned name has to be a file that is really there. Which names are left out past the
  // bound is not checked, as that depends on the order of the folder.
  EXPECT_TRUE(std::all_of(names.begin(), names.end(), [this](const std::string& name) {
    return fs::is_regular_file(folder_ / name);
  }));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PresetFolderSizeTest,
    ::testing::Values(FolderSizeCase{"a_few", 3, 3},
                      FolderSizeCase{"at_the_bound", FolderPresetManager::kMaxListedNames,
                                     FolderPresetManager::kMaxListedNames},
                      FolderSizeCase{"past_the_bound", FolderPresetManager::kMaxListedNames + 500,
                                     FolderPresetManager::kMaxListedNames}));

TEST_F(PresetStoreTest, VanishedFolderFailsEverythingQuietly) {
  // The store still holds the path set in SetUp(), so every call below meets a folder that has
  // gone since.
  fs::remove_all(folder_);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(presetSaveCallback("A", "a", &store_), -1);
  EXPECT_EQ(presetExistsCallback("A", &store_), -1);
}

// Runs one name through all operations. Names that are malformed, hold control characters or
// belong to links share the same expectation: each call fails and nothing on disk changes.
class HostileNameTest : public PresetStoreTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostileNameTest, TouchesNothingOutsideTheFolder) {
  const char* name = GetParam();
  // Targets a successful escape would hit.
  writeFile(temp_.path() / "x", "outside");
  // With this folder in place, "a/inside" and "a/.." resolve to something real, so a refusal
  // cannot come merely from a missing path.
  fs::create_directory(folder_ / "a");
  writeFile(folder_ / "a" / "inside", "in a subfolder");
  writeFile(folder_ / "inside", "inside");
  fs::create_symlink("inside", folder_ / "innerlink");
  writeFile(folder_ / ".preset-save-1", "a save's temporary file");
  placeLinks();
  // Taken once everything is in place, so any later difference comes from the calls below.
  const auto before = snapshot();
  EXPECT_EQ(presetSaveCallback(name, "evil", &store_), -1);
  EXPECT_EQ(presetExistsCallback(name, &store_), -1);
  EXPECT_EQ(presetRemoveCallback(name, &store_), -1);
  // The name is tried as target and as source: as target it could write elsewhere, as source it
  // could pull a foreign file in or replace "inside".
  EXPECT_EQ(presetRenameCallback("inside", name, &store_), -1);
  EXPECT_EQ(presetRenameCallback(name, "inside", &store_), -1);
  char* loaded = presetLoadCallback(name, &store_);
  ASSERT_NE(loaded, nullptr);
  EXPECT_STREQ(loaded, "");
  presetFreeStringCallback(loaded);
  // Compares contents and link targets too, so a file rewritten under the same name would also
  // show.
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(listed(), std::vector<std::string>{"inside"});
}

// "../x" and "a/../../x" both resolve to the "x" beside the store. "../presets/inside" and
// "./inside" lead back to a real preset and are refused all the same: a name must be a plain entry
// name, not a path. ".preset-save-1" exists but begins like the store's own temporary files.
INSTANTIATE_TEST_SUITE_P(Names, HostileNameTest,
                         ::testing::Values("..", "../x", "a/../../x", "/etc/passwd", "", "a/..", "../presets/inside",
                                           ".", "./inside", "a/inside", "inside/", "a/new", ".preset-save-1"));
// Control characters would forge log lines ("Preset changed to a", then a
// line of the name's choosing).
INSTANTIATE_TEST_SUITE_P(ControlCharacters, HostileNameTest,
                         ::testing::Values("a\nb", "a\rb", "tab\there", "\x1b[31mred", "del\x7f", "\x01"));
// Links placed in the folder, out of it or within it: no operation goes
// through one, and the link itself stays as it is.
INSTANTIATE_TEST_SUITE_P(Links, HostileNameTest,
                         ::testing::Values("dirlink", "dirlink/secret", "dirlink/new", "filelink", "dangling",
                                           "devlink", "innerlink"));

TEST_F(PresetStoreTest, NameWithAZeroByteIsRefusedNotCut) {
  writeFile(folder_ / "a", "preset a");
  // The length of 3 keeps the zero byte and the "b"; without it the string would end after "a".
  // The store is called directly because a C string cannot carry such a name through the
  // callbacks.
  const fs::path name(std::string("a\0b", 3));
  EXPECT_FALSE(store_.exists(name));
  EXPECT_EQ(store_.load(name), "");
  EXPECT_FALSE(store_.save(name, "evil"));
  EXPECT_FALSE(store_.rename(name, "c"));
  EXPECT_FALSE(store_.rename("a", name));
  EXPECT_FALSE(store_.remove(name));
  // Had the name been cut at the zero byte, the calls above would have loaded, overwritten,
  // renamed or removed this preset.
  EXPECT_EQ(readFile(folder_ / "a"), "preset a");
  EXPECT_EQ(listed(), std::vector<std::string>{"a"});
}

// A preset size and whether it may be stored; the same limit holds for loading and saving.
struct SizeCase {
  const char* label;
  std::size_t bytes;
  bool allowed;
  friend void PrintTo(const SizeCase& size, std::ostream* out) { *out << size.label; }
};

class PresetSizeTest : public PresetStoreTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(PresetSizeTest, FilesAboveTheLimitAreNeitherReadNorWritten) {
  const SizeCase size = GetParam();
  const std::string text(size.bytes, 'p');
  // Written past the store, so that a file above the limit can exist at all and the load is tested
  // apart from the save.
  writeFile(folder_ / "Stored", text);
  char* loaded = presetLoadCallback("Stored", &store_);
  ASSERT_NE(loaded, nullptr);
  // A refused load gives the empty text, so its length is 0 and not that of a shortened text.
  EXPECT_EQ(std::strlen(loaded), size.allowed ? size.bytes : 0u);
  presetFreeStringCallback(loaded);

  EXPECT_EQ(presetSaveCallback("Saved", text.c_str(), &store_), size.allowed ? 0 : -1);
  EXPECT_EQ(fs::exists(folder_ / "Saved"), size.allowed);
  // A refused save leaves no file behind, temporary or not.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), size.allowed ? 2 : 1);
}

// The limit is 1 << 20 = 1048576 bytes and is itself allowed; 1048577 is the first size refused.
INSTANTIATE_TEST_SUITE_P(Sizes, PresetSizeTest,
                         ::testing::Values(SizeCase{"empty", 0, true}, SizeCase{"one_byte_under", (1u << 20) - 1, true},
                                           SizeCase{"at_the_limit", 1u << 20, true},
                                           SizeCase{"one_byte_over", (1u << 20) + 1, false},
                                           SizeCase{"far_over", 8u << 20, false}));

TEST_F(PresetStoreTest, LoadRefusesWhatIsNoRegularFileWithoutWaiting) {
  // Opening a FIFO for reading normally waits until a writer opens it, and here none ever does. A
  // store that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((folder_ / "Fifo").c_str(), 0600), 0);  // would block a plain open
  fs::create_directory(folder_ / "Folder");
  for (const char* name : {"Fifo", "Folder"}) {
    SCOPED_TRACE(name);
    char* loaded = presetLoadCallback(name, &store_);
    EXPECT_STREQ(loaded, "");
    presetFreeStringCallback(loaded);
    EXPECT_EQ(presetSaveCallback("Folder", "x", &store_), -1);
  }
  EXPECT_TRUE(fs::is_directory(folder_ / "Folder"));
}

// What can sit in the folder under a preset's name, a preset or not.
struct OccupantCase {
  const char* label;
  // Creates the entry at the given full path. A plain function pointer is enough, as the helpers
  // below capture nothing.
  void (*place)(const fs::path& entry);
  bool regularFile;  // may be replaced, renamed and removed like a preset file
  bool preset;       // listed, found and loaded
  friend void PrintTo(const OccupantCase& occupant, std::ostream* out) { *out << occupant.label; }
};

void placeEmptyFolder(const fs::path& entry) { fs::create_directory(entry); }
// Tested apart from the empty folder because a general remove call deletes an empty folder but
// fails on one with content.
void placeFullFolder(const fs::path& entry) {
  fs::create_directory(entry);
  std::ofstream(entry / "inner") << "{}";
}
void placeFifo(const fs::path& entry) { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); }
// bind() creates the socket's entry in the folder, and the entry stays after the descriptor is
// closed.
void placeSocket(const fs::path& entry) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a short fixed array. The strict comparison leaves room for the ending zero, so a
  // long temporary path fails here instead of overflowing in strcpy().
  ASSERT_LT(entry.native().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, entry.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}
void placeFileAtTheLimit(const fs::path& entry) {
  std::ofstream(entry) << std::string(FolderPresetManager::kMaxPresetBytes, 'p');
}
void placeOversizeFile(const fs::path& entry) {
  std::ofstream(entry) << "{}";
  // Growing the file fills it with zero bytes up to one byte past the limit, without writing them
  // all out.
  fs::resize_file(entry, FolderPresetManager::kMaxPresetBytes + 1);
}
// The relative target resolves inside the folder, to the "Preset" file that SetUp() writes.
void placeLinkToPreset(const fs::path& entry) { fs::create_symlink("Preset", entry); }

// The two flags differ only for the oversize file: it is too large to be listed or loaded, yet as
// a regular file it can still be renamed, replaced or removed.
const OccupantCase kOccupants[] = {{"empty_folder", placeEmptyFolder, false, false},
                                   {"folder_with_a_file", placeFullFolder, false, false},
                                   {"fifo", placeFifo, false, false},
                                   {"socket", placeSocket, false, false},
                                   {"link_to_a_preset", placeLinkToPreset, false, false},
                                   {"file_at_the_limit", placeFileAtTheLimit, true, true},
                                   {"oversize_file", placeOversizeFile, true, false}};

// Puts a normal preset, "Preset", next to the entry under test, "Other", so each test can also see
// whether the normal one is left alone.
class PresetOccupantTest : public PresetStoreTest, public ::testing::WithParamInterface<OccupantCase> {
 protected:
  void SetUp() override {
    // The base creates the folder and points the store at it, so it has to run before anything is
    // placed.
    PresetStoreTest::SetUp();
    writeFile(folder_ / "Preset", "preset text");
    GetParam().place(folder_ / "Other");
  }
};

TEST_P(PresetOccupantTest, IsListedFoundAndLoadedOnlyWhenAPreset) {
  const bool preset = GetParam().preset;
  auto names = listed();
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected =
      preset ? std::vector<std::string>{"Other", "Preset"} : std::vector<std::string>{"Preset"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(presetExistsCallback("Other", &store_), preset ? 0 : -1);
  // Opened without blocking: a FIFO with no writer answers at once.
  char* loaded = presetLoadCallback("Other", &store_);
  // One side is a std::string, so this compares the texts and not the pointers.
  EXPECT_EQ(loaded, preset ? readFile(folder_ / "Other") : "");
  presetFreeStringCallback(loaded);
}

TEST_P(PresetOccupantTest, IsRenamedOrRemovedOnlyWhenARegularFile) {
  const auto before = snapshot();
  const int expected = GetParam().regularFile ? 0 : -1;
  // Rename comes first: if it works, the removal below has to find the entry under its new name.
  EXPECT_EQ(presetRenameCallback("Other", "Moved", &store_), expected);
  if (expected != 0) {
    EXPECT_EQ(presetRemoveCallback("Other", &store_), -1);
    // For an entry that is no regular file, both calls must leave its kind, its content and its
    // name as they were.
    EXPECT_EQ(snapshot(), before);
    return;
  }
  EXPECT_EQ(presetRemoveCallback("Moved", &store_), 0);
  EXPECT_EQ(listed(), std::vector<std::string>{"Preset"});
  EXPECT_FALSE(fs::exists(folder_ / "Other"));
}

TEST_P(PresetOccupantTest, IsReplacedBySaveOrRenameOnlyWhenARegularFile) {
  const auto before = snapshot();
  const int expected = GetParam().regularFile ? 0 : -1;
  EXPECT_EQ(presetSaveCallback("Other", "saved", &store_), expected);
  if (expected != 0) {
    // The save above tried to replace the entry with a new text, this call tries it with an
    // existing preset. Neither may, and "Preset" has to keep its name.
    EXPECT_EQ(presetRenameCallback("Preset", "Other", &store_), -1);
    EXPECT_EQ(snapshot(), before);
    return;
  }
  EXPECT_EQ(readFile(folder_ / "Other"), "saved");
  // "Other" is a normal file by now, whatever its size was before the save.
  EXPECT_EQ(presetRenameCallback("Preset", "Other", &store_), 0);
  EXPECT_EQ(readFile(folder_ / "Other"), "preset text");
}

INSTANTIATE_TEST_SUITE_P(Occupants, PresetOccupantTest, ::testing::ValuesIn(kOccupants),
                         [](const auto& info) { return std::string(info.param.label); });

// Temporary files of saves cut short: those of a process that has ended go
// when the folder is taken into use, everything else stays.
struct LeftoverCase {
  const char* label;
  const char* name;  // {ended} and {running} stand for a pid
  // What is created under the name. A folder or a link is not the work of a save, even when its
  // name fits exactly.
  enum Kind { kFile, kFolder, kLink } kind;
  bool removed;
  friend void PrintTo(const LeftoverCase& leftover, std::ostream* out) { *out << leftover.label; }
};

// Only a regular file named with the prefix, the pid of an ended process and a number is removed.
// 4294967295 is the largest 32-bit unsigned value, so the number has to be read over that whole
// range. The names with a leading zero, a missing number or trailing text come close to the
// pattern, but they have to stay.
const LeftoverCase kLeftovers[] = {
    {"ended_process", ".preset-save-{ended}-0", LeftoverCase::kFile, true},
    {"ended_process_later_save", ".preset-save-{ended}-4294967295", LeftoverCase::kFile, true},
    {"running_process", ".preset-save-{running}-0", LeftoverCase::kFile, false},
    {"folder_of_that_name", ".preset-save-{ended}-1", LeftoverCase::kFolder, false},
    {"link_of_that_name", ".preset-save-{ended}-2", LeftoverCase::kLink, false},
    {"no_number", ".preset-save-{ended}", LeftoverCase::kFile, false},
    {"trailing_text", ".preset-save-{ended}-3x", LeftoverCase::kFile, false},
    {"leading_zero", ".preset-save-0{ended}-3", LeftoverCase::kFile, false},
    {"pid_zero", ".preset-save-0-3", LeftoverCase::kFile, false},
    {"negative_pid", ".preset-save--1-3", LeftoverCase::kFile, false},
    {"preset_named_alike", "preset-save-{ended}-0", LeftoverCase::kFile, false},
};

class InterruptedSaveTest : public PresetStoreTest, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(InterruptedSaveTest, RemovedOnlyWhenTheSavingProcessHasEnded) {
  // The system may hand the pid to a new process at any time; the file would then rightly stay, so
  // the test is skipped rather than failed.
  const auto ended = testsupport::pidOfAnEndedProcess();
  if (!ended) GTEST_SKIP() << "the ended process's pid was taken again";
  const LeftoverCase leftover = GetParam();
  const fs::path entry = folder_ / testsupport::withPids(leftover.name, *ended);
  // Lies outside the store; a cleanup that followed the link would remove or change it.
  writeFile(temp_.path() / "target", "what a link points to");
  switch (leftover.kind) {
    case LeftoverCase::kFile: writeFile(entry, "half a pres"); break;
    case LeftoverCase::kFolder: fs::create_directory(entry); break;
    case LeftoverCase::kLink: fs::create_symlink(temp_.path() / "target", entry); break;
  }
  writeFile(folder_ / "Preset", "kept");
  // The result is the number of files removed, and the folder holds one candidate at most.
  EXPECT_EQ(store_.removeInterruptedSaves(), leftover.removed ? 1u : 0u);
  // symlink_status() looks at the entry itself, so a link counts as present whatever has become of
  // its target.
  EXPECT_EQ(fs::exists(fs::symlink_status(entry)), !leftover.removed);
  EXPECT_EQ(readFile(folder_ / "Preset"), "kept");
  EXPECT_EQ(readFile(temp_.path() / "target"), "what a link points to");
}

INSTANTIATE_TEST_SUITE_P(Names, InterruptedSaveTest, ::testing::ValuesIn(kLeftovers),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(PresetStoreTest, MissingFolderHasNoLeftoversToRemove) {
  fs::remove_all(folder_);
  // A folder that is gone counts as nothing removed, not as an error.
  EXPECT_EQ(store_.removeInterruptedSaves(), 0u);
}

TEST_F(PresetStoreTest, SaveOverAHardLinkLeavesTheOtherNameAlone) {
  // Written in place, a save would change every name of the file.
  writeFile(temp_.path() / "elsewhere", "old text");
  // Both names now stand for one file. After the save they must stand for two, which takes a new
  // file put in place of the old name.
  fs::create_hard_link(temp_.path() / "elsewhere", folder_ / "Shared");
  ASSERT_EQ(presetSaveCallback("Shared", "new text", &store_), 0);
  EXPECT_EQ(readFile(folder_ / "Shared"), "new text");
  EXPECT_EQ(readFile(temp_.path() / "elsewhere"), "old text");
}

TEST_F(PresetStoreTest, SaveKeepsThePermissionsOfTheFileItReplaces) {
  writeFile(folder_ / "Private", "old");
  // Narrower than what a new file gets under a usual umask (0644 with 022), so a save that forgot
  // to carry the permissions over would open a private preset to other users.
  fs::permissions(folder_ / "Private", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(presetSaveCallback("Private", "new", &store_), 0);
  EXPECT_EQ(fs::status(folder_ / "Private").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PresetStoreTest, SaveKeepsTheOwnerAndGroupOfTheFileItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  writeFile(folder_ / "Theirs", "old");
  // The ids need no account behind them, and they differ from each other so that a mix-up of owner
  // and group would show.
  ASSERT_EQ(::chown((folder_ / "Theirs").c_str(), 4321, 5432), 0);
  ASSERT_EQ(::chmod((folder_ / "Theirs").c_str(), 0640), 0);
  ASSERT_EQ(presetSaveCallback("Theirs", "new", &store_), 0);
  struct stat status {};
  ASSERT_EQ(::stat((folder_ / "Theirs").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 4321u);
  EXPECT_EQ(status.st_gid, 5432u);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(folder_ / "Theirs"), "new");
}

// A save as a user who is not root replaces only a preset file that the user
// could write in place and rename over; any other stays as it was.
struct SaveAsUserCase {
  const char* label;
  uid_t fileOwner;
  mode_t fileMode;
  // In a folder with the sticky bit, only root and the owner of the file or of the folder may
  // rename over an entry, even when everyone may write to the folder.
  bool stickyFolder;
  bool saved;
  friend void PrintTo(const SaveAsUserCase& value, std::ostream* out) { *out << value.label; }
};

class PresetSaveAsUserTest : public PresetStoreTest, public ::testing::WithParamInterface<SaveAsUserCase> {};

TEST_P(PresetSaveAsUserTest, ReplacesOnlyWhatTheUserCouldOverwrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to save as another user";
  constexpr uid_t kNobody = 65534;
  const SaveAsUserCase c = GetParam();
  // Mode 0701: the other user can pass through the root to reach the store, but cannot list or
  // change the root.
  fs::permissions(temp_.path(), fs::perms::owner_all | fs::perms::others_exec);
  // Everyone may write to the folder, so a refusal has to come from the file's own mode and owner
  // or from the sticky bit.
  fs::permissions(folder_, c.stickyFolder ? fs::perms::all | fs::perms::sticky_bit : fs::perms::all);
  writeFile(folder_ / "Preset", "old text");
  ASSERT_EQ(::chown((folder_ / "Preset").c_str(), c.fileOwner, c.fileOwner), 0);
  ASSERT_EQ(::chmod((folder_ / "Preset").c_str(), c.fileMode), 0);
  const auto before = snapshot();

  // The save runs in a child because giving up root cannot be undone, and the test still needs
  // root to read and compare the folder afterwards.
  testsupport::ChildProcess child(
      [this](int) {
        // The user id goes last: without root the process could no longer change its groups.
        // Status 2 sets a failed switch apart from a refused save (1), so neither expected result
        // can match it by accident.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 2;
        return presetSaveCallback("Preset", "new text", &store_) == 0 ? 0 : 1;
      },
      {});
  const testsupport::RunResult result = child.finish(std::chrono::seconds(10));
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, c.saved ? 0 : 1);
  if (c.saved) {
    EXPECT_EQ(readFile(folder_ / "Preset"), "new text");
    // The temporary file of the save must be gone as well, and the preset must still be listed
    // after its replacement.
    EXPECT_EQ(listed(), std::vector<std::string>{"Preset"});
  } else {
    EXPECT_EQ(snapshot(), before);
  }
}

// In a folder open to all, the system would let the user rename over another's 0644 file or over a
// read-only one, so the store has to refuse these itself. The sticky case is the reverse: mode
// 0666 allows writing, but the rename is not allowed.
INSTANTIATE_TEST_SUITE_P(
    Files, PresetSaveAsUserTest,
    ::testing::Values(SaveAsUserCase{"own_file", 65534, 0644, false, true},
                      SaveAsUserCase{"other_users_file", 0, 0644, false, false},
                      SaveAsUserCase{"own_read_only_file", 65534, 0444, false, false},
                      SaveAsUserCase{"other_users_file_in_sticky_folder", 0, 0666, true, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(PresetStoreTest, LoadDuringSavesSeesAWholeTextNeverAPart) {
  // The texts differ in letter and length, so a cut text or a mix of both equals neither.
  const std::string first(200000, 'a');
  const std::string second(100000, 'b');
  ASSERT_EQ(presetSaveCallback("P", first.c_str(), &store_), 0);
  std::atomic<bool> saving{true};
  std::thread saver([&] {
    for (int i = 0; i < 200; ++i) {
      // Even rounds save the second text and odd ones the first. As the first is stored
      // beforehand, every save changes the content.
      EXPECT_EQ(presetSaveCallback("P", (i % 2 == 0 ? second : first).c_str(), &store_), 0);
    }
    saving = false;
  });
  int partial = 0;
  while (saving) {
    char* loaded = presetLoadCallback("P", &store_);
    // Counted instead of asserted: leaving the test early would destroy a thread that is still
    // joinable, which ends the whole program.
    if (loaded != first && loaded != second) ++partial;
    presetFreeStringCallback(loaded);
  }
  saver.join();
  EXPECT_EQ(partial, 0);
  EXPECT_EQ(listed(), std::vector<std::string>{"P"});
  // Counts all entries, also those the list hides, so a temporary file left by any of the 200
  // saves would show.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(PresetStoreTest, NullNamesAreRefused) {
  EXPECT_EQ(presetSaveCallback(nullptr, "x", &store_), -1);
  EXPECT_EQ(presetExistsCallback(nullptr, &store_), -1);
  // With both names null, neither may be used before it is checked.
  EXPECT_EQ(presetRenameCallback(nullptr, nullptr, &store_), -1);
  char* loaded = presetLoadCallback(nullptr, &store_);
  EXPECT_STREQ(loaded, "");
  presetFreeStringCallback(loaded);
}

// Eight threads share one store, each saving and loading a preset of its own. If two saves at once
// shared a temporary file, a thread could read back the text of another.
TEST_F(PresetStoreTest, CallbacksFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      const std::string name = "T" + std::to_string(t);
      for (int i = 0; i < 50; ++i) {
        const std::string text = name + ":" + std::to_string(i);
        EXPECT_EQ(presetSaveCallback(name.c_str(), text.c_str(), &store_), 0);
        char* loaded = presetLoadCallback(name.c_str(), &store_);
        EXPECT_EQ(std::string(loaded), text);
        presetFreeStringCallback(loaded);
        // Lists the folder while other threads replace files in it; only the call itself is
        // exercised here, not its result.
        presetFreeListCallback(presetListCallback(&store_));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(listed().size(), 8u);
}

// The library's preset commands reach the folder through the callbacks.
class LibraryPresetTest : public PresetStoreTest {
 protected:
  // Sends one request through a client made for it and returns the answer as text, empty when
  // there is none. The answer is copied first because the library's buffer is freed before the
  // return.
  std::string ask(ProcessInstance& holder, const std::string& request) {
    const LibraryFunctions& library = *holder.library;
    JsonClientHandle client = library.vornix_NewClient(holder.instance);
    int aux = 0;
    char* answer = library.vornix_ProcessJson(client, request.c_str(), &aux);
    std::string text = answer != nullptr ? answer : "";
    library.vornix_FreeJsonAnswer(answer);
    library.vornix_DeleteClient(client);
    return text;
  }
};

TEST_F(LibraryPresetTest, SaveListLoadRenameRemoveGoThroughTheFolder) {
  const LibraryFunctions& library = linkedLibraryFunctions();
  ProcessInstance holder(library);
  // The callbacks are set on the parameters before create() is called, and the store travels along
  // as the last argument, which the callbacks get back.
  ASSERT_EQ(library.vornix_SetPresetManager(holder.parameters, presetLoadCallback, presetFreeStringCallback,
                                            presetSaveCallback, presetExistsCallback, presetListCallback,
                                            presetFreeListCallback, presetRemoveCallback, presetRenameCallback,
                                            nullptr, &store_),
            0);
  ASSERT_TRUE(ProcessInstance::create(holder, {}, 0, 64));
  // The library repeats a request it has carried out, so the expected answer equals the request.
  EXPECT_EQ(ask(holder, R"({"set":{"in":{"gain":-30}}})"), R"({"set":{"in":{"gain":-30}}})");
  EXPECT_EQ(ask(holder, R"({"preset":{"save":"Mine"}})"), R"({"preset":{"save":"Mine"}})");
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder_)) files.push_back(entry.path().filename());
  // The preset's name is the file's name, with no ending added, and no temporary file remains
  // beside it.
  ASSERT_EQ(files, std::vector<fs::path>{"Mine"});
  const std::string saved = readFile(folder_ / "Mine");
  // Looks only for the changed gain, so the test does not depend on the rest of the library's
  // preset format.
  EXPECT_NE(saved.find("-30"), std::string::npos) << saved;

  const std::string listAnswer = ask(holder, R"({"preset":{"list":null}})");
  EXPECT_NE(listAnswer.find("\"Mine\""), std::string::npos) << listAnswer;
  // Moves the gain away from the saved value. Without this step the -30 read back below would
  // prove nothing about the load.
  ASSERT_EQ(ask(holder, R"({"set":{"in":{"gain":0}}})"), R"({"set":{"in":{"gain":0}}})");
  EXPECT_EQ(ask(holder, R"({"preset":{"load":"Mine"}})"), R"({"preset":{"load":"Mine"}})");
  EXPECT_EQ(ask(holder, R"({"get":{"in":{"gain":null}}})"), R"({"get":{"in":{"gain":-30}}})");

  EXPECT_EQ(ask(holder, R"({"preset":{"rename":{"from":"Mine","to":"Quiet"}}})"),
            R"({"preset":{"rename":{"from":"Mine","to":"Quiet"}}})");
  EXPECT_FALSE(fs::exists(folder_ / "Mine"));
  // The content must be the same byte for byte: a rename moves the file and does not save the
  // current settings anew.
  EXPECT_EQ(readFile(folder_ / "Quiet"), saved);
  EXPECT_EQ(ask(holder, R"({"preset":{"remove":"Quiet"}})"), R"({"preset":{"remove":"Quiet"}})");
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(LibraryPresetTest, HostileNamesFromTheControlLanguageTouchNothing) {
  const LibraryFunctions& library = linkedLibraryFunctions();
  ProcessInstance holder(library);
  library.vornix_SetPresetManager(holder.parameters, presetLoadCallback, presetFreeStringCallback,
                                  presetSaveCallback, presetExistsCallback, presetListCallback,
                                  presetFreeListCallback, presetRemoveCallback, presetRenameCallback, nullptr,
                                  &store_);
  ASSERT_TRUE(ProcessInstance::create(holder, {}, 0, 64));
  writeFile(temp_.path() / "x", "outside");
  writeFile(folder_ / "a", "{}");  // what a name cut at its zero byte would reach
  placeLinks();
  const auto before = snapshot();
  // JSON texts of names: "a\u0000b" holds a zero byte once parsed.
  for (const char* name : {"..", "../x", "a/../../x", "/etc/passwd", "", "a\\u0000b", "a\\nb", "\\u001b[31mred",
                           "dirlink/secret", "dirlink", "filelink", "dangling", "devlink"}) {
    SCOPED_TRACE(name);
    const std::string quoted = std::string("\"") + name + "\"";
    // Six requests per name: save, remove, load, rename to it, rename from it, and setting it as
    // the name of the current preset. With 13 names that makes 78 requests.
    for (const std::string& request :
         {R"({"preset":{"save":)" + quoted + "}}", R"({"preset":{"remove":)" + quoted + "}}",
          R"({"preset":{"load":)" + quoted + "}}", R"({"preset":{"rename":{"from":"a","to":)" + quoted + "}}}",
          R"({"preset":{"rename":{"from":)" + quoted + R"(,"to":"b"}}})",
          R"({"set":{"presetinfo":{"name":)" + quoted + "}}}"}) {
      const std::string answer = ask(holder, request);
      // rfind() with position 0 can only match at the start, so this checks that the answer begins
      // as an error.
      EXPECT_EQ(answer.rfind("{\"error\":", 0), 0u) << request << " -> " << answer;
    }
  }
  EXPECT_EQ(snapshot(), before);
  // Of the folder's entries only "a" appears; the links from placeLinks() stay hidden. The other
  // four names have no file in the folder and come from the library itself.
  EXPECT_EQ(ask(holder, R"({"preset":{"list":null}})"), R"({"preset":{"list":["Default","Gentle","Loud","R128","a"]}})");
}

}  // namespace
}  // namespace vornix
