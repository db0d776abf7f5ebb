// The library's own preset folder with entries that are no presets, and the
// temporary files that interrupted saves leave in the state path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "control_test_support.h"
#include "support/ended_process.h"

namespace control_test {
namespace {

namespace fs = std::filesystem;
using Parameters = std::vector<std::pair<std::string, std::string>>;

// Each call gets a client of its own, which ends with the call, so consecutive requests in a test
// share nothing but the instance. The instance has to outlive the call.
std::string askOnce(vornix_process* instance, const std::string& request) {
  ClientPtr client(vornix_NewClient(instance));
  return ask(client.get(), request);
}

// The four names ahead of "Preset" are there without any file in the folder; "Preset" is the one
// file SetUp stores. "Other" must be missing from this list in every case.
constexpr const char* kStoredList = R"({"preset":{"list":["Default","Gentle","Loud","R128","Preset"]}})";

// One kind of thing that can sit where a preset file is expected. The place function gets the full
// path of the entry and relies on its folder existing already.
struct OccupantCase {
  const char* label;
  void (*place)(const fs::path& entry);
  bool regularFile;  // may be replaced by a save or a rename
  // GoogleTest finds this by argument-dependent lookup and prints the label in place of the raw
  // bytes of the struct.
  friend void PrintTo(const OccupantCase& occupant, std::ostream* out) { *out << occupant.label; }
};

void placeEmptyFolder(const fs::path& entry) { fs::create_directory(entry); }
// The inner file keeps a plain rmdir from succeeding, and the recursive snapshot would show its
// loss.
void placeFullFolder(const fs::path& entry) {
  fs::create_directory(entry);
  writeFile(entry / "inner", "{}");
}
// A failing ASSERT leaves only this function, not the SetUp that called it.
void placeFifo(const fs::path& entry) { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); }
// The relative target is resolved from the link's own folder, so the link leads to a valid preset.
// Code that followed it would load "Other" successfully, which is what the tests rule out.
void placeLinkToPreset(const fs::path& entry) { fs::create_symlink("Preset", entry); }
// The file starts as a valid preset and is then extended with zero bytes to 65537, one more than
// the limit of 65536. It stays a regular file, which is why a save may replace it.
void placeOversizeFile(const fs::path& entry) {
  writeFile(entry, R"({"in":{"gain":-1}})");
  fs::resize_file(entry, 65537);
}

class PresetFolderOccupant : public ::testing::TestWithParam<OccupantCase> {
 protected:
  void SetUp() override {
    // The folder has to exist before anything is placed in it. "Preset" is the valid neighbour
    // that must stay listed and is the source of the rename.
    fs::create_directories(presets());
    writeFile(presets() / "Preset", R"({"in":{"gain":-9}})");
    GetParam().place(presets() / "Other");
  }
  fs::path presets() const { return state_.path() / "presets"; }
  // The folder's entries with what they hold, links and folders by kind.
  std::vector<std::pair<std::string, std::string>> snapshot() const {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& entry : fs::recursive_directory_iterator(presets())) {
      // symlink_status looks at the entry itself, so a link is recorded by its target text.
      // Sorting out the other kinds first also matters for the FIFO: opening it for reading would
      // block without a writer.
      const auto status = entry.symlink_status();
      entries.emplace_back(entry.path().string(), fs::is_symlink(status)        ? "-> " + fs::read_symlink(entry).string()
                                                  : fs::is_regular_file(status) ? readFile(entry.path())
                                                                                : "<other>");
    }
    // Directory iteration has no defined order, so two snapshots can be compared only once they
    // are sorted.
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  TempDir state_;
};

TEST_P(PresetFolderOccupant, IsNeitherListedNorLoadedNorRemoved) {
  // Both rounds use the same folder, so the second one also depends on the first having left
  // everything in place.
  for (const Parameters& parameters : {Parameters{}, Parameters{{"STORAGE_RO", "1"}}}) {
    SCOPED_TRACE(parameters.empty() ? "writable" : "read-only");
    auto instance = makeInstance(state_.str(), parameters);
    ASSERT_NE(instance, nullptr);
    // Taken after the instance is created: the comparison covers the requests below, not what
    // start-up may do to the folder.
    const auto before = snapshot();
    EXPECT_EQ(askOnce(instance.get(), R"({"preset":{"list":null}})"), kStoredList);
    // The answer is the one for a name that does not exist at all, and it is the same for load,
    // remove and rename.
    EXPECT_EQ(askOnce(instance.get(), R"({"preset":{"load":"Other"}})"), R"({"error":"unknown preset: Other"})");
    EXPECT_EQ(askOnce(instance.get(), R"({"preset":{"remove":"Other"}})"), R"({"error":"unknown preset: Other"})");
    EXPECT_EQ(askOnce(instance.get(), R"({"preset":{"rename":{"from":"Other","to":"Moved"}}})"),
              R"({"error":"unknown preset: Other"})");
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_P(PresetFolderOccupant, IsReplacedOnlyWhenARegularFile) {
  auto instance = makeInstance(state_.str());
  ASSERT_NE(instance, nullptr);
  const auto before = snapshot();
  // Both requests run before any check. For the oversize file the save replaces it first, so the
  // rename then meets the file that save has just written.
  const std::string save = askOnce(instance.get(), R"({"preset":{"save":"Other"}})");
  const std::string rename = askOnce(instance.get(), R"({"preset":{"rename":{"from":"Preset","to":"Other"}}})");
  if (!GetParam().regularFile) {
    EXPECT_EQ(save, R"({"error":"cannot save preset: Other"})");
    // A failed rename names its source, while a failed save names the preset that was to be
    // written.
    EXPECT_EQ(rename, R"({"error":"cannot rename preset: Preset"})");
    // Equality covers more than the occupant: "Preset" must still be there after the failed
    // rename, and no temporary file may remain.
    EXPECT_EQ(snapshot(), before);
    return;
  }
  EXPECT_EQ(save, R"({"preset":{"save":"Other"}})");
  EXPECT_EQ(rename, R"({"preset":{"rename":{"from":"Preset","to":"Other"}}})");
  // The gain tells the two writes apart: the save stored the instance's current settings, and -9
  // can only have come from "Preset" through the rename.
  EXPECT_EQ(readFile(presets() / "Other"), R"({"in":{"gain":-9}})");
}

// The label becomes part of the test name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Occupants, PresetFolderOccupant,
                         ::testing::Values(OccupantCase{"EmptyFolder", placeEmptyFolder, false},
                                           OccupantCase{"FolderWithAFile", placeFullFolder, false},
                                           OccupantCase{"Fifo", placeFifo, false},
                                           OccupantCase{"LinkToAPreset", placeLinkToPreset, false},
                                           OccupantCase{"OversizeFile", placeOversizeFile, true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(LibraryPresets, NamesOfTemporaryFilesAreNoPresetNames) {
  TempDir state;
  auto instance = makeInstance(state.str());
  // Both names fit the pattern of a name, ".tmp.", a process id, a dot and a counter. The second
  // one uses 4294967295, the largest 32-bit unsigned value, as its counter.
  for (const char* name : {"Mine.tmp.12.0", "x.tmp.1.4294967295"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(askOnce(instance.get(), std::string(R"({"preset":{"save":")") + name + "\"}}"),
              std::string(R"({"error":"bad preset name: )") + name + "\"}");
  }
  // Alike, but not what a save would name its temporary file.
  for (const char* name : {"Mine.tmp", "Mine.tmp.12", "Mine.tmp.x.0", ".tmp.12.0", "Mine.tmp.012.0"}) {
    // In order: no numbers, one number only, a letter where the pid belongs, nothing before
    // ".tmp.", and a pid with a leading zero, which a number printed in the ordinary way does not
    // have.
    SCOPED_TRACE(name);
    EXPECT_EQ(askOnce(instance.get(), std::string(R"({"preset":{"save":")") + name + "\"}}"),
              std::string(R"({"preset":{"save":")") + name + "\"}}");
  }
}

// The temporary file names of this process are predictable: entries planted
// under them are never written through, and the save still succeeds.
TEST(LibraryPresets, SaveWritesNoEntryPlantedUnderItsTemporaryName) {
  TempDir state;
  TempDir elsewhere;
  fs::create_directories(state.path() / "presets");
  // The victim lies outside the state path, so it can change only if a write goes through one of
  // the planted entries.
  const fs::path victim = elsewhere.path() / "victim";
  writeFile(victim, "not to be touched");
  auto instance = makeInstance(state.str());
  ASSERT_NE(instance, nullptr);
  // Every name the next saves of this process may take.
  for (int n = 0; n < 32; ++n) {
    const std::string name = "Mine.tmp." + std::to_string(::getpid()) + "." + std::to_string(n);
    // Even numbers get a symbolic link and odd ones a hard link. A hard link is a regular file to
    // any type check, so opening it and truncating would destroy the victim even where links are
    // refused.
    if (n % 2 == 0) {
      fs::create_symlink(victim, state.path() / "presets" / name);
    } else {
      // link() works only within one file system, so both temporary folders have to be on the same
      // one.
      ASSERT_EQ(::link(victim.c_str(), (state.path() / "presets" / name).c_str()), 0);
    }
  }
  EXPECT_EQ(askOnce(instance.get(), R"({"preset":{"save":"Mine"}})"), R"({"preset":{"save":"Mine"}})");
  EXPECT_EQ(readFile(victim), "not to be touched");
  // The status is taken without following links: a planted link renamed into place as "Mine" would
  // otherwise pass for a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state.path() / "presets" / "Mine")));
}

// Temporary files of saves cut short, in the state path and its preset
// folder: those of an ended process go when an instance takes the folders
// into use for writing, everything else stays.
struct LeftoverCase {
  const char* label;
  // Below the state path; {ended} and {running} stand for a pid, {fill} for
  // as many "s" as make the file name 255 bytes long (a shortened name).
  const char* path;
  enum Kind { kFile, kFolder, kLink } kind;
  // Handed to makeInstance as they are; an empty list means the default file name and writable
  // folders.
  Parameters parameters;
  // Decides two expectations at once: whether the entry is gone, and whether the removal is
  // logged.
  bool removed;
  friend void PrintTo(const LeftoverCase& leftover, std::ostream* out) { *out << leftover.label; }
};

// In the state path a leftover goes only if its name belongs to the configured state or on-air
// file, while in the preset folder the part before ".tmp." need not match any stored preset.
// STATE_RO protects the first folder and STORAGE_RO the second, as the last rows show.
const LeftoverCase kLeftovers[] = {
    {"StateFile", "vornix_state.json.tmp.{ended}.0", LeftoverCase::kFile, {}, true},
    {"StateFileOfARunningProcess", "vornix_state.json.tmp.{running}.0", LeftoverCase::kFile, {}, false},
    {"NamedStateFile", "mine.json.tmp.{ended}.7", LeftoverCase::kFile, {{"STATE_FILENAME", "mine.json"}}, true},
    {"DefaultStateFileWhenAnotherIsNamed", "vornix_state.json.tmp.{ended}.7", LeftoverCase::kFile,
     {{"STATE_FILENAME", "mine.json"}}, false},
    {"OnAirFile", "onair.txt.tmp.{ended}.2", LeftoverCase::kFile, {{"STATE_ONAIR", "onair.txt"}}, true},
    {"LongStateFileShortened", "{fill}.tmp.{ended}.0", LeftoverCase::kFile, {{"STATE_FILENAME", std::string(250, 's')}},
     true},
    {"ShortenedNameOfALongerFile", "{fill}.tmp.{ended}.0", LeftoverCase::kFile,
     {{"STATE_FILENAME", std::string(20, 's')}}, false},
    // A whole name that is the state file's first part: another file's save.
    {"FileNamedAsTheStateFilesStart", "vornix_state.tmp.{ended}.0", LeftoverCase::kFile, {}, false},
    {"AnotherProgramsFile", "notes.txt.tmp.{ended}.0", LeftoverCase::kFile, {}, false},
    {"FolderOfThatName", "vornix_state.json.tmp.{ended}.1", LeftoverCase::kFolder, {}, false},
    {"LinkOfThatName", "vornix_state.json.tmp.{ended}.1", LeftoverCase::kLink, {}, false},
    {"TrailingText", "vornix_state.json.tmp.{ended}.1x", LeftoverCase::kFile, {}, false},
    {"PidZero", "vornix_state.json.tmp.0.1", LeftoverCase::kFile, {}, false},
    {"StateReadOnly", "vornix_state.json.tmp.{ended}.0", LeftoverCase::kFile, {{"STATE_RO", "1"}}, false},
    {"FileMode", "vornix_state.json.tmp.{ended}.0", LeftoverCase::kFile, {{"FILE_MODE", "1"}}, false},
    {"Preset", "presets/Mine.tmp.{ended}.3", LeftoverCase::kFile, {}, true},
    {"PresetOfARunningProcess", "presets/Mine.tmp.{running}.3", LeftoverCase::kFile, {}, false},
    {"PresetFolderOfThatName", "presets/Mine.tmp.{ended}.3", LeftoverCase::kFolder, {}, false},
    {"PresetWithStateReadOnly", "presets/Mine.tmp.{ended}.3", LeftoverCase::kFile, {{"STATE_RO", "1"}}, true},
    {"PresetWithStorageReadOnly", "presets/Mine.tmp.{ended}.3", LeftoverCase::kFile, {{"STORAGE_RO", "1"}}, false},
};

// The fixture adds nothing but the parameter type; each test builds its own folders.
class InterruptedSaveLeftover : public ::testing::TestWithParam<LeftoverCase> {};

// Turns a row's path into a real one. The pids go in first because the length of {fill} depends on
// how many digits they have.
std::string withPids(std::string path, pid_t ended) {
  for (const auto& [mark, pid] : {std::pair<std::string, pid_t>{"{ended}", ended}, {"{running}", ::getpid()}}) {
    if (const auto at = path.find(mark); at != std::string::npos) path.replace(at, mark.size(), std::to_string(pid));
  }
  const std::string fill = "{fill}";
  if (const auto at = path.find(fill); at != std::string::npos) {
    // With pid 12345, "{fill}.tmp.12345.0" has 18 characters, 12 of them beside the mark, so 243
    // "s" are put in. A 250-byte state file name would need 262 and has to be shortened to that; a
    // 20-byte name needs only 32, so the same entry cannot be its temporary file. The whole path
    // is counted, so the mark works only for names directly in the state path.
    path.replace(at, fill.size(), std::string(255 - (path.size() - fill.size()), 's'));
  }
  return path;
}

TEST_P(InterruptedSaveLeftover, RemovedOnlyWhenTheSavingProcessHasEnded) {
  const auto ended = vornix::testsupport::pidOfAnEndedProcess();
  // If the pid has been given to a new process, the entry would rightly stay and the expectations
  // would be wrong, so the test is skipped.
  if (!ended) GTEST_SKIP() << "the ended process's pid was taken again";
  const LeftoverCase& leftover = GetParam();
  TempDir state;
  fs::create_directories(state.path() / "presets");
  const fs::path entry = state.path() / withPids(leftover.path, *ended);
  // Written in every case, but a link points to it only in the kLink row; the check below shows
  // that clearing up does not reach through the link.
  writeFile(state.path() / "target", "what a link points to");
  switch (leftover.kind) {
    // Text that stops in the middle of a key, as a write cut short would leave it.
    case LeftoverCase::kFile: writeFile(entry, "{\"in\":{\"ga"); break;
    case LeftoverCase::kFolder: fs::create_directory(entry); break;
    case LeftoverCase::kLink: fs::create_symlink(state.path() / "target", entry); break;
  }
  // Must exist before the instance, because the removal is logged while the instance is being
  // created.
  LogCollector log;
  auto instance = makeInstance(state.str(), leftover.parameters);
  ASSERT_NE(instance, nullptr);
  // Looking at the entry itself makes a link count as present regardless of its target.
  EXPECT_EQ(fs::exists(fs::symlink_status(entry)), !leftover.removed);
  EXPECT_EQ(readFile(state.path() / "target"), "what a link points to");
  // The message gives the folder that held the entry, so preset rows expect the preset folder in
  // it. Rows where the entry stays require that the message is absent.
  EXPECT_EQ(log.has(4, "Removed 1 temporary file(s) of interrupted saves in " + entry.parent_path().string()),
            leftover.removed);
}

INSTANTIATE_TEST_SUITE_P(Leftovers, InterruptedSaveLeftover, ::testing::ValuesIn(kLeftovers),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace control_test
