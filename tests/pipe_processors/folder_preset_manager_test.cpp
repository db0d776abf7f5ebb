// The folder preset store: its operations, the C callbacks, hostile names, and
// the store behind the library's own preset commands.
#include "pipe_processors/folder_preset_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "core/linked_library.h"
#include "core/process_instance.h"
#include "pipe_processors/preset_callbacks.h"
#include "pipe_test_support.h"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using pipe_test::readFile;

class PresetStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.path() / "presets";
    fs::create_directory(folder_);
    store_.setFolder(folder_);
  }
  void writeFile(const fs::path& file, const std::string& content) { std::ofstream(file, std::ios::binary) << content; }
  // Every file under the temporary root with its content: nothing outside
  // the folder may change.
  std::vector<std::pair<std::string, std::string>> snapshot() const {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
      files.emplace_back(entry.path().string(), entry.is_regular_file() ? readFile(entry.path()) : "<dir>");
    }
    std::sort(files.begin(), files.end());
    return files;
  }
  std::vector<std::string> listed() {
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
  const std::string texts[] = {R"({"in":{"gain":-3}})", "", "line one\nline two\n", std::string(100000, 'x')};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    ASSERT_EQ(presetSaveCallback("Name", text.c_str(), &store_), 0);
    EXPECT_EQ(readFile(folder_ / "Name"), text);
    char* loaded = presetLoadCallback("Name", &store_);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(std::string(loaded), text);
    presetFreeStringCallback(loaded);
  }
}

TEST_F(PresetStoreTest, SaveReplacesALongerFileEntirely) {
  writeFile(folder_ / "P", std::string(5000, 'o'));
  ASSERT_EQ(presetSaveCallback("P", "short", &store_), 0);
  EXPECT_EQ(readFile(folder_ / "P"), "short");
}

TEST_F(PresetStoreTest, MissingPresetLoadsAsEmptyTextNeverNull) {
  char* loaded = presetLoadCallback("absent", &store_);
  ASSERT_NE(loaded, nullptr);
  EXPECT_STREQ(loaded, "");
  presetFreeStringCallback(loaded);
  presetFreeStringCallback(nullptr);
  presetFreeListCallback(nullptr);
}

TEST_F(PresetStoreTest, ExistsRemoveRenameReportThroughTheirResult) {
  writeFile(folder_ / "A", "a");
  writeFile(folder_ / "B", "b");
  fs::create_directory(folder_ / "sub");
  EXPECT_EQ(presetExistsCallback("A", &store_), 0);
  EXPECT_EQ(presetExistsCallback("sub", &store_), 0);
  EXPECT_EQ(presetExistsCallback("C", &store_), -1);
  EXPECT_EQ(presetRemoveCallback("C", &store_), -1);
  EXPECT_EQ(presetRenameCallback("A", "B", &store_), 0);  // replaces B
  EXPECT_FALSE(fs::exists(folder_ / "A"));
  EXPECT_EQ(readFile(folder_ / "B"), "a");
  EXPECT_EQ(presetRenameCallback("A", "D", &store_), -1);
  EXPECT_EQ(presetRemoveCallback("B", &store_), 0);
  EXPECT_FALSE(fs::exists(folder_ / "B"));
  EXPECT_EQ(presetSaveCallback("E", nullptr, &store_), -1);
}

TEST_F(PresetStoreTest, ListHoldsRegularFilesOnly) {
  EXPECT_TRUE(listed().empty());
  writeFile(folder_ / "One", "1");
  writeFile(folder_ / "Two", "2");
  fs::create_directory(folder_ / "Folder");
  fs::create_symlink(folder_ / "One", folder_ / "LinkToOne");
  auto names = listed();
  std::sort(names.begin(), names.end());
  // A link counts as what it points to, under the resolved name.
  EXPECT_EQ(names, (std::vector<std::string>{"One", "One", "Two"}));
}

TEST_F(PresetStoreTest, VanishedFolderFailsEverythingQuietly) {
  fs::remove_all(folder_);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(presetSaveCallback("A", "a", &store_), -1);
  EXPECT_EQ(presetExistsCallback("A", &store_), -1);
}

