// pipe-processor-dynamic's preset folder under hostile web clients: names
// that try to leave the folder and links placed in it, sent to the real
// program's web interface (POST /json on port 8080).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "pipe_test_support.h"

namespace pipe_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct HostileRequest {
  const char* label;
  const char* body;
};

// Names as JSON texts: "a\u0000b" holds a zero byte once parsed, which a
// C string would cut to "a", an existing preset.
const HostileRequest kHostileRequests[] = {
    {"save_parent", R"({"preset":{"save":"../x"}})"},
    {"save_absolute", R"({"preset":{"save":"/tmp/x"}})"},
    {"save_in_subfolder", R"({"preset":{"save":"sub/x"}})"},
    {"save_dot", R"({"preset":{"save":"."}})"},
    {"save_zero_byte", R"({"preset":{"save":"a\u0000b"}})"},
    {"save_through_folder_link", R"({"preset":{"save":"dirlink/new"}})"},
    {"save_over_file_link", R"({"preset":{"save":"filelink"}})"},
    {"save_over_dangling_link", R"({"preset":{"save":"dangling"}})"},
    {"save_temporary_name", R"({"preset":{"save":".preset-save-1"}})"},
    {"load_through_folder_link", R"({"preset":{"load":"dirlink/secret"}})"},
    {"load_file_link", R"({"preset":{"load":"filelink"}})"},
    {"load_device_link", R"({"preset":{"load":"devlink"}})"},
    {"load_zero_byte", R"({"preset":{"load":"a\u0000b"}})"},
    {"load_parent", R"({"preset":{"load":"../outside/secret"}})"},
    {"select_file_link", R"({"set":{"presetinfo":{"name":"filelink"}}})"},
    {"select_zero_byte", R"({"set":{"presetinfo":{"name":"a\u0000b"}}})"},
    {"remove_file_link", R"({"preset":{"remove":"filelink"}})"},
    {"remove_through_folder_link", R"({"preset":{"remove":"dirlink/secret"}})"},
    {"remove_zero_byte", R"({"preset":{"remove":"a\u0000b"}})"},
    {"rename_to_parent", R"({"preset":{"rename":{"from":"a","to":"../moved"}}})"},
    {"rename_into_folder_link", R"({"preset":{"rename":{"from":"a","to":"dirlink/moved"}}})"},
    {"rename_over_file_link", R"({"preset":{"rename":{"from":"a","to":"filelink"}}})"},
    {"rename_file_link", R"({"preset":{"rename":{"from":"filelink","to":"b"}}})"},
    {"rename_from_folder_link", R"({"preset":{"rename":{"from":"dirlink/secret","to":"b"}}})"},
    {"rename_to_zero_byte", R"({"preset":{"rename":{"from":"a","to":"b\u0000c"}}})"},
    {"save_line_break", R"({"preset":{"save":"a\nb"}})"},
    {"save_escape_sequence", R"({"preset":{"save":"\u001b[31mred"}})"},
    {"rename_to_line_break", R"({"preset":{"rename":{"from":"a","to":"a\nb"}}})"},
};

class PresetFolderWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = copyInto(PIPE_DYNAMIC_PROGRAM, temp_.path() / "bin");
    copyInto(PIPE_LIBRARY_FILE, temp_.path() / "bin");
    fs::create_directories(temp_.path() / "work");
    fs::create_directories(folder());
    const fs::path outside = temp_.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret") << "outside secret";
    std::ofstream(folder() / "a") << R"({"in":{"gain":-6}})";
    fs::create_directory(folder() / "sub");
    fs::create_directory_symlink("../outside", folder() / "dirlink");
    fs::create_symlink(outside / "secret", folder() / "filelink");
    fs::create_symlink("../outside/new", folder() / "dangling");
    fs::create_symlink("/dev/zero", folder() / "devlink");
  }
  fs::path folder() const { return temp_.path() / "presets"; }
  ChildOptions options() const {
    ChildOptions result;
    result.arguments = {program_.string()};
    result.environment = {{"QVSTORE_PATH", folder().string()},
                          {"VORNIX_STUB_CALL_LOG", std::nullopt},
                          {"ADMIN_USER", std::nullopt},
                          {"ADMIN_SECRET", std::nullopt},
                          {"LD_LIBRARY_PATH", std::nullopt}};
    result.workingDirectory = temp_.path() / "work";
    return result;
  }
  // Every entry under the temporary root: files with their content, links
  // with their target.
  std::vector<std::pair<std::string, std::string>> snapshot() const {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& entry : fs::recursive_directory_iterator(temp_.path() / "outside")) {
      entries.emplace_back(entry.path().string(), readFile(entry.path()));
    }
    for (const auto& entry : fs::directory_iterator(folder())) {
      entries.emplace_back(entry.path().string(), entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string()
                                                  : entry.is_regular_file() ? readFile(entry.path())
                                                                            : "<dir>");
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  TempDir temp_;
  fs::path program_;
};

TEST_F(PresetFolderWebTest, HostileNamesAndLinksAreAnsweredWithErrorsAndTouchNothing) {
  ChildProcess child(options());
  child.feed(std::string(512, '\0'), /*keepOpen=*/true);
  ASSERT_TRUE(child.waitForStderr("Request for processor name returned", 10s));
  auto post = [](const std::string& body) { return postJson(8080, body); };
  const auto before = snapshot();
  for (const HostileRequest& request : kHostileRequests) {
    SCOPED_TRACE(request.label);
    const std::string answer = post(request.body);
    EXPECT_EQ(answer.rfind("{\"error\":", 0), 0u) << request.body << " -> " << answer;
  }
  EXPECT_EQ(snapshot(), before);
  // A control character is refused like any other name that cannot be one,
  // before the folder is asked: here a name over the 255-byte bound.
  const std::string lineBreak = post(R"({"preset":{"save":"a\nb"}})");
  const std::string overLong = post(R"({"preset":{"save":")" + std::string(256, 'x') + R"("}})");
  EXPECT_EQ(lineBreak.substr(0, lineBreak.find("a\\nb")), overLong.substr(0, overLong.find("xxx")));
  EXPECT_NE(lineBreak.find("a\\nb"), std::string::npos) << lineBreak;
  // The list names the one preset file and neither a link nor where one leads.
  EXPECT_EQ(post(R"({"preset":{"list":null}})"), R"({"preset":{"list":["Default","Gentle","Loud","R128","a"]}})");

  // A plain name still works, and its save leaves nothing else behind.
  EXPECT_EQ(post(R"({"set":{"in":{"gain":-12}}})"), R"({"set":{"in":{"gain":-12}}})");
  EXPECT_EQ(post(R"({"preset":{"save":"Evening"}})"), R"({"preset":{"save":"Evening"}})");
  EXPECT_NE(readFile(folder() / "Evening").find("-12"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 7);

  child.closeInput();
  const ChildResult result = child.wait(10s);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
}

}  // namespace
}  // namespace pipe_test
