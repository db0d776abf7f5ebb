// Which file a command-line name opens, and what FFmpeg is given for it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "file_processor/local_file_name.h"

namespace vornix {
namespace {

namespace fs = std::filesystem;

struct NameCase {
  // Also becomes the test name suffix, so it may hold only letters and digits.
  const char* name;
  std::string given;                  // "{dir}" is an existing folder holding "a:b.wav"
  std::optional<std::string> opened;  // the local path, nothing for a URL
};

// GoogleTest finds this through the type's namespace and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const NameCase& value, std::ostream* out) { *out << value.name; }

class LocalFileName : public ::testing::TestWithParam<NameCase> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/local_file_name_testXXXXXX";
    directory = mkdtemp(pattern);
    std::ofstream(directory + "/a:b.wav") << "x";
  }
  void TearDown() override {
    // With an error code, a failed cleanup does not throw out of TearDown.
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }
  // The cases are built before any temporary folder exists, so the five characters of "{dir}" are
  // replaced only once the test runs. Text without the mark is returned unchanged.
  std::string expand(std::string text) const {
    if (const auto at = text.find("{dir}"); at != std::string::npos) text.replace(at, 5, directory);
    return text;
  }
  std::string directory;
};

TEST_P(LocalFileName, OpensTheFileTheNameShows) {
  const NameCase& c = GetParam();
  const std::string given = expand(c.given);
  const std::optional<std::string> opened = localPathOf(given);
  if (!c.opened) {
    // The streamed value is evaluated only when the check fails, which is just when opened holds a
    // path.
    EXPECT_FALSE(opened.has_value()) << *opened;
    return;
  }
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, expand(*c.opened));
  // The "file:" prefix stops FFmpeg from reading text before a colon in the path as a protocol
  // name.
  EXPECT_EQ(localFileUrl(*opened), "file:" + expand(*c.opened));
}

// "file:a.wav" is itself a file name in the current folder and keeps its prefix, whereas in
// "file:{dir}/out.wav" the prefix is dropped, as no folder matches the text taken literally. A
// missing folder alone does not turn a plain path into a URL.
INSTANTIATE_TEST_SUITE_P(
    Names, LocalFileName,
    ::testing::Values(NameCase{"ExistingWithColon", "{dir}/a:b.wav", "{dir}/a:b.wav"},
                      NameCase{"NewInExistingFolder", "{dir}/new:c.wav", "{dir}/new:c.wav"},
                      NameCase{"FilePrefixInExistingFolder", "file:a.wav", "file:a.wav"},
                      NameCase{"FileUrl", "file:{dir}/out.wav", "{dir}/out.wav"},
                      NameCase{"PlainPathInMissingFolder", "{dir}/missing/out.wav", "{dir}/missing/out.wav"},
                      NameCase{"OtherProtocol", "http://127.0.0.1:1/out.mp3", std::nullopt},
                      NameCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornix
