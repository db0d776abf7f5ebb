// The store folder of each pipe processor as the real program meets it:
// entries that are no presets, and temporary files that saves of an ended
// process left behind. Each run serves the web interface on port 8080.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "pipe_test_support.h"
#include "support/ended_process.h"

namespace pipe_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// GoogleTest finds the friend PrintTo by argument lookup and prints the label for a parameter
// instead of its raw bytes.
struct ProgramCase {
  const char* label;
  const char* program;
  const char* readyLine;      // on stderr once the web interface answers
  const char* presetFolder;   // below the store folder
  std::vector<const char*> leftovers;  // {ended} and {running} stand for a pid
  friend void PrintTo(const ProgramCase& program, std::ostream* out) { *out << program.label; }
};

// The dynamic program's presets lie in the store folder itself, those of the other two in
// "presets" below it. Leftover paths are therefore relative to the store folder, which lets one
// list name both state files and preset files.
const ProgramCase kPrograms[] = {
    {"Dynamic", PIPE_DYNAMIC_PROGRAM, "Request for processor name returned", ".",
     {".preset-save-{ended}-0", ".preset-save-{ended}-12"}},
    {"Client", PIPE_CLIENT_PROGRAM, "Request for processor name returned", "presets",
     {"vornix_state.json.tmp.{ended}.0", "presets/Mine.tmp.{ended}.3"}},
    {"Standalone", PIPE_STANDALONE_PROGRAM, "Estimated delay", "presets",
     {"vornix_state.json.tmp.{ended}.0", "presets/Mine.tmp.{ended}.3"}},
};

class StoreFolderProgramTest : public ::testing::TestWithParam<ProgramCase> {
 protected:
  void SetUp() override {
    // This makes the store folder as well, since presets() is either that folder or one directly
    // below it.
    fs::create_directories(presets());
    fs::create_directories(temp_.path() / "work");
  }
  fs::path store() const { return temp_.path() / "store"; }
  fs::path presets() const { return store() / GetParam().presetFolder; }
  ChildOptions options() const {
    ChildOptions result;
    result.arguments = {GetParam().program};
    result.environment = {{"QVSTORE_PATH", store().string()},
                          {"VORNIX_STUB_CALL_LOG", std::nullopt},
                          {"ADMIN_USER", std::nullopt},
                          {"ADMIN_SECRET", std::nullopt},
                          {"SSL_CERTIFICATE_PATH", std::nullopt},
                          {"SSL_PRIVATE_PATH", std::nullopt},
                          {"LD_LIBRARY_PATH", std::nullopt}};
    result.workingDirectory = temp_.path() / "work";
    return result;
  }
  static std::string withPid(std::string path, const char* mark, pid_t pid) {
    // Only the first mark is replaced, and a path without it comes back unchanged. With pid 4321,
    // "presets/Mine.tmp.{ended}.3" becomes "presets/Mine.tmp.4321.3".
    if (const auto at = path.find(mark); at != std::string::npos) path.replace(at, std::strlen(mark), std::to_string(pid));
    return path;
  }

  TempDir temp_;
};

