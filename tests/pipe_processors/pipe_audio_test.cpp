// The audio of pipe-processor-dynamic and pipe-processor: the same as the
// client program's for the same input, and that is the input delayed by the
// library's delay, to the bit; a trailing partial block is dropped.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pipe_test_support.h"

namespace pipe_test {
namespace {

struct AudioCase {
  const char* name;
  const char* program;
  int frequencyHz;
  std::size_t trailingBytes;  // a partial block after the sine
  char trailingByte;
  friend void PrintTo(const AudioCase& audio, std::ostream* out) { *out << audio.name; }
};

class PipeAudioTest : public ::testing::TestWithParam<AudioCase> {
 protected:
  // pipe-processor keeps its state in ./state unless told otherwise.
  void SetUp() override { std::filesystem::create_directory(temp_.path() / "state"); }
  ChildOptions options(const char* program) const { return buildFolderProgram(program, temp_.path()); }

  TempDir temp_;
};

TEST_P(PipeAudioTest, EqualsTheClientProgramsAndIsTheInputDelayed) {
  const AudioCase audio = GetParam();
  const std::string input = ffmpegSine(0.3, audio.frequencyHz) + std::string(audio.trailingBytes, audio.trailingByte);
  const ChildResult tested = runChild(options(audio.program), input);
  ASSERT_EQ(tested.exitStatus, 0) << tested.err;
  const ChildResult client = runChild(options(PIPE_CLIENT_PROGRAM), input);
  ASSERT_EQ(client.exitStatus, 0) << client.err;
  EXPECT_EQ(tested.out.size(), input.size() / kBlockBytes * kBlockBytes);
  EXPECT_TRUE(tested.out == client.out);
  expectDelayedCopy(input, tested.out, kDefaultDelayFrames);
}

INSTANTIATE_TEST_SUITE_P(Programs, PipeAudioTest,
                         ::testing::Values(AudioCase{"Dynamic", PIPE_DYNAMIC_PROGRAM, 440, 100, '\x01'},
                                           AudioCase{"Standalone", PIPE_STANDALONE_PROGRAM, 3000, 300, '\x02'}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pipe_test
