// What the library's own preset stores take: names (control characters,
// lengths up to the file-name limit) and how many presets. A store filled by
// hand past the bound still lists, cut at the bound, and says so.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "control_test_support.h"

namespace control_test {
namespace {

namespace fs = std::filesystem;
using Parameters = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kMaxUserPresets = 1000;

std::string askOnce(vornix_process* instance, const std::string& request) {
  ClientPtr client(vornix_NewClient(instance));
  return ask(client.get(), request);
}

std::string presetRequest(const char* operation, const std::string& name) {
  return nlohmann::json{{"preset", {{operation, name}}}}.dump();
}
std::string saveRequest(const std::string& name) { return presetRequest("save", name); }

// The library's own stores: files in the preset folder, or memory.
struct StoreCase {
  const char* name;
  bool withStatePath;
  Parameters parameters;
};

const StoreCase kStores[] = {
    {"Folder", true, {}},
    {"MemoryWithoutStatePath", false, {}},
    {"MemoryInFileMode", true, {{"FILE_MODE", "1"}}},
};

class LibraryStoreTest : public ::testing::TestWithParam<StoreCase> {
 protected:
  InstancePtr start() { return makeInstance(GetParam().withStatePath ? state_.str() : "", GetParam().parameters); }
  fs::path presets() const { return state_.path() / "presets"; }

  TempDir state_;
};

// A control character would forge log lines ("Preset changed to a", then a
// line of the name's choosing); a zero byte would cut the name short. Each
// is refused like any other bad name, and the answer holds the name whole.
TEST_P(LibraryStoreTest, NamesWithControlCharactersAreRefusedAndReportedWhole) {
  auto instance = start();
  ASSERT_NE(instance, nullptr);
  const std::string names[] = {std::string("a\nb"),     std::string("a\0b", 3), std::string("tab\there"),
                               std::string("del\x7f"),  std::string("esc\x1b[2J"),
                               std::string("nel\xc2\x85"),  // U+0085, a C1 control
                               std::string(256, 'n')};
  for (const auto& name : names) {
    SCOPED_TRACE(nlohmann::json(name).dump());
    const std::string expected = nlohmann::json{{"error", "bad preset name: " + name}}.dump();
    EXPECT_EQ(askOnce(instance.get(), saveRequest(name)), expected);
    EXPECT_EQ(askOnce(instance.get(), nlohmann::json{{"preset", {{"rename", {{"from", "x"}, {"to", name}}}}}}.dump()),
              expected);
  }
  // Beside them, what is no control character is taken.
  for (const std::string& name : std::vector<std::string>{"caf\xc3\xa9", "\xc2\xa0nbsp", std::string(255, 'n')}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(askOnce(instance.get(), saveRequest(name)), saveRequest(name));
  }
  const auto list = nlohmann::json::parse(askOnce(instance.get(), R"({"preset":{"list":null}})"));
  EXPECT_EQ(list["preset"]["list"].size(), 7u) << list.dump();
}

// Names up to the file-name limit, however their last characters are
// encoded: the temporary file of a save is named within the limit too.
TEST_P(LibraryStoreTest, NamesUpToTheFileNameLimitAreSavedListedAndLoaded) {
  auto instance = start();
  ASSERT_NE(instance, nullptr);
  std::string accented;
  while (accented.size() + 2 <= 255) accented += "\xc3\xa9";  // 254 bytes of "é"
  accented += "x";
  const std::string names[] = {std::string(240, 'a'), std::string(250, 'b'), std::string(255, 'c'), accented};
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    ASSERT_EQ(askOnce(instance.get(), saveRequest(name)), saveRequest(name));
    EXPECT_EQ(askOnce(instance.get(), presetRequest("load", name)), presetRequest("load", name));
  }
  const auto list = nlohmann::json::parse(askOnce(instance.get(), R"({"preset":{"list":null}})"));
  EXPECT_EQ(list["preset"]["list"].size(), 4u + std::size(names)) << list.dump();
  if (GetParam().withStatePath && GetParam().parameters.empty()) {
    EXPECT_EQ(filesBelow(presets()).size(), std::size(names)) << "a temporary file was left";
  }
}

// The bound holds in every store: a new name past it is refused, one already
// stored may still be saved over.
TEST_P(LibraryStoreTest, SavesPastTheBoundAreRefused) {
  auto instance = start();
  ASSERT_NE(instance, nullptr);
  const bool folder = GetParam().withStatePath && GetParam().parameters.empty();
  if (folder) fs::create_directories(presets());
  for (std::size_t i = 0; i < kMaxUserPresets; ++i) {
    const std::string name = "p" + std::to_string(i);
    if (folder) {
      // Written by hand: a thousand saves would each wait for the disk.
      writeFile(presets() / name, R"({"in":{"gain":-1}})");
    } else {
      ASSERT_EQ(askOnce(instance.get(), saveRequest(name)), saveRequest(name));
    }
  }
  EXPECT_EQ(askOnce(instance.get(), saveRequest("one too many")),
            R"({"error":"preset storage is full: at most 1000 presets"})");
  EXPECT_EQ(askOnce(instance.get(), saveRequest("p7")), saveRequest("p7"));
  const auto list = nlohmann::json::parse(askOnce(instance.get(), R"({"preset":{"list":null}})"));
  EXPECT_EQ(list["preset"]["list"].size(), 4 + kMaxUserPresets);
  EXPECT_FALSE(list["preset"].contains("more"));
}

INSTANTIATE_TEST_SUITE_P(Stores, LibraryStoreTest, ::testing::ValuesIn(kStores),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder filled by hand past the bound, with the longest names: the list
// still answers, cut at the bound, says so, and stays far within the 4 MiB
// that the TCP JSON port and the relay take.
TEST(LibraryPresets, FolderFilledPastTheBoundListsCutAndSaysSo) {
  TempDir state;
  fs::create_directories(state.path() / "presets");
  for (std::size_t i = 0; i < kMaxUserPresets + 500; ++i) {
    const std::string number = std::to_string(i);
    writeFile(state.path() / "presets" / (number + std::string(255 - number.size(), '\xff')), "{}");
  }
  auto instance = makeInstance(state.str());
  ASSERT_NE(instance, nullptr);
  const std::string answer = askOnce(instance.get(), R"({"preset":{"list":null}})");
  const auto list = nlohmann::json::parse(answer);
  EXPECT_EQ(list["preset"]["list"].size(), 4 + kMaxUserPresets);
  EXPECT_EQ(list["preset"]["more"], true);
  EXPECT_LT(answer.size(), 1024u * 1024u);
  EXPECT_EQ(askOnce(instance.get(), saveRequest("new")), R"({"error":"preset storage is full: at most 1000 presets"})");
}

}  // namespace
}  // namespace control_test