// Puts one usable preset beside a folder, a FIFO and an oversized file, then tries each kind of
// preset request on those three. The files are inspected again after the program has exited, so
// changes made during shutdown would show too.
TEST_P(StoreFolderProgramTest, OnlyRegularFilesAreListedAndNothingElseIsTouched) {
  std::ofstream(presets() / "a") << R"({"in":{"gain":-6}})";
  fs::create_directory(presets() / "sub");
  // Opening a FIFO for reading normally blocks until a writer comes, so a program that simply
  // opened each entry could hang here.
  ASSERT_EQ(::mkfifo((presets() / "fifo").c_str(), 0600), 0);
  std::ofstream(presets() / "big") << R"({"in":{"gain":-1}})";
  // Growing the file to 2,097,152 bytes keeps the valid JSON at its front and fills the rest with
  // zero bytes. It is a regular file, yet it must be missing from the list below.
  fs::resize_file(presets() / "big", 2u << 20);

  ChildProcess child(options());
  // One block of silence gives the program input to work on, and the open pipe withholds the end
  // of input while requests are posted.
  child.feed(std::string(kBlockBytes, '\0'), /*keepOpen=*/true);
  ASSERT_TRUE(child.waitForStderr(GetParam().readyLine, 10s)) << child.stderrText();
  // The first four names are listed although the folder holds no files for them; only "a" comes
  // from the folder.
  EXPECT_EQ(postJson(8080, R"({"preset":{"list":null}})"), R"({"preset":{"list":["Default","Gentle","Loud","R128","a"]}})");
  for (const char* name : {"sub", "fifo", "big"}) {
    SCOPED_TRACE(name);
    const std::string quoted = std::string("\"") + name + "\"";
    // The pieces join around the quoted name, so "sub" gives {"preset":{"load":"sub"}} as the
    // first request.
    for (const std::string& request : {R"({"preset":{"load":)" + quoted + "}}",
                                       R"({"set":{"presetinfo":{"name":)" + quoted + "}}}",
                                       R"({"preset":{"remove":)" + quoted + "}}",
                                       R"({"preset":{"rename":{"from":)" + quoted + R"(,"to":"moved"}}})"}) {
      const std::string answer = postJson(8080, request);
      // All four requests must give the same answer, as if the entry did not exist.
      EXPECT_EQ(answer, R"({"error":"unknown preset: )" + std::string(name) + "\"}") << request;
    }
  }
  // Neither a save nor a rename takes the place of a folder or a FIFO.
  EXPECT_EQ(postJson(8080, R"({"preset":{"save":"sub"}})"), R"({"error":"cannot save preset: sub"})");
  // The error names the source of the rename, not the FIFO that stood in the way.
  EXPECT_EQ(postJson(8080, R"({"preset":{"rename":{"from":"a","to":"fifo"}}})"),
            R"({"error":"cannot rename preset: a"})");
  // Loading "a" afterwards shows that the refused rename left its source in place.
  EXPECT_EQ(postJson(8080, R"({"preset":{"load":"a"}})"), R"({"preset":{"load":"a"}})");
  // The end of input lets the program finish, so it has to come before the wait.
  child.closeInput();
  const ChildResult result = child.wait(10s);
  EXPECT_EQ(result.exitStatus, 0) << result.err;

  EXPECT_TRUE(fs::is_directory(presets() / "sub"));
  EXPECT_TRUE(fs::is_fifo(presets() / "fifo"));
  EXPECT_EQ(fs::file_size(presets() / "big"), 2u << 20);
  EXPECT_EQ(readFile(presets() / "a"), R"({"in":{"gain":-6}})");
}

// Both sets of files follow the same name patterns and differ in the pid, so the pid must decide
// which ones are removed.
TEST_P(StoreFolderProgramTest, LeftoversOfAnEndedProcessGoThoseOfARunningOneStay) {
  const auto ended = vornix::testsupport::pidOfAnEndedProcess();
  // A new process may be given the old pid, and the file would then rightly count as in use.
  if (!ended) GTEST_SKIP() << "the ended process's pid was taken again";
  std::vector<fs::path> removed;
  std::vector<fs::path> kept;
  for (const char* leftover : GetParam().leftovers) {
    removed.push_back(store() / withPid(leftover, "{ended}", *ended));
    // The test's own pid stands for the running process, as it is certain to be alive for the
    // whole run.
    kept.push_back(store() / withPid(leftover, "{ended}", ::getpid()));
  }
  for (const auto& file : removed) std::ofstream(file) << "half a sa";
  for (const auto& file : kept) std::ofstream(file) << "being written";

  ChildProcess child(options());
  child.feed(std::string(kBlockBytes, '\0'), /*keepOpen=*/true);
  ASSERT_TRUE(child.waitForStderr(GetParam().readyLine, 10s)) << child.stderrText();
  // The ready line has been seen by now, so the cleanup must be done by the time the web interface
  // answers.
  for (const auto& file : removed) EXPECT_FALSE(fs::exists(file)) << file;
  for (const auto& file : kept) EXPECT_EQ(readFile(file), "being written") << file;
  // Not presets, whoever left them.
  EXPECT_EQ(postJson(8080, R"({"preset":{"list":null}})"), R"({"preset":{"list":["Default","Gentle","Loud","R128"]}})");
  child.closeInput();
  const ChildResult result = child.wait(10s);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
}

// The label becomes the end of each test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Programs, StoreFolderProgramTest, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace pipe_test
