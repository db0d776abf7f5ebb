// Settings kept in the state path, the read-only modes, the on-air file, the
// library's own preset folder and the host's preset callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <map>
#include <thread>

#include "control_test_support.h"

namespace control_test {
namespace {

// Since the client is gone after the answer, a value set by one call and read by the next has been
// kept by the instance, not by the client.
std::string askOnce(vornix_process* instance, const std::string& request) {
  ClientPtr client(vornix_NewClient(instance));
  return ask(client.get(), request);
}

// No update loop runs and vornix_SaveState is not called, so the settings have to be in the file
// by the time the first instance has ended. The inner block ends it before the second one reads.
TEST(StateFile, SettingsSurviveARestart) {
  TempDir state;
  {
    auto instance = makeInstance(state.str());
    ASSERT_NE(instance, nullptr);
    askOnce(instance.get(), R"({"set":{"in":{"gain":-30},"limiter":{"ceiling":-2.5},"settings":{"r128":{"on":true}}}})");
  }
  EXPECT_TRUE(std::filesystem::exists(state.path() / "vornix_state.json"));
  auto again = makeInstance(state.str());
  // The name stays "Default" because no preset was loaded, and the modified mark must survive
  // along with the values.
  EXPECT_EQ(askOnce(again.get(), R"({"get":{"presetinfo":null,"settings":null,"in":null,"limiter":null}})"),
            R"({"get":{"presetinfo":{"name":"Default","modified":true},"settings":{"r128":{"on":true}},"in":{"gain":-30},"limiter":{"ceiling":-2.5}}})");
}

TEST(StateFile, UpdateLoopWritesChangesWithoutAnExit) {
  TempDir state;
  auto instance = makeInstance(state.str(), {{"STATE_FILENAME", "mine.json"}});
  RunningLoop loop(instance.get(), 0);
  // Without this wait the change could be made before the loop is running.
  ASSERT_EQ(vornix_WaitUpdateThreadReady(instance.get(), 5000), 0);
  askOnce(instance.get(), R"({"set":{"in":{"gain":-11}}})");
  const auto file = state.path() / "mine.json";
  // Waits for at most 60 times 50 ms, about 3 seconds. The instance is still alive throughout, so
  // a write at its end cannot be what fills the file.
  for (int i = 0; i < 60 && readFile(file).find("-11") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(readFile(file).find("\"gain\":-11"), std::string::npos);
  EXPECT_EQ(loop.stop(), 0);
}

TEST(StateFile, SaveStateWritesAtOnce) {
  TempDir state;
  auto instance = makeInstance(state.str());
  askOnce(instance.get(), R"({"set":{"in":{"gain":3}}})");
  // There is no loop here and the instance has not ended, so this call is what guarantees that the
  // text is in the file on the next line.
  EXPECT_EQ(vornix_SaveState(instance.get()), 0);
  EXPECT_NE(readFile(state.path() / "vornix_state.json").find("\"gain\":3"), std::string::npos);
}

// Waits (bounded) until the file holds the text.
bool eventuallyContains(const std::filesystem::path& file, const std::string& text,
                        std::chrono::milliseconds timeout = std::chrono::seconds(4)) {
  // A steady clock keeps the limit right even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (readFile(file).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Who writes the state once the fault is gone; nobody sets anything again.
enum class Retry { UpdateLoop, SaveState, Exit };

struct FailedWriteCase {
  const char* name;
  // Selects both whether a loop is started and what is done after the folder is back.
  Retry retry;
  friend void PrintTo(const FailedWriteCase& c, std::ostream* out) { *out << c.name; }
};

class FailedStateWrite : public ::testing::TestWithParam<FailedWriteCase> {};

// The state folder is swapped for a plain file while a change is made, so the
// write fails; once the folder is back the change must reach the file.
TEST_P(FailedStateWrite, AcknowledgedChangeIsWrittenOnceTheFaultIsGone) {
  // The state path is a subfolder of this one, so it can be moved away and back by a rename within
  // the same parent.
  TempDir root;
  const auto state = root.path() / "state";
  const auto away = root.path() / "state.away";
  std::filesystem::create_directories(state);
  const auto stateFile = state / "vornix_state.json";
  const auto onAirFile = state / "onair.txt";
  LogCollector log;
  const Retry retry = GetParam().retry;
  {
    auto instance = makeInstance(state.string(), {{"STATE_ONAIR", "onair.txt"}});
    ASSERT_NE(instance, nullptr);
    // Declared after the instance and before the client, so that destruction runs in the order
    // client, loop, instance, and the loop never outlives what it works on.
    std::unique_ptr<RunningLoop> loop;
    if (retry == Retry::UpdateLoop) {
      loop = std::make_unique<RunningLoop>(instance.get(), 0);
      ASSERT_EQ(vornix_WaitUpdateThreadReady(instance.get(), 5000), 0);
    }
    ClientPtr client(vornix_NewClient(instance.get()));
    ask(client.get(), R"({"set":{"in":{"gain":-7}}})");
    // Puts a good file with -7 in place first. Finding -13 later therefore proves a new write, not
    // a leftover of this one.
    ASSERT_EQ(vornix_SaveState(instance.get()), 0);

    std::filesystem::rename(state, away);
    // With a plain file in the folder's place, every path below it fails to open, even for a
    // privileged user whom permission bits would not stop.
    writeFile(state, "not a folder");
    // The request is acknowledged although it cannot be stored at this moment. It changes the
    // preset name too, which gives the on-air file something to catch up with.
    EXPECT_EQ(ask(client.get(), R"({"set":{"presetinfo":{"name":"Loud"},"in":{"gain":-13}}})"),
              R"({"set":{"presetinfo":{"name":"Loud"},"in":{"gain":-13}}})");
    // The change must still count as unwritten here, whether or not a running loop has already
    // tried and failed.
    EXPECT_EQ(vornix_SaveState(instance.get()), -1);
    EXPECT_TRUE(log.has(2, "Cannot write the state file"));
    // The plain file has to go first, since a folder cannot be renamed over a file.
    std::filesystem::remove(state);
    std::filesystem::rename(away, state);

    // No branch sets anything again; repeating the change would hide a write that had been
    // forgotten after the failure.
    switch (retry) {
      case Retry::UpdateLoop:
        EXPECT_TRUE(eventuallyContains(stateFile, "\"gain\":-13"));
        EXPECT_TRUE(eventuallyContains(onAirFile, "Loud"));
        EXPECT_EQ(loop->stop(), 0);
        break;
      case Retry::SaveState:
        EXPECT_EQ(vornix_SaveState(instance.get()), 0);
        EXPECT_NE(readFile(stateFile).find("\"gain\":-13"), std::string::npos);
        break;
      case Retry::Exit:
        // Nothing to do: the end of the enclosing block destroys the instance, and that has to
        // write the change.
        break;
    }
  }
  // Checked for all three ways after the instance has ended, so its last write must not have
  // undone the retry either.
  EXPECT_NE(readFile(stateFile).find("\"gain\":-13"), std::string::npos);
  EXPECT_EQ(readFile(onAirFile), "Loud");
  // The exact list also shows that the failed attempts left no temporary file behind.
  EXPECT_EQ(filesBelow(state), (std::vector<std::string>{"onair.txt", "vornix_state.json"}));
  auto restarted = makeInstance(state.string());
  EXPECT_EQ(askOnce(restarted.get(), R"({"get":{"presetinfo":{"name":null},"in":null}})"),
            R"({"get":{"presetinfo":{"name":"Loud"},"in":{"gain":-13}}})");
}

INSTANTIATE_TEST_SUITE_P(
    Retries, FailedStateWrite,
    ::testing::Values(FailedWriteCase{"ByTheUpdateLoop", Retry::UpdateLoop},
                      FailedWriteCase{"BySaveState", Retry::SaveState},
                      FailedWriteCase{"AtExit", Retry::Exit}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReadOnlyCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> parameters;
  friend void PrintTo(const ReadOnlyCase& c, std::ostream* out) { *out << c.name; }
};

class ReadOnlyState : public ::testing::TestWithParam<ReadOnlyCase> {};

// Requests keep working on the settings in memory while the folder stays as it was. The comparison
// comes after the instance has ended, so a write at exit would be noticed as well.
TEST_P(ReadOnlyState, ReadsButNeverWrites) {
  TempDir state;
  const std::string stored =
      R"({"presetinfo":{"name":"Loud","modified":false},"in":{"gain":6},"limiter":{"ceiling":-0.5},"settings":{"r128":{"on":false}}})";
  writeFile(state.path() / "vornix_state.json", stored);
  auto parameters = GetParam().parameters;
  // Added in both modes so that the missing on-air file is a result of the mode and not of a
  // missing parameter.
  parameters.emplace_back("STATE_ONAIR", "onair.txt");
  {
    auto instance = makeInstance(state.str(), parameters);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(askOnce(instance.get(), R"({"get":{"in":null,"presetinfo":{"name":null}}})"),
              R"({"get":{"in":{"gain":6},"presetinfo":{"name":"Loud"}}})");
    askOnce(instance.get(), R"({"set":{"in":{"gain":-20}}})");
    askOnce(instance.get(), R"({"preset":{"load":"Gentle"}})");
    // The save is answered as a success even though no file is made; the file list below confirms
    // that nothing reached the folder.
    EXPECT_EQ(askOnce(instance.get(), R"({"preset":{"save":"Mine"}})"), R"({"preset":{"save":"Mine"}})");
    // Having been told not to write is no failure, so the result is 0 and not -1.
    EXPECT_EQ(vornix_SaveState(instance.get()), 0);
  }
  EXPECT_EQ(readFile(state.path() / "vornix_state.json"), stored);
  // Neither onair.txt nor a file for "Mine" may show up beside the untouched state file.
  EXPECT_EQ(filesBelow(state.path()), std::vector<std::string>{"vornix_state.json"});
}

// FILE_MODE alone stops every kind of write, here with the value "0"; without it the state and the
// presets each need their own parameter.
INSTANTIATE_TEST_SUITE_P(
    Modes, ReadOnlyState,
    ::testing::Values(ReadOnlyCase{"FileMode", {{"FILE_MODE", "0"}}},
                      ReadOnlyCase{"StateAndStorageReadOnly", {{"STATE_RO", "1"}, {"STORAGE_RO", "1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StateFile, StorageReadOnlyStillLoadsStoredPresets) {
  TempDir state;
  std::filesystem::create_directories(state.path() / "presets");
  writeFile(state.path() / "presets" / "Stored", R"({"in":{"gain":-9}})");
  auto instance = makeInstance(state.str(), {{"STORAGE_RO", "1"}});
  // STORAGE_RO closes the preset folder to writing only, so a file that was there before can still
  // be loaded.
  EXPECT_EQ(askOnce(instance.get(), R"({"preset":{"load":"Stored"}})"), R"({"preset":{"load":"Stored"}})");
  EXPECT_EQ(askOnce(instance.get(), R"({"get":{"in":null}})"), R"({"get":{"in":{"gain":-9}}})");
}

TEST(StateFile, BrokenStateFileGivesDefaultsAndAWarning) {
  TempDir state;
  writeFile(state.path() / "vornix_state.json", "{not json");
  LogCollector log;
  auto instance = makeInstance(state.str());
  ASSERT_NE(instance, nullptr);
  // A file that cannot be parsed does not stop the instance from being created; the gain falls
  // back to 0.
  EXPECT_EQ(askOnce(instance.get(), R"({"get":{"in":null}})"), R"({"get":{"in":{"gain":0}}})");
  EXPECT_TRUE(log.has(3, "state file"));
}

// How the state file's place is taken by something that is not a file.
enum class Occupant { Fifo, LinkToFifo, Folder };

// The name is used for the test's name and for printing, the occupant selects how the path is
// filled.
struct OccupantCase {
  const char* name;
  Occupant occupant;
  friend void PrintTo(const OccupantCase& c, std::ostream* out) { *out << c.name; }
};

class NonRegularStateFile : public ::testing::TestWithParam<OccupantCase> {};

TEST_P(NonRegularStateFile, RefusedAtOnceWithAWarningAndDefaults) {
  TempDir state;
  const auto stateFile = state.path() / "vornix_state.json";
  const auto fifo = state.path() / "fifo";
  // Made in every case, although the Folder case leaves it unused beside the state file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  switch (GetParam().occupant) {
    case Occupant::Fifo:
      std::filesystem::rename(fifo, stateFile);
      break;
    case Occupant::LinkToFifo:
      std::filesystem::create_symlink(fifo, stateFile);
      break;
    case Occupant::Folder:
      std::filesystem::create_directory(stateFile);
      break;
  }
  LogCollector log;
  // Creation runs on its own thread because opening a FIFO for reading blocks until a writer
  // appears; called directly, it could hang the whole test program.
  auto creation = std::async(std::launch::async, [&] { return makeInstance(state.str()); });
  if (creation.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // A reader blocked in open() on the FIFO: a writer lets it go, and the test fails.
    const int writer = ::open(stateFile.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    FAIL() << "creating the instance hangs on the state file";
  }
  auto instance = creation.get();
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(askOnce(instance.get(), R"({"get":{"in":null}})"), R"({"get":{"in":{"gain":0}}})");
  // The link case expects the same text, so what counts is the kind of the link's target, while
  // the path shown is that of the state file.
  EXPECT_TRUE(log.has(3, "state file " + stateFile.string() + ": not a regular file"));
}

INSTANTIATE_TEST_SUITE_P(Occupants, NonRegularStateFile,
                         ::testing::Values(OccupantCase{"Fifo", Occupant::Fifo},
                                           OccupantCase{"LinkToFifo", Occupant::LinkToFifo},
                                           OccupantCase{"Folder", Occupant::Folder}),
                         [](const auto& info) { return std::string(info.param.name); });

// A valid text padded with spaces to exactly `bytes` bytes.
std::string padded(std::string text, std::size_t bytes) {
  // Trailing spaces are allowed after a JSON value, so the text stays valid at any size. The size
  // must not be below the text's own length, or resize would cut it.
  text.resize(bytes, ' ');
  return text;
}

// 64 times 1024 is 65536, the number that the expected warnings spell out; the two have to be
// changed together.
constexpr std::size_t kFileLimit = 64 * 1024;

struct SizeCase {
  const char* name;
  std::size_t stateBytes;
  std::size_t presetBytes;
  bool read;  // both files are taken (else both refused with a warning)
  friend void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }
};

class SettingsFileSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SettingsFileSize, FilesAboveTheLimitAreRefused) {
  const SizeCase& size = GetParam();
  TempDir state;
  std::filesystem::create_directories(state.path() / "presets");
  // The files hold different gains, -4 and -9, so the answer shows which one was applied.
  writeFile(state.path() / "vornix_state.json", padded(R"({"in":{"gain":-4}})", size.stateBytes));
  writeFile(state.path() / "presets" / "Big", padded(R"({"in":{"gain":-9}})", size.presetBytes));
  LogCollector log;
  auto instance = makeInstance(state.str());
  ASSERT_NE(instance, nullptr);
  // Asked before the preset is loaded, because a successful load would replace the gain taken from
  // the state file.
  EXPECT_EQ(askOnce(instance.get(), R"({"get":{"in":null}})"),
            size.read ? R"({"get":{"in":{"gain":-4}}})" : R"({"get":{"in":{"gain":0}}})");
  EXPECT_EQ(askOnce(instance.get(), R"({"preset":{"load":"Big"}})"),
            size.read ? R"({"preset":{"load":"Big"}})" : R"({"error":"unknown preset: Big"})");
  // At exactly 65536 bytes there must be no warning at all, which pins the limit as the largest
  // accepted size.
  EXPECT_EQ(log.has(3, "larger than 65536 bytes"), !size.read);
}

// The two rows sit on either side of the boundary: 65536 bytes are read, 65537 are refused.
INSTANTIATE_TEST_SUITE_P(Limits, SettingsFileSize,
                         ::testing::Values(SizeCase{"AtTheLimit", kFileLimit, kFileLimit, true},
                                           SizeCase{"OneByteOver", kFileLimit + 1, kFileLimit + 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A huge (sparse) preset file is refused by its size, unread.
TEST(LibraryPresets, HugePresetFileIsRefusedUnread) {
  TempDir state;
  std::filesystem::create_directories(state.path() / "presets");
  const auto huge = state.path() / "presets" / "Huge";
  writeFile(huge, R"({"in":{"gain":-9}})");
  // 3 << 30 is 3221225472 bytes, more than a signed 32-bit number can hold, so a size kept in one
  // would not compare as too large. The wide type keeps the shift itself from overflowing, and the
  // extended part normally takes no disk space.
  std::filesystem::resize_file(huge, std::uintmax_t{3} << 30);
  LogCollector log;
  // Loading is tried with the storage writable and read-only, since the size limit has to hold in
  // both.
  for (const auto& parameters : {std::vector<std::pair<std::string, std::string>>{},
                                 std::vector<std::pair<std::string, std::string>>{{"STORAGE_RO", "1"}}}) {
    auto instance = makeInstance(state.str(), parameters);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(askOnce(instance.get(), R"({"preset":{"load":"Huge"}})"), R"({"error":"unknown preset: Huge"})");
  }
  EXPECT_TRUE(log.has(3, "Huge: larger than 65536 bytes"));
}

TEST(StateFile, MissingStatePathRunsWithoutStorage) {
  TempDir state;
  // Only named, not created: the instance has to cope with the absence and must not make the
  // folder itself.
  const auto missing = state.path() / "not-there";
  LogCollector log;
  {
    auto instance = makeInstance(missing.string());
    ASSERT_NE(instance, nullptr);
    askOnce(instance.get(), R"({"set":{"in":{"gain":-1}}})");
    // As in the read-only modes, saving is answered as a success without a file; the check after
    // the block shows that no folder was created for it.
    EXPECT_EQ(askOnce(instance.get(), R"({"preset":{"save":"Mine"}})"), R"({"preset":{"save":"Mine"}})");
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_TRUE(log.has(3, "does not exist"));
}

TEST(StateFile, OnAirFileFollowsThePreset) {
  TempDir state;
  auto instance = makeInstance(state.str(), {{"STATE_ONAIR", "onair.txt"}});
  // Read right after creation, with no loop running and no request made, so the file is written
  // while the instance is being created.
  EXPECT_EQ(readFile(state.path() / "onair.txt"), "Default");
  askOnce(instance.get(), R"({"preset":{"load":"Loud"}})");
  // There is no waiting here: the file must hold the new name by the time the load has been
  // answered.
  EXPECT_EQ(readFile(state.path() / "onair.txt"), "Loud");
}

TEST(StateFile, FileNameParametersStayInsideTheStatePath) {
  TempDir state;
  // The state path is one level below the temporary folder, so a "../" name would land where the
  // test can look for it.
  std::filesystem::create_directories(state.path() / "inner");
  {
    auto instance = makeInstance((state.path() / "inner").string(),
                                 {{"STATE_FILENAME", "../escaped.json"}, {"STATE_ONAIR", "../onair"}});
    askOnce(instance.get(), R"({"set":{"in":{"gain":-4}}})");
  }
  EXPECT_FALSE(std::filesystem::exists(state.path() / "escaped.json"));
  EXPECT_FALSE(std::filesystem::exists(state.path() / "onair"));
  // A name that leads outside is not used, and the state goes to the default file name instead.
  EXPECT_TRUE(std::filesystem::exists(state.path() / "inner" / "vornix_state.json"));
}

TEST(LibraryPresets, StoredAsFilesInThePresetFolder) {
  TempDir state;
  {
    auto instance = makeInstance(state.str());
    askOnce(instance.get(), R"({"set":{"in":{"gain":-30}}})");
    ASSERT_EQ(askOnce(instance.get(), R"({"preset":{"save":"Evening"}})"), R"({"preset":{"save":"Evening"}})");
  }
  // The whole content is compared: a preset also stores the settings that were left at their
  // defaults, here the ceiling of -1 and r128 off.
  EXPECT_EQ(readFile(state.path() / "presets" / "Evening"),
            R"({"in":{"gain":-30},"limiter":{"ceiling":-1},"settings":{"r128":{"on":false}}})");
  auto again = makeInstance(state.str());
  EXPECT_EQ(askOnce(again.get(), R"({"preset":{"list":null}})"),
            R"({"preset":{"list":["Default","Gentle","Loud","R128","Evening"]}})");
  // Each of these would name something other than a file directly in the preset folder; "../x"
  // would end up as "x" in the state path, which is checked below.
  for (const char* name : {"..", "../x", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(askOnce(again.get(), std::string(R"({"preset":{"save":")") + name + "\"}}").find("error"),
              std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(state.path() / "x"));
}

// A host store kept in memory; records every call and counts the frees.
struct FakeHostStore {
  std::map<std::string, std::string> presets;
  std::vector<std::string> calls;
  // Goes up when a text is handed out and down when it is freed, so 0 at the end means that
  // nothing leaked and nothing was freed twice. The list counter works the same way.
  int textsHandedOut = 0;
  int listsHandedOut = 0;
  // Runs inside save, as a disk that takes its time would.
  std::function<void()> whileSaving;

  // The two free callbacks receive no user pointer, so they find the store through this static.
  // The fixture sets it, which allows one store at a time.
  static FakeHostStore*& current() {
    static FakeHostStore* store = nullptr;
    return store;
  }
  static FakeHostStore& of(void* user) { return *static_cast<FakeHostStore*>(user); }

  static char* load(const char* name, void* user) {
    auto& self = of(user);
    self.calls.push_back(std::string("load ") + name);
    ++self.textsHandedOut;
    // An unknown name gives an empty text, not null, and it is still counted and has to be freed.
    // strdup allocates with malloc, matching the free in freeString.
    return ::strdup(self.presets.count(name) ? self.presets[name].c_str() : "");
  }
  static void freeString(char* text) {
    // A null is accepted but not counted, because load counts only the texts it really returns.
    if (text != nullptr) --current()->textsHandedOut;
    std::free(text);
  }
  static int save(const char* name, const char* content, void* user) {
    of(user).calls.push_back(std::string("save ") + name);
    // Runs before the preset is stored, so while it blocks the store still has its old content.
    if (of(user).whileSaving) of(user).whileSaving();
    of(user).presets[name] = content;
    return 0;
  }
  static int exists(const char* name, void* user) {
    of(user).calls.push_back(std::string("exists ") + name);
    // The callback answers 0 for a preset that exists and -1 for one that does not, the reverse of
    // a boolean.
    return of(user).presets.count(name) ? 0 : -1;
  }
  static char** list(void* user) {
    auto& self = of(user);
    self.calls.push_back("list");
    ++self.listsHandedOut;
    // One slot more than there are names, zeroed by calloc, ends the list with a null. An empty
    // store thus gives a list holding just that null.
    auto** names = static_cast<char**>(std::calloc(self.presets.size() + 1, sizeof(char*)));
    std::size_t i = 0;
    for (const auto& entry : self.presets) names[i++] = ::strdup(entry.first.c_str());
    return names;
  }
  static void freeList(char** names) {
    if (names == nullptr) return;
    --current()->listsHandedOut;
    // The names are separate allocations and are freed up to the closing null before the array
    // that holds them.
    for (char** entry = names; *entry != nullptr; ++entry) std::free(*entry);
    std::free(names);
  }
  static int remove(const char* name, void* user) {
    of(user).calls.push_back(std::string("remove ") + name);
    return of(user).presets.erase(name) ? 0 : -1;
  }
  static int rename(const char* from, const char* to, void* user) {
    auto& self = of(user);
    self.calls.push_back(std::string("rename ") + from + " " + to);
    // A missing source must be turned away first, since operator[] on the next line would create
    // it as an empty preset.
    if (!self.presets.count(from)) return -1;
    self.presets[to] = self.presets[from];
    self.presets.erase(from);
    return 0;
  }
};

class HostPresets : public ::testing::Test {
 protected:
  void SetUp() override { FakeHostStore::current() = &store_; }
  void TearDown() override { FakeHostStore::current() = nullptr; }

  // The reserved pointer is an argument only so that one test can pass something other than null.
  // The store's address goes last and comes back to the callbacks as their user pointer.
  int registerOn(vornix_parameters* parameters, void* reserved = nullptr) {
    return vornix_SetPresetManager(parameters, FakeHostStore::load, FakeHostStore::freeString,
                                   FakeHostStore::save, FakeHostStore::exists, FakeHostStore::list,
                                   FakeHostStore::freeList, FakeHostStore::remove,
                                   FakeHostStore::rename, reserved, &store_);
  }

  // The instances keep the address of this member. They are locals of the test bodies and so end
  // before the fixture does.
  FakeHostStore store_;
  TempDir state_;
};

TEST_F(HostPresets, AllUserPresetOperationsGoThroughTheCallbacks) {
  store_.presets["Night"] = R"({"in":{"gain":-18},"limiter":{"ceiling":-3}})";
  auto parameters = makeParameters();
  ASSERT_EQ(registerOn(parameters.get()), 0);
  InstancePtr instance(vornix_InitProcess3(state_.str().c_str(), parameters.get(), 64));
  ASSERT_NE(instance, nullptr);
  // Freed before the first request, so every callback below works without the parameters.
  parameters.reset();  // the instance keeps what it needs

  ClientPtr client(vornix_NewClient(instance.get()));
  EXPECT_EQ(ask(client.get(), R"({"preset":{"list":null}})"),
            R"({"preset":{"list":["Default","Gentle","Loud","R128","Night"]}})");
  EXPECT_EQ(ask(client.get(), R"({"preset":{"load":"Night"}})"), R"({"preset":{"load":"Night"}})");
  EXPECT_EQ(ask(client.get(), R"({"get":{"in":null,"limiter":null}})"),
            R"({"get":{"in":{"gain":-18},"limiter":{"ceiling":-3}}})");
  ask(client.get(), R"({"set":{"in":{"gain":-20}}})");
  EXPECT_EQ(ask(client.get(), R"({"preset":{"save":"Late"}})"), R"({"preset":{"save":"Late"}})");
  EXPECT_EQ(store_.presets["Late"],
            R"({"in":{"gain":-20},"limiter":{"ceiling":-3},"settings":{"r128":{"on":false}}})");
  EXPECT_EQ(ask(client.get(), R"({"preset":{"rename":{"from":"Late","to":"Later"}}})"),
            R"({"preset":{"rename":{"from":"Late","to":"Later"}}})");
  EXPECT_EQ(ask(client.get(), R"({"preset":{"remove":"Night"}})"), R"({"preset":{"remove":"Night"}})");
  EXPECT_EQ(ask(client.get(), R"({"preset":{"load":"Night"}})"), R"({"error":"unknown preset: Night"})");

  // An exists call comes before each load, save, rename and remove, and the request stops there if
  // the answer does not fit: the last entry is the load of the removed "Night", which is not
  // followed by a load call. Saving "Late" adds a list call because the name is new. The order is
  // part of the expectation.
  const std::vector<std::string> expected = {
      // A new name is saved only while the store is under its bound.
      "list", "exists Night", "load Night", "exists Late", "list", "save Late", "exists Late", "rename Late Later",
      "exists Night", "remove Night", "exists Night"};
  EXPECT_EQ(store_.calls, expected);
  EXPECT_EQ(store_.textsHandedOut, 0);
  EXPECT_EQ(store_.listsHandedOut, 0);
  // A state path was given, yet the library's own preset folder is not created when the host keeps
  // the presets.
  EXPECT_FALSE(std::filesystem::exists(state_.path() / "presets"));
}

// A save waits for the store (a disk, fsync); the other requests of every
// client go on meanwhile. The preset holds the settings of when it was asked
// for, so a change made while it is written leaves the preset modified.
TEST_F(HostPresets, OtherRequestsGoOnWhileASaveWaitsForTheStore) {
  auto parameters = makeParameters();
  ASSERT_EQ(registerOn(parameters.get()), 0);
  InstancePtr instance(vornix_InitProcess2("", parameters.get()));
  ASSERT_NE(instance, nullptr);
  // The first promise tells the test that the save has reached the store, the second holds it
  // there. A promise can be set once, so the hook suits a single save.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  store_.whileSaving = [&] {
    entered.set_value();
    released.wait();
  };
  std::string saveAnswer;
  std::thread saver([&] { saveAnswer = askOnce(instance.get(), R"({"preset":{"save":"Late"}})"); });
  // Without this wait the change could be handled before the save begins, and the test would prove
  // nothing.
  entered.get_future().wait();

  auto change = std::async(std::launch::async, [&] { return askOnce(instance.get(), R"({"set":{"in":{"gain":-20}}})"); });
  // The limit is generous because it only matters when the request is stuck; normally the answer
  // comes at once.
  const bool answeredDuringTheSave = change.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The store is released and the thread joined before anything is asserted. An early return with
  // the saver still joinable would terminate the program.
  release.set_value();
  saver.join();
  ASSERT_TRUE(answeredDuringTheSave) << "a request waited for the store";
  EXPECT_EQ(change.get(), R"({"set":{"in":{"gain":-20}}})");
  EXPECT_EQ(saveAnswer, R"({"preset":{"save":"Late"}})");
  // The gain is 0, the value at the time of the save request, although -20 was set before the
  // store took the content.
  EXPECT_EQ(store_.presets["Late"],
            R"({"in":{"gain":0},"limiter":{"ceiling":-1},"settings":{"r128":{"on":false}}})");
  // The finished save makes "Late" the current preset without taking back the newer gain, hence
  // modified is true.
  EXPECT_EQ(askOnce(instance.get(), R"({"get":{"presetinfo":null,"in":null}})"),
            R"({"get":{"presetinfo":{"name":"Late","modified":true},"in":{"gain":-20}}})");
}

TEST_F(HostPresets, ChangedPresetIsReloadedWhenCurrent) {
  store_.presets["Night"] = R"({"in":{"gain":-18}})";
  auto parameters = makeParameters();
  ASSERT_EQ(registerOn(parameters.get()), 0);
  InstancePtr instance(vornix_InitProcess2("", parameters.get()));
  ClientPtr client(vornix_NewClient(instance.get()));
  ask(client.get(), R"({"preset":{"load":"Night"}})");
  store_.presets["Night"] = R"({"in":{"gain":-2}})";
  // The notice concerns a preset that is not current, so it is accepted but reloads nothing: the
  // gain stays at -18 although the store already holds -2 for "Night".
  EXPECT_EQ(vornix_PresetManager_InformChange(instance.get(), "Other"), 0);
  EXPECT_EQ(ask(client.get(), R"({"get":{"in":null}})"), R"({"get":{"in":{"gain":-18}}})");
  // Now the current preset is named and its text is fetched again, without any load request from a
  // client.
  EXPECT_EQ(vornix_PresetManager_InformChange(instance.get(), "Night"), 0);
  EXPECT_EQ(ask(client.get(), R"({"get":{"in":null}})"), R"({"get":{"in":{"gain":-2}}})");
  EXPECT_EQ(store_.textsHandedOut, 0);
}

TEST_F(HostPresets, RegistrationNeedsEveryCallbackAndNoReserved) {
  auto parameters = makeParameters();
  int marker = 0;
  EXPECT_EQ(registerOn(parameters.get(), &marker), -1);
  EXPECT_EQ(registerOn(nullptr), -1);
  // Here load is the callback left out; everything else is valid, so the null alone causes the
  // refusal.
  EXPECT_EQ(vornix_SetPresetManager(parameters.get(), nullptr, FakeHostStore::freeString,
                                    FakeHostStore::save, FakeHostStore::exists, FakeHostStore::list,
                                    FakeHostStore::freeList, FakeHostStore::remove,
                                    FakeHostStore::rename, nullptr, &store_),
            -1);
  // The refused attempts leave the parameters usable, and a complete registration on the same
  // object succeeds.
  EXPECT_EQ(registerOn(parameters.get()), 0);
}

TEST_F(HostPresets, StorageReadOnlyRefusesWrites) {
  auto parameters = makeParameters({{"STORAGE_RO", "1"}});
  ASSERT_EQ(registerOn(parameters.get()), 0);
  InstancePtr instance(vornix_InitProcess2("", parameters.get()));
  ClientPtr client(vornix_NewClient(instance.get()));
  // With a host store a read-only save is answered with an error, whereas the library's own
  // storage answers it as a success without writing.
  EXPECT_EQ(ask(client.get(), R"({"preset":{"save":"X"}})"), R"({"error":"preset storage is read-only"})");
  EXPECT_TRUE(store_.presets.empty());
}

}  // namespace
}  // namespace control_test
