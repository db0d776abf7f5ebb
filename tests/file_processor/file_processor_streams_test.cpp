// The streams of the output beside the processed audio: the audio's place in
// time against copied streams, the audio stream's own tags, cover pictures
// and codec tags of copied streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "media_tools.h"
#include "program_fixture.h"
#include "vornix.h"

namespace file_test {
namespace {

namespace fs = std::filesystem;

constexpr double kClockStep = 0.001;
const std::string kVideo = " -f lavfi -i testsrc=duration=3:size=160x120:rate=25";

std::string commentOf() { return std::string("TOLVEX VORNIX.ZQ v") + vornix_GetVersion() + " [preset 'Default']"; }

double startTime(const std::string& file, const std::string& stream) {
  return std::atof(probe(file, "stream=start_time", stream).c_str());
}

// ---- the audio's place in time ----------------------------------------------

struct OffsetCase {
  const char* name;
  const char* makeInput;  // ffmpeg arguments before the input's name
  const char* inputName;
  const char* outputName;  // the automatic name
  bool withVideo;          // false: the output holds the audio alone
  double frameSeconds;     // one packet of the output's audio encoder
};

void PrintTo(const OffsetCase& value, std::ostream* out) { *out << value.name; }

class AudioOffset : public FileProcessorProgram, public ::testing::WithParamInterface<OffsetCase> {};

// The packet start times hold the encoders' own priming (MPEG-TS cannot tell
// a player to skip it), so input and output agree to within one encoder
// frame, plus a step of the containers' clocks.
TEST_P(AudioOffset, AudioKeepsItsStartAgainstCopiedVideo) {
  const OffsetCase& c = GetParam();
  const std::string input = path(c.inputName);
  ASSERT_TRUE(runFfmpeg(std::string(c.makeInput) + " '" + input + "'"));
  const ChildResult result = process({input});
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string output = path(c.outputName);
  ASSERT_TRUE(fs::exists(output)) << result.err;

  if (!c.withVideo) {
    ASSERT_GT(startTime(input, "a:0"), 0.9);
    EXPECT_NEAR(startTime(output, "a:0"), 0.0, c.frameSeconds + kClockStep);
    return;
  }
  const double inputOffset = startTime(input, "a:0") - startTime(input, "v:0");
  ASSERT_GT(inputOffset, 0.9);
  EXPECT_EQ(streamCount(output), 2);
  EXPECT_NEAR(startTime(output, "a:0") - startTime(output, "v:0"), inputOffset, c.frameSeconds + kClockStep)
      << "input: audio " << startTime(input, "a:0") << " video " << startTime(input, "v:0") << "; output: audio "
      << startTime(output, "a:0") << " video " << startTime(output, "v:0");
}

INSTANTIATE_TEST_SUITE_P(
    Containers, AudioOffset,
    ::testing::Values(
        OffsetCase{"MatroskaVorbis",
                   "-f lavfi -i testsrc=duration=3:size=160x120:rate=25 -itsoffset 0.997 -f lavfi -i "
                   "sine=frequency=440:sample_rate=48000:duration=2 -map 0:v -map 1:a -c:v mpeg4 -c:a libvorbis",
                   "clip.mkv", "clip-TOLVEX.mkv", true, 1024.0 / 48000},
        // The audio stream first: the packets of both go to their own indexes.
        OffsetCase{"MatroskaAudioFirst",
                   "-f lavfi -i testsrc=duration=3:size=160x120:rate=25 -itsoffset 1.5 -f lavfi -i "
                   "sine=frequency=440:sample_rate=44100:duration=1 -map 1:a -map 0:v -c:v mpeg4 -c:a aac",
                   "clip.mkv", "clip-TOLVEX.mkv", true, 1024.0 / 44100},
        OffsetCase{"MpegTsAac",
                   "-f lavfi -i testsrc=duration=3:size=160x120:rate=25 -itsoffset 1 -f lavfi -i "
                   "sine=frequency=440:sample_rate=48000:duration=2 -map 0:v -map 1:a -c:v mpeg2video -c:a aac",
                   "clip.ts", "clip-TOLVEX.ts", true, 1024.0 / 48000},
        OffsetCase{"MpegTsMp2",
                   "-f lavfi -i testsrc=duration=3:size=160x120:rate=25 -itsoffset 1 -f lavfi -i "
                   "sine=frequency=440:sample_rate=48000:duration=2 -map 0:v -map 1:a -c:v mpeg2video -c:a mp2",
                   "clip.ts", "clip-TOLVEX.ts", true, 1152.0 / 48000},
        // Nothing to keep in step with: the audio starts at zero.
        OffsetCase{"AudioAlone",
                   "-itsoffset 0.997 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -c:a libvorbis",
                   "tone.mkv", "tone-TOLVEX.mkv", false, 1024.0 / 48000}),
    [](const ::testing::TestParamInfo<OffsetCase>& info) { return std::string(info.param.name); });

// ---- tags of the audio stream -------------------------------------------------

struct TagCase {
  const char* name;
  std::string makeInput;
  const char* inputName;
  const char* outputName;
  std::vector<std::pair<std::string, std::string>> audioTags;  // expected on a:0
};

void PrintTo(const TagCase& value, std::ostream* out) { *out << value.name; }

class AudioStreamTags : public FileProcessorProgram, public ::testing::WithParamInterface<TagCase> {};

TEST_P(AudioStreamTags, KeepsTheInputsTags) {
  const TagCase& c = GetParam();
  const std::string input = path(c.inputName);
  ASSERT_TRUE(runFfmpeg(c.makeInput + " '" + input + "'"));
  const ChildResult result = process({input});
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string output = path(c.outputName);
  for (const auto& [tag, value] : c.audioTags) {
    EXPECT_EQ(probe(output, "stream_tags=" + tag), value) << tag;
  }
}

const std::string kTaggedTone =
    "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -metadata title=Morning -metadata artist='The "
    "Band' -metadata comment=hello";

INSTANTIATE_TEST_SUITE_P(
    Containers, AudioStreamTags,
    ::testing::Values(
        TagCase{"OggVorbis",
                kTaggedTone + " -c:a libvorbis",
                "in.ogg",
                "in-TOLVEX.ogg",
                {{"title", "Morning"},
                 {"artist", "The Band"},
                 {"comment", "hello\n" + commentOf()},
                 {"encoder", "TOLVEX VORNIX.ZQ"}}},
        TagCase{"Opus",
                kTaggedTone + " -c:a libopus",
                "in.opus",
                "in-TOLVEX.opus",
                {{"title", "Morning"},
                 {"artist", "The Band"},
                 {"comment", "hello\n" + commentOf()},
                 {"encoder", "TOLVEX VORNIX.ZQ"}}},
        // Without a comment of its own the stream gets the container's.
        TagCase{"OggVorbisWithoutComment",
                "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -metadata title=Morning -c:a libvorbis",
                "in.ogg",
                "in-TOLVEX.ogg",
                {{"title", "Morning"}, {"comment", commentOf()}, {"encoder", "TOLVEX VORNIX.ZQ"}}},
        TagCase{"MatroskaLanguage",
                "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -metadata:s:a:0 language=fra "
                "-metadata:s:a:0 title=Commentary -c:a libvorbis",
                "in.mkv",
                "in-TOLVEX.mkv",
                {{"language", "fra"}, {"title", "Commentary"}, {"encoder", "TOLVEX VORNIX.ZQ"}}},
        // Figures of the input's coded audio do not describe the new one.
        TagCase{"MatroskaStatisticsDropped",
                "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -metadata:s:a:0 language=fra "
                "-metadata:s:a:0 BPS=12345 -metadata:s:a:0 NUMBER_OF_BYTES=999 -metadata:s:a:0 "
                "_STATISTICS_TAGS='BPS NUMBER_OF_BYTES' -metadata:s:a:0 _STATISTICS_WRITING_APP=recorder "
                "-c:a libvorbis",
                "in.mkv",
                "in-TOLVEX.mkv",
                {{"language", "fra"},
                 {"BPS", ""},
                 {"NUMBER_OF_BYTES", ""},
                 {"_STATISTICS_TAGS", ""},
                 {"_STATISTICS_WRITING_APP", ""}}},
        TagCase{"MatroskaLanguageBesideVideo",
                "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -f lavfi -i "
                "testsrc=duration=1:size=160x120:rate=25 -map 1:v -map 0:a -c:v mpeg4 -c:a aac "
                "-metadata:s:a:0 language=deu",
                "clip.mkv",
                "clip-TOLVEX.mkv",
                {{"language", "deu"}, {"encoder", "TOLVEX VORNIX.ZQ"}}}),
    [](const ::testing::TestParamInfo<TagCase>& info) { return std::string(info.param.name); });

// ---- cover pictures -----------------------------------------------------------

struct CoverCase {
  const char* name;
  const char* audioCodec;
  const char* inputName;
  const char* outputArgument;  // -W value, "" = automatic
  const char* outputName;
};

void PrintTo(const CoverCase& value, std::ostream* out) { *out << value.name; }

class CoverPicture : public FileProcessorProgram, public ::testing::WithParamInterface<CoverCase> {};

TEST_P(CoverPicture, StaysAnAttachedPicture) {
  const CoverCase& c = GetParam();
  const std::string cover = path("cover.png");
  ASSERT_TRUE(runFfmpeg("-f lavfi -i testsrc=size=64x64:rate=1:duration=1 -frames:v 1 '" + cover + "'"));
  const std::string input = path(c.inputName);
  ASSERT_TRUE(runFfmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1.5 -i '" + cover +
                        "' -map 0:a -map 1:v -c:a " + c.audioCodec +
                        " -c:v copy -disposition:v:0 attached_pic -id3v2_version 3 '" + input + "'"));
  std::vector<std::string> arguments{input};
  if (*c.outputArgument != '\0') arguments = {"-W", path(c.outputArgument), input};