class HostileNameTest : public PresetStoreTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostileNameTest, TouchesNothingOutsideTheFolder) {
  const char* name = GetParam();
  // Targets a successful escape would hit.
  writeFile(temp_.path() / "x", "outside");
  fs::create_directory(folder_ / "a");
  writeFile(folder_ / "inside", "inside");
  const auto before = snapshot();
  EXPECT_EQ(presetSaveCallback(name, "evil", &store_), -1);
  EXPECT_EQ(presetExistsCallback(name, &store_), -1);
  EXPECT_EQ(presetRemoveCallback(name, &store_), -1);
  EXPECT_EQ(presetRenameCallback("inside", name, &store_), -1);
  EXPECT_EQ(presetRenameCallback(name, "inside", &store_), -1);
  char* loaded = presetLoadCallback(name, &store_);
  ASSERT_NE(loaded, nullptr);
  EXPECT_STREQ(loaded, "");
  presetFreeStringCallback(loaded);
  EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Names, HostileNameTest,
                         ::testing::Values("..", "../x", "a/../../x", "/etc/passwd", "", "a/..", "../presets/inside"));

TEST_F(PresetStoreTest, NullNamesAreRefused) {
  EXPECT_EQ(presetSaveCallback(nullptr, "x", &store_), -1);
  EXPECT_EQ(presetExistsCallback(nullptr, &store_), -1);
  EXPECT_EQ(presetRenameCallback(nullptr, nullptr, &store_), -1);
  char* loaded = presetLoadCallback(nullptr, &store_);
  EXPECT_STREQ(loaded, "");
  presetFreeStringCallback(loaded);
}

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
  ASSERT_EQ(library.vornix_SetPresetManager(holder.parameters, presetLoadCallback, presetFreeStringCallback,
                                            presetSaveCallback, presetExistsCallback, presetListCallback,
                                            presetFreeListCallback, presetRemoveCallback, presetRenameCallback,
                                            nullptr, &store_),
            0);
  ASSERT_TRUE(ProcessInstance::create(holder, {}, 0, 64));
  EXPECT_EQ(ask(holder, R"({"set":{"in":{"gain":-30}}})"), R"({"set":{"in":{"gain":-30}}})");
  EXPECT_EQ(ask(holder, R"({"preset":{"save":"Mine"}})"), R"({"preset":{"save":"Mine"}})");
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder_)) files.push_back(entry.path().filename());
  ASSERT_EQ(files, std::vector<fs::path>{"Mine"});
  const std::string saved = readFile(folder_ / "Mine");
  EXPECT_NE(saved.find("-30"), std::string::npos) << saved;

  const std::string listAnswer = ask(holder, R"({"preset":{"list":null}})");
  EXPECT_NE(listAnswer.find("\"Mine\""), std::string::npos) << listAnswer;
  ASSERT_EQ(ask(holder, R"({"set":{"in":{"gain":0}}})"), R"({"set":{"in":{"gain":0}}})");
  EXPECT_EQ(ask(holder, R"({"preset":{"load":"Mine"}})"), R"({"preset":{"load":"Mine"}})");
  EXPECT_EQ(ask(holder, R"({"get":{"in":{"gain":null}}})"), R"({"get":{"in":{"gain":-30}}})");

  EXPECT_EQ(ask(holder, R"({"preset":{"rename":{"from":"Mine","to":"Quiet"}}})"),
            R"({"preset":{"rename":{"from":"Mine","to":"Quiet"}}})");
  EXPECT_FALSE(fs::exists(folder_ / "Mine"));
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
  const auto before = snapshot();
  for (const char* name : {"..", "../x", "a/../../x", "/etc/passwd", ""}) {
    SCOPED_TRACE(name);
    const std::string quoted = std::string("\"") + name + "\"";
    for (const std::string& request : {R"({"preset":{"save":)" + quoted + "}}", R"({"preset":{"remove":)" + quoted + "}}",
                                      R"({"preset":{"load":)" + quoted + "}}"}) {
      const std::string answer = ask(holder, request);
      EXPECT_EQ(answer.rfind("{\"error\":", 0), 0u) << request << " -> " << answer;
    }
  }
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace vornix
