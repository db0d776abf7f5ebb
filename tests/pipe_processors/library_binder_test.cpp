// The binder in-process against real library files: the normal library and
// variants that lack one name.
#include "pipe_processors/library_binder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "pipe_processors/executable_path.h"
#include "pipe_test_support.h"

namespace vornix {
namespace {

const std::filesystem::path kVariants = PIPE_VARIANTS_DIR;
const std::filesystem::path kLibraryDirectory = std::filesystem::path(PIPE_LIBRARY_FILE).parent_path();

std::size_t boundCount(const LibraryFunctions& functions) {
  std::size_t count = 0;
#define VORNIX_COUNT_BOUND(name) count += functions.name != nullptr ? 1 : 0;
  VORNIX_LIBRARY_FUNCTIONS(VORNIX_COUNT_BOUND)
#undef VORNIX_COUNT_BOUND
  return count;
}

struct BindCase {
  const char* name;
  std::filesystem::path directory;
  bool loads;
  std::size_t bound;  // pointers set afterwards
  friend void PrintTo(const BindCase& bind, std::ostream* out) { *out << bind.name; }
};

class BinderTest : public ::testing::TestWithParam<BindCase> {};

TEST_P(BinderTest, BindsRequiredNamesAndTheOptionalChain) {
  const BindCase bind = GetParam();
  LibraryBinder binder;
  EXPECT_EQ(binder.load(bind.directory), bind.loads);
  EXPECT_EQ(binder.loaded(), bind.loads);
  EXPECT_EQ(boundCount(binder.functions()), bind.bound);
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, BinderTest,
    ::testing::Values(BindCase{"Complete", kLibraryDirectory, true, 60},
                      // the last optional name: everything before it stays bound
                      BindCase{"WithoutInitProcess3", kVariants / "no_init3", true, 58},
                      // the first optional name ends the chain at once
                      BindCase{"WithoutSetMetadata", kVariants / "no_set_metadata", true, 51},
                      // a required name: the 20 names before it stay bound
                      BindCase{"WithoutProcessAudio", kVariants / "no_process_audio", false, 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BinderOrder, OptionalChainStopsAtTheMissingName) {
  LibraryBinder binder;
  ASSERT_TRUE(binder.load(kVariants / "no_init3"));
  const LibraryFunctions& functions = binder.functions();
  EXPECT_NE(functions.vornix_GetProcessChunkFrames, nullptr);
  EXPECT_EQ(functions.vornix_InitProcess3, nullptr);
  EXPECT_EQ(functions.vornix_SetMetadataMulti, nullptr);  // present in the file, after the gap
}

TEST(BinderOrder, BoundFunctionsAreTheLibrarysOwn) {
  LibraryBinder binder;
  ASSERT_TRUE(binder.load(kLibraryDirectory));
  EXPECT_EQ(binder.functions().vornix_GetSampleRate(), 48000u);
  EXPECT_STREQ(binder.functions().vornix_GetFormatName(7), binder.functions().vornix_GetFormatName(7));
}

TEST(BinderCandidates, DirectoryWithoutTheLibraryFallsBackBesideTheProgram) {
  // Test programs are built beside the library, as the programs are.
  if (!std::filesystem::exists(executablePath().parent_path() / kProcessingLibraryFileName)) {
    GTEST_SKIP() << "no library beside the test program";
  }
  pipe_test::TempDir empty;
  LibraryBinder binder;
  EXPECT_TRUE(binder.load(empty.path()));
  EXPECT_EQ(boundCount(binder.functions()), 60u);
}

TEST(BinderCandidates, SecondLoadReplacesTheFirstHandle) {
  LibraryBinder binder;
  ASSERT_TRUE(binder.load(kVariants / "rate_44100"));
  EXPECT_EQ(binder.functions().vornix_GetSampleRate(), 44100u);
  ::unsetenv("VORNIX_STUB_SAMPLE_RATE");
  ASSERT_TRUE(binder.load(kVariants / "no_init3"));
  EXPECT_EQ(binder.functions().vornix_GetSampleRate(), 48000u);
}

TEST(ExecutablePath, IsTheAbsoluteResolvedProgramFile) {
  const auto path = executablePath();
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path, std::filesystem::canonical("/proc/self/exe"));
}

}  // namespace
}  // namespace vornix