  const ChildResult result = process(arguments);
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err.find("did not produce proper pts"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("Timestamps are unset"), std::string::npos) << result.err;

  const std::string output = path(c.outputName);
  EXPECT_EQ(streamCount(output), 2);
  EXPECT_EQ(probe(output, "stream=codec_name", "v:0"), "png");
  EXPECT_EQ(probe(output, "stream_disposition=attached_pic", "v:0"), "1");
  // The picture itself, byte for byte.
  const std::string extracted = path("extracted.png");
  ASSERT_TRUE(runFfmpeg("-i '" + output + "' -map 0:v -c copy -f image2 '" + extracted + "'"));
  EXPECT_EQ(readFile(extracted), readFile(cover));
  // A cover has no time line: in the same container the audio stays where
  // it was.
  if (*c.outputArgument == '\0') {
    EXPECT_NEAR(startTime(output, "a:0"), startTime(input, "a:0"), kClockStep);
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, CoverPicture,
                         ::testing::Values(CoverCase{"M4a", "aac", "song.m4a", "", "song-TOLVEX.m4a"},
                                           CoverCase{"Mp3", "libmp3lame", "song.mp3", "", "song-TOLVEX.mp3"},
                                           CoverCase{"Mp3ToM4a", "libmp3lame", "song.mp3", "out.m4a", "out.m4a"},
                                           CoverCase{"M4aToMp3", "aac", "song.m4a", "out.mp3", "out.mp3"}),
                         [](const ::testing::TestParamInfo<CoverCase>& info) { return std::string(info.param.name); });

// ---- codec tags of copied streams -------------------------------------------------

// AVI names MPEG-4 video "FMP4", which the MP4 writer refuses: the copied
// stream takes the writer's own tag for the codec instead.
TEST_F(FileProcessorProgram, CopiedStreamTakesTheOutputContainersCodecTag) {
  const std::string input = path("clip.avi");
  ASSERT_TRUE(runFfmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2" + kVideo +
                        " -t 2 -c:v mpeg4 -c:a pcm_s16le '" + input + "'"));
  ASSERT_EQ(probe(input, "stream=codec_tag_string", "v:0"), "FMP4");
  const std::string output = path("out.mp4");
  const ChildResult result = process({"-W", output, input});
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(probe(output, "stream=codec_name", "v:0"), "mpeg4");
  EXPECT_EQ(probe(output, "stream=codec_tag_string", "v:0"), "mp4v");
  EXPECT_EQ(probe(output, "stream=nb_frames", "v:0"), probe(input, "stream=nb_frames", "v:0"));
}

}  // namespace
}  // namespace file_test
