// pipe-processor-dynamic as a real child process: where it finds the library,
// what a variant without some names does, its audio and its preset folder.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "pipe_test_support.h"

namespace pipe_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs a copy of the dynamic program from a temporary folder, so that the library it loads at run
// time is one the test has put there. Tests first copy the normal library or a variant into the
// working or program folder, then start the child and check its messages, audio and recorded
// calls. Placement tests ask only for help, which already needs the library. The preset test keeps
// its child running and talks to port 8080, so these tests need that port free.
const fs::path kLibraryFile = PIPE_LIBRARY_FILE;
// Each variant has its own subfolder, and the library in it keeps the normal file name, so the
// program finds it like the real one.
const fs::path kVariants = PIPE_VARIANTS_DIR;

// The program copied alone into <temp>/bin, run from <temp>/work.
class DynamicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy has no library beside it until a test adds one; starting the program from its build
    // folder could pick up a library the test did not place.
    program_ = copyInto(PIPE_DYNAMIC_PROGRAM, temp_.path() / "bin");
    fs::create_directories(work());
  }
  fs::path work() const { return temp_.path() / "work"; }
  fs::path callLog() const { return temp_.path() / "calls.log"; }
  std::vector<std::string> calls() const { return callNames(callLog()); }
  ChildOptions options(std::vector<std::pair<std::string, std::optional<std::string>>> environment = {}) const {
    ChildOptions result;
    result.arguments = {program_.string()};
    // LD_LIBRARY_PATH is cleared along with the settings, so a loader path from the surrounding
    // shell cannot affect the search. A test that wants one appends it, and the later entry
    // counts.
    result.environment = {{"VORNIX_STUB_CALL_LOG", callLog().string()},
                          {"QVSTORE_PATH", std::nullopt},
                          {"ADMIN_USER", std::nullopt},
                          {"ADMIN_SECRET", std::nullopt},
                          {"LD_LIBRARY_PATH", std::nullopt}};
    for (auto& entry : environment) result.environment.push_back(std::move(entry));
    result.workingDirectory = work();
    return result;
  }
  ChildOptions helpOptions(std::vector<std::pair<std::string, std::optional<std::string>>> environment = {}) const {
    ChildOptions result = options(std::move(environment));
    // Help is the shortest run that needs the library: the usage text contains the library's
    // sampling rate, which also shows which copy was loaded.
    result.arguments.push_back("-h");
    return result;
  }

  TempDir temp_;
  fs::path program_;
};

// onLoaderPath adds a copy in a third folder named by LD_LIBRARY_PATH, and found is the expected
// outcome.
struct PlacementCase {
  const char* name;
  const char* libraryFolder;  // under the temp root; "" = nowhere of the two
  bool onLoaderPath;
  bool found;
  friend void PrintTo(const PlacementCase& placement, std::ostream* out) { *out << placement.name; }
};

class DynamicPlacementTest : public DynamicTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(DynamicPlacementTest, FindsTheLibraryInWorkingDirectoryOrBesideTheProgram) {
  const PlacementCase placement = GetParam();
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  // An empty folder name means no copy in either searched place, leaving the loader path as the
  // only possible source.
  if (*placement.libraryFolder != '\0') copyInto(kLibraryFile, temp_.path() / placement.libraryFolder);
  if (placement.onLoaderPath) {
    copyInto(kLibraryFile, temp_.path() / "loader");
    environment.emplace_back("LD_LIBRARY_PATH", (temp_.path() / "loader").string());
  }
  const ChildResult result = runChild(helpOptions(environment), "");
  if (placement.found) {
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err.rfind("Usage: " + program_.string() + "\n", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("-ar 48000 -ac 2"), std::string::npos);
  } else {
    EXPECT_EQ(result.exitStatus, 1);
    // The whole error text is compared, so a failed load must print this one line and no usage.
    EXPECT_EQ(result.err, "Failed to load processing library\n");
  }
}

// OnlyOnLoaderPath expects failure although a good library is there, which pins down that the
// program does not fall back on the system loader's search path.
INSTANTIATE_TEST_SUITE_P(Places, DynamicPlacementTest,
                         ::testing::Values(PlacementCase{"WorkingDirectory", "work", false, true},
                                           PlacementCase{"BesideProgram", "bin", false, true},
                                           PlacementCase{"OnlyOnLoaderPath", "", true, false},
                                           PlacementCase{"Nowhere", "", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DynamicTest, WorkingDirectoryComesFirst) {
  // The 44100 Hz variant in the working directory, the normal one beside.
  copyInto(kVariants / "rate_44100" / kLibraryFile.filename(), work());
  copyInto(kLibraryFile, temp_.path() / "bin");
  // The sample rate knob is unset so that an inherited value cannot decide the printed rate, which
  // is how this test tells the two libraries apart.
  const ChildResult result = runChild(helpOptions({{"VORNIX_STUB_SAMPLE_RATE", std::nullopt}}), "");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_NE(result.err.find("-ar 44100 -ac 2"), std::string::npos) << result.err;
}

TEST_F(DynamicTest, MissingRequiredFunctionFailsToLoad) {
  copyInto(kVariants / "no_process_audio" / kLibraryFile.filename(), work());
  // A block of audio is supplied, so the empty output below shows that nothing was processed, not
  // that there was nothing to process.
  const ChildResult result = runChild(options(), std::string(512, '\0'));
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "Failed to load processing library\n");
  EXPECT_TRUE(result.out.empty());
}

TEST_F(DynamicTest, LibraryWithoutInitProcess3GetsA64FrameInstanceFromInitProcess2) {
  copyInto(kVariants / "no_init3" / kLibraryFile.filename(), work());
  const ChildResult result = runChild(options(), std::string(512 * 4, '\0'));
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // Four blocks of 64 frames each go in and all come out, so the instance made the older way works
  // at the same block size.
  EXPECT_EQ(result.out.size(), 512u * 4);
  // Both init names are kept by the filter, so a call to InitProcess3 in addition to InitProcess2
  // would also fail the comparison.
  EXPECT_EQ(onlyCalls(calls(), {"vornix_InitProcess2", "vornix_InitProcess3"}),
            std::vector<std::string>{"vornix_InitProcess2"});
}

TEST_F(DynamicTest, LibraryWithoutSetMetadataRunsWithoutAnyOptionalFunction) {
  copyInto(kVariants / "no_set_metadata" / kLibraryFile.filename(), work());
  // The preset folder exists and is passed on, so the missing SetPresetManager call must come from
  // the library variant and not from absent storage.
  fs::create_directories(temp_.path() / "presets");
  const ChildResult result =
      runChild(options({{"QVSTORE_PATH", (temp_.path() / "presets").string()}}), std::string(512 * 4, '\0'));
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out.size(), 512u * 4);
  const auto recorded = calls();
  EXPECT_FALSE(hasCall(recorded, "vornix_SetPresetManager"));
  // Lacking one optional function makes the program do without the others as well, so the instance
  // is created through InitProcess2 here too.
  EXPECT_EQ(onlyCalls(recorded, {"vornix_InitProcess2", "vornix_InitProcess3"}),
            std::vector<std::string>{"vornix_InitProcess2"});
}

// Its start-up and stop are the client's; the state path stays empty. (Its
// audio: pipe_audio_test.)
TEST_F(DynamicTest, StartsAndStopsAsTheClientProgram) {
  copyInto(kLibraryFile, temp_.path() / "bin");
  const ChildResult dynamic = runChild(options(), std::string(512 * 3, '\0'));
  ASSERT_EQ(dynamic.exitStatus, 0) << dynamic.err;
  // The processor name line is matched only up to its opening brace, which leaves the content of
  // the answer open.
  expectInOrder(dynamic.err, {"Creating\n", "Starting web server\n", "Request for processor name returned {",
                              "ProcessLoop: input stopped\n", "Stopping now\n", "End\n"});
}

TEST_F(DynamicTest, StoreFolderChecks) {
  copyInto(kLibraryFile, temp_.path() / "bin");
  const fs::path file = temp_.path() / "file";
  // A plain file exists at the path but is not a directory, so the program must refuse it just as
  // the client does.
  std::ofstream(file) << "x";
  const ChildResult result = runChild(options({{"QVSTORE_PATH", file.string()}}), "");
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err.rfind("Storage folder '" + file.string() + "' is not a valid directory\nUsage: ", 0), 0u)
      << result.err;
}

TEST_F(DynamicTest, PresetsSavedThroughTheWebPageAreFilesOfTheFolder) {
  copyInto(kLibraryFile, temp_.path() / "bin");
  const fs::path presets = temp_.path() / "presets";
  fs::create_directories(presets);
  // This file lies one level above the preset folder, exactly where the name ../x would lead, and
  // its content is compared again later.
  std::ofstream(temp_.path() / "x") << "outside";
  ChildProcess child(options({{"QVSTORE_PATH", presets.string()}}));
  // The open input keeps the child and its web server alive through the whole exchange.
  child.feed(std::string(512, '\0'), /*keepOpen=*/true);
  ASSERT_TRUE(child.waitForStderr("Request for processor name returned", 10s));
  auto post = [](const std::string& body) { return postJson(8080, body); };
  // The gain is changed first so that the saved preset holds a recognizable -12. An accepted
  // command is answered with its own text.
  EXPECT_EQ(post(R"({"set":{"in":{"gain":-12}}})"), R"({"set":{"in":{"gain":-12}}})");
  EXPECT_EQ(post(R"({"preset":{"save":"Evening"}})"), R"({"preset":{"save":"Evening"}})");
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(presets)) files.push_back(entry.path().filename());
  // Comparing the complete listing shows that the save made one file, named just like the preset,
  // with nothing left beside it.
  EXPECT_EQ(files, std::vector<fs::path>{"Evening"});
  EXPECT_NE(readFile(presets / "Evening").find("-12"), std::string::npos);
  EXPECT_NE(post(R"({"preset":{"list":null}})").find("\"Evening\""), std::string::npos);
  EXPECT_EQ(post(R"({"preset":{"rename":{"from":"Evening","to":"Night"}}})"),
            R"({"preset":{"rename":{"from":"Evening","to":"Night"}}})");
  EXPECT_TRUE(fs::exists(presets / "Night"));
  // These names point out of the folder by parent steps or an absolute path, through save, remove
  // and load; each must be answered with an error object.
  for (const char* hostile : {R"({"preset":{"save":"../x"}})", R"({"preset":{"save":"/etc/passwd"}})",
                              R"({"preset":{"remove":"../x"}})", R"({"preset":{"load":"a/../../x"}})"}) {
    EXPECT_EQ(post(hostile).rfind("{\"error\":", 0), 0u) << hostile;
  }
  // Had the save or the remove of ../x gone through, this file would be changed or gone.
  EXPECT_EQ(readFile(temp_.path() / "x"), "outside");
  EXPECT_EQ(post(R"({"preset":{"remove":"Night"}})"), R"({"preset":{"remove":"Night"}})");
  // With the only preset removed the folder must be empty, which also shows that the refused saves
  // left nothing in it.
  EXPECT_TRUE(fs::is_empty(presets));
  child.closeInput();
  const ChildResult result = child.wait(10s);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_TRUE(hasCall(calls(), "vornix_SetPresetManager"));
}

}  // namespace
}  // namespace pipe_test
