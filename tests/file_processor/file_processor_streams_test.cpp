// The streams of the output beside the processed audio: the audio's place in
// time against copied streams, the audio stream's own tags, cover pictures,
// codec tags of copied streams, streams without a decoder, streams the output
// cannot hold, streams that appear late, chapters and broadcast-wave fields.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// One millisecond, the usual tick of Matroska times, in seconds. It is added to the tolerances
// because a start time can be rounded by that much.
constexpr double kClockStep = 0.001;
// A picture of 3 s at 25 frames a second, appended after a tone. It has no -map, so ffmpeg's own
// choice puts the video before the audio unless a row maps the streams itself.
const std::string kVideo = " -f lavfi -i testsrc=duration=3:size=160x120:rate=25";

// The comment of a run with the default preset. The version is taken from the linked library, so
// it need not be changed here with a new release.
std::string commentOf() { return std::string("TOLVEX VORNIX.ZQ v") + vornix_GetVersion() + " [preset 'Default']"; }

// atof gives 0 for an empty answer or "N/A", so a missing start time looks like a start at zero.
// Tests that depend on an offset first assert that the input's value is large.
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
  // Samples per packet over the rate, as in 1024 / 48000 = 21.3 ms. With the clock step added,
  // this is the tolerance for the row, here 22.3 ms.
  double frameSeconds;     // one packet of the output's audio encoder
};

void PrintTo(const OffsetCase& value, std::ostream* out) { *out << value.name; }

// Runs the offset rows on the program fixture; they have their own suite because they judge start
// times and not samples.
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
    // The input must really start late, or an output that starts at zero would prove nothing.
    ASSERT_GT(startTime(input, "a:0"), 0.9);
    EXPECT_NEAR(startTime(output, "a:0"), 0.0, c.frameSeconds + kClockStep);
    return;
  }
  // The difference is compared, not the two start times: a container may move the whole file, as
  // MPEG-TS does, and such a shift is the same for audio and video and cancels out.
  const double inputOffset = startTime(input, "a:0") - startTime(input, "v:0");
  // The smallest offset in the rows is 0.997 s, less the encoder's priming. If ffmpeg had dropped
  // the offset, input and output would agree at zero and the test would pass without testing
  // anything.
  ASSERT_GT(inputOffset, 0.9);
  EXPECT_EQ(streamCount(output), 2);
  EXPECT_NEAR(startTime(output, "a:0") - startTime(output, "v:0"), inputOffset, c.frameSeconds + kClockStep)
      << "input: audio " << startTime(input, "a:0") << " video " << startTime(input, "v:0") << "; output: audio "
      << startTime(output, "a:0") << " video " << startTime(output, "v:0");
}

// The frame length follows the codec: 1024 samples for AAC and for the Vorbis rows, 1152 for MP2
// and 2048 for WMA. A new row needs its own encoder's length, or the tolerance is wrong.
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
        // The ASF writer packs the streams' packets together and aborts the
        // program when their times go back.
        OffsetCase{"AsfWma",
                   "-f lavfi -i testsrc=duration=3:size=160x120:rate=25 -itsoffset 1 -f lavfi -i "
                   "sine=frequency=440:sample_rate=48000:duration=2 -map 0:v -map 1:a -c:v msmpeg4v2 -c:a wmav2",
                   "clip.wmv", "clip-TOLVEX.wmv", true, 2048.0 / 48000},
        // Nothing to keep in step with: the audio starts at zero.
        OffsetCase{"AudioAlone",
                   "-itsoffset 0.997 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -c:a libvorbis",
                   "tone.mkv", "tone-TOLVEX.mkv", false, 1024.0 / 48000}),
    [](const ::testing::TestParamInfo<OffsetCase>& info) { return std::string(info.param.name); });

// ---- tags of the audio stream -------------------------------------------------

struct TagCase {
  const char* name;
  // A std::string and not a pointer, since rows join kTaggedTone with a codec and the joined text
  // must live as long as the row.
  std::string makeInput;
  const char* inputName;
  const char* outputName;
  // An empty expected value means that the tag must be absent, because ffprobe prints nothing for
  // it. The row for dropped statistics relies on this.
  std::vector<std::pair<std::string, std::string>> audioTags;  // expected on a:0
  // Expected on the file as a whole. The members with defaults come last so that rows without them
  // can leave them out.
  std::vector<std::pair<std::string, std::string>> containerTags = {};
  const char* outputArgument = "";  // -W value, "" = automatic
};

void PrintTo(const TagCase& value, std::ostream* out) { *out << value.name; }

class AudioStreamTags : public FileProcessorProgram, public ::testing::WithParamInterface<TagCase> {};

// One run per row, then two loops over the expected tags. They use EXPECT, so a single report
// shows each wrong tag by name.
TEST_P(AudioStreamTags, KeepsTheInputsTags) {
  const TagCase& c = GetParam();
  const std::string input = path(c.inputName);
  ASSERT_TRUE(runFfmpeg(c.makeInput + " '" + input + "'"));
  std::vector<std::string> arguments{input};
  if (*c.outputArgument != '\0') arguments = {"-W", path(c.outputArgument), input};
  const ChildResult result = process(arguments);
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string output = path(c.outputName);
  for (const auto& [tag, value] : c.audioTags) {
    EXPECT_EQ(probe(output, "stream_tags=" + tag), value) << tag;
  }
  // The empty selector asks for the container instead of a stream. MP3 and FLAC files show their
  // tags there, while Ogg files show them on the stream.
  for (const auto& [tag, value] : c.containerTags) {
    EXPECT_EQ(probe(output, "format_tags=" + tag, ""), value) << tag;
  }
}

// The artist holds a space, so it is quoted for the command line. The comment lets the rows check
// that the program's text is added below an existing one.
const std::string kTaggedTone =
    "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -metadata title=Morning -metadata artist='The "
    "Band' -metadata comment=hello";

// Rows that stay in Ogg expect the tags on the stream, and rows that leave Ogg expect the same
// tags on the container, so a tag must move when the format changes. The encoder tag names the
// program and not the library that coded the input.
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
        // The Ogg reader gives the file's comments as the stream's tags,
        // which these writers do not read.
        TagCase{"OggVorbisToMp3",
                kTaggedTone + " -c:a libvorbis",
                "in.ogg",
                "out.mp3",
                {},
                {{"title", "Morning"}, {"artist", "The Band"}, {"comment", "hello\n" + commentOf()}},
                "out.mp3"},
        TagCase{"OpusToFlac",
                kTaggedTone + " -c:a libopus",
                "in.opus",
                "out.flac",
                {},
                {{"title", "Morning"}, {"artist", "The Band"}, {"comment", "hello\n" + commentOf()}},
                "out.flac"},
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
  // Codec for the input's audio. The output's codec is not given, as the program derives it from
  // the output.
  const char* audioCodec;
  const char* inputName;
  const char* outputArgument;  // -W value, "" = automatic
  const char* outputName;
};

void PrintTo(const CoverCase& value, std::ostream* out) { *out << value.name; }

class CoverPicture : public FileProcessorProgram, public ::testing::WithParamInterface<CoverCase> {};

// Puts a one-frame PNG into an audio file as its cover, runs the program, and takes the picture
// out again to compare it with the original file.
TEST_P(CoverPicture, StaysAnAttachedPicture) {
  const CoverCase& c = GetParam();
  const std::string cover = path("cover.png");
  ASSERT_TRUE(runFfmpeg("-f lavfi -i testsrc=size=64x64:rate=1:duration=1 -frames:v 1 '" + cover + "'"));
  const std::string input = path(c.inputName);
  // The picture is copied, not coded again, so the file holds the PNG's own bytes and the
  // comparison at the end can be exact. The disposition is what makes it a cover and not a video
  // of one frame.
  ASSERT_TRUE(runFfmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1.5 -i '" + cover +
                        "' -map 0:a -map 1:v -c:a " + c.audioCodec +
                        " -c:v copy -disposition:v:0 attached_pic -id3v2_version 3 '" + input + "'"));
  std::vector<std::string> arguments{input};
  if (*c.outputArgument != '\0') arguments = {"-W", path(c.outputArgument), input};

  const ChildResult result = process(arguments);
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.status, 0) << result.err;
  // Both texts are complaints of the FFmpeg libraries about packets without times. A cover packet
  // has no natural time, so these show whether the program gave it one that the muxer accepts.
  EXPECT_EQ(result.err.find("did not produce proper pts"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("Timestamps are unset"), std::string::npos) << result.err;

  const std::string output = path(c.outputName);
  EXPECT_EQ(streamCount(output), 2);
  EXPECT_EQ(probe(output, "stream=codec_name", "v:0"), "png");
  EXPECT_EQ(probe(output, "stream_disposition=attached_pic", "v:0"), "1");
  // The picture itself, byte for byte.
  const std::string extracted = path("extracted.png");
  // Again a plain copy: decoding and coding the picture would change its bytes even if it had been
  // kept intact.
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
  // The limit of 2 s cuts the 3 s picture to the length of the tone, which leaves 50 video frames
  // to be copied.
  ASSERT_TRUE(runFfmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2" + kVideo +
                        " -t 2 -c:v mpeg4 -c:a pcm_s16le '" + input + "'"));
  // Makes sure of the starting point: if ffmpeg wrote another tag into the AVI file, the test
  // would no longer cover the refused one.
  ASSERT_EQ(probe(input, "stream=codec_tag_string", "v:0"), "FMP4");
  const std::string output = path("out.mp4");
  const ChildResult result = process({"-W", output, input});
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(probe(output, "stream=codec_name", "v:0"), "mpeg4");
  // This tag comes from the MP4 writer. The codec name above and the frame count below show that
  // the stream was copied whole and not coded into something else.
  EXPECT_EQ(probe(output, "stream=codec_tag_string", "v:0"), "mp4v");
  EXPECT_EQ(probe(output, "stream=nb_frames", "v:0"), probe(input, "stream=nb_frames", "v:0"));
}

// ---- streams the output was not set up for ---------------------------------------

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search goes on one character after each hit, so overlapping hits would count too; the text
  // searched for here does not overlap itself.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The parameter is the output's name, whose extension selects the container. The three outputs get
// the same joined input.
class LateProgram : public FileProcessorProgram, public ::testing::WithParamInterface<const char*> {};

// Two recordings with different programs joined as a DVB capture whose
// programs change: the second program's stream did not exist when the output
// was set up. Its packets are dropped; the first program's audio goes on.
TEST_P(LateProgram, IsDroppedAndTheFirstProgramsAudioGoesOn) {
  const std::string first = path("first.ts");
  const std::string second = path("second.ts");
  // The PIDs must differ between the two recordings. With the same PIDs the second tone would look
  // like more packets of the first stream and no new stream would appear.
  ASSERT_TRUE(runFfmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -c:a mp2 "
                        "-mpegts_start_pid 0x100 '" + first + "'"));
  // Another service and another program table as well, so the demuxer sees a second program. The
  // tone of 880 Hz tells the two apart by ear and by measurement.
  ASSERT_TRUE(runFfmpeg("-f lavfi -i sine=frequency=880:sample_rate=48000:duration=2 -c:a mp2 "
                        "-mpegts_start_pid 0x200 -mpegts_service_id 2 -mpegts_pmt_start_pid 0x1100 '" + second + "'"));
  const std::string input = path("joined.ts");
  // A transport stream is a row of packets of fixed size that can be entered anywhere, so joining
  // two files byte by byte gives a readable one.
  ASSERT_EQ(runChild({"/bin/sh", "-c", "cat '" + first + "' '" + second + "' > '" + input + "'"}).status, 0);
  const std::string output = path(GetParam());

  const ChildResult result = process({"-v", "-W", output, input});
  ASSERT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  ASSERT_EQ(result.status, 0) << result.err;
  // The second program has about 83 packets, 2 s at 1152 samples each, but the message must come
  // once and not for each dropped packet.
  EXPECT_EQ(occurrences(result.err, "appeared after the input was opened; its packets are dropped"), 1u)
      << result.err;
  EXPECT_FALSE(leavesPartFile(directory));
  // The first program's tone, two seconds of it (and the codec's frame).
  const std::vector<std::int16_t> produced = decodeStereoS16(output);
  // The leading "0" turns an empty answer into 0, which the next line reports, where std::stoi
  // would throw on an empty string.
  const int rate = std::stoi("0" + probe(output, "stream=sample_rate"));
  ASSERT_GT(rate, 0);
  // Joined one after the other, the two programs would last 4 s. The margin of 50 ms covers the
  // frame that a codec may add.
  EXPECT_NEAR(static_cast<double>(produced.size() / 2) / rate, 2.0, 0.05);
  // The offsets are in frames, half a second and one second at the output's rate, which stays
  // clear of the codec's edges. A tone from the second program would show up at 880 Hz.
  EXPECT_NEAR(dominantFrequency(leftChannel(produced, rate / 2, rate), rate), 440, 2);
}

INSTANTIATE_TEST_SUITE_P(Outputs, LateProgram, ::testing::Values("out.ts", "out.mp3", "out.mka"),
                         [](const auto& info) {
                           std::string name = info.param;
                           // The extension becomes the test's name, since GoogleTest does not
                           // accept the dot of "out.ts".
                           return name.substr(name.find('.') + 1);
                         });

// ---- streams without a decoder --------------------------------------------------

struct UndecodableCase {
  const char* name;
  std::string makeInput;  // ffmpeg arguments before the input's name
  const char* inputName;
  const char* outputName;  // the automatic name
  // Together with the entry and its value this identifies the kept stream: t:0 is the first
  // attachment and d:0 the first data stream.
  const char* keptStream;  // the stream that must be kept (ffprobe's selector)
  const char* keptEntry;   // and one of its entries with its value
  const char* keptValue;
};

void PrintTo(const UndecodableCase& value, std::ostream* out) { *out << value.name; }

class UndecodableStream : public FileProcessorProgram, public ::testing::WithParamInterface<UndecodableCase> {};

// A stream that FFmpeg has no decoder for must not stop the run. It has to be carried over as it
// is while the audio beside it is processed.
TEST_P(UndecodableStream, IsCopiedBesideTheProcessedAudio) {
  const UndecodableCase& c = GetParam();
  // Text under a font's name is enough, since an attachment is stored without being read. The file
  // is written for the timecode row too, which does not use it.
  std::ofstream(path("font.ttf")) << "not really a font";
  const std::string input = path(c.inputName);
  // Runs in the test's folder because the row names font.ttf without a path.
  ASSERT_TRUE(runFfmpegIn(directory, c.makeInput + " '" + input + "'"));
  const ChildResult result = process({input});
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err.find("Failed to find decoder"), std::string::npos) << result.err;
  const std::string output = path(c.outputName);
  // The audio, processed: as long as the input's within a codec frame.
  const double producedFrames = static_cast<double>(decodeStereoS16(output).size() / 2);
  // The margin is one frame of 1024 samples, 21 ms at 48000 Hz. It is wider than in the lossless
  // tests because the codecs here may pad the end.
  EXPECT_NEAR(producedFrames, static_cast<double>(decodeStereoS16(input).size() / 2), 1024);
  EXPECT_EQ(streamCount(output), streamCount(input));
  EXPECT_EQ(probe(output, c.keptEntry, c.keptStream), c.keptValue);
}

// The -timecode option makes the MOV writer add a data track, so the second row has three streams:
// video, audio and timecode. The stream count in the test covers all of them.
INSTANTIATE_TEST_SUITE_P(
    Containers, UndecodableStream,
    ::testing::Values(
        UndecodableCase{"MatroskaFont",
                        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -c:a libvorbis -attach font.ttf "
                        "-metadata:s:t mimetype=application/x-truetype-font",
                        "clip.mkv", "clip-TOLVEX.mkv", "t:0", "stream=codec_name", "ttf"},
        UndecodableCase{"MovTimecode",
                        "-f lavfi -i testsrc=duration=1:size=160x120:rate=25 -f lavfi -i "
                        "sine=frequency=440:sample_rate=48000:duration=1 -c:v mpeg4 -c:a aac -timecode 01:00:00:00",
                        "clip.mov", "clip-TOLVEX.mov", "d:0", "stream_tags=timecode", "01:00:00:00"}),
    [](const ::testing::TestParamInfo<UndecodableCase>& info) { return std::string(info.param.name); });

// ---- copied streams the output cannot hold -----------------------------------------

struct UnholdableCase {
  const char* name;
  std::string makeInput;
  const char* inputName;
  const char* outputName;
  // Text after the WARN prefix, with the input's index of the stream, its type and codec, and the
  // name of the output format.
  const char* warning;
  int outputStreams;
  // One type per line in the order of the output's streams, such as "audio\nvideo". This shows
  // which stream was dropped, which the count alone would not.
  const char* outputTypes;  // ffprobe's codec_type of each output stream
};

void PrintTo(const UnholdableCase& value, std::ostream* out) { *out << value.name; }

class UnholdableStream : public FileProcessorProgram, public ::testing::WithParamInterface<UnholdableCase> {};

// Found when the output is set up, not at its trailer after all the work.
TEST_P(UnholdableStream, IsDroppedWithAWarningAtSetUp) {
  const UnholdableCase& c = GetParam();
  // A minimal subtitle file with one entry from 0 to 1 s. Only the row that goes to MP4 reads it,
  // by its bare name in the test's folder.
  std::ofstream(path("sub.srt")) << "1\n00:00:00,000 --> 00:00:01,000\nhello\n";
  const std::string input = path(c.inputName);
  ASSERT_TRUE(runFfmpegIn(directory, c.makeInput + " '" + input + "'"));
  const std::string output = path(c.outputName);
  const ChildResult result = process({"-W", output, input});
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.status, 0) << result.err;
  // The two spaces belong to the log's layout, where the level is padded to a common width.
  EXPECT_NE(result.err.find(std::string("WARN  ") + c.warning), std::string::npos) << result.err;
  // Dropping a stream is a warning; an ERROR line would mean that the muxer had been given the
  // stream and refused it.
  EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
  EXPECT_EQ(streamCount(output), c.outputStreams);
  EXPECT_EQ(probe(output, "stream=codec_type", ""), c.outputTypes);
}

// The tone is ffmpeg's input 0 and the picture input 1. The maps in the subtitle row count on this
// order, with the subtitles as input 2.
const std::string kClip = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1" + kVideo + " -t 1 -c:v mpeg4";

// The stream number is the input's. In the MP4 inputs the video is stream 0 by ffmpeg's default
// order; the subtitle row maps the audio first, so the subtitles are stream 2 and the output reads
// audio, then video.
INSTANTIATE_TEST_SUITE_P(
    Containers, UnholdableStream,
    ::testing::Values(
        UnholdableCase{"VideoToMp3", kClip + " -c:a aac", "clip.mp4", "out.mp3",
                       "Stream 0 (video mpeg4) cannot be kept in mp3 output, dropped", 1, "audio"},
        UnholdableCase{"VideoToOgg", kClip + " -c:a aac", "clip.mp4", "out.ogg",
                       "Stream 0 (video mpeg4) cannot be kept in ogg output, dropped", 1, "audio"},
        UnholdableCase{"VideoToOpus", kClip + " -c:a aac", "clip.mp4", "out.opus",
                       "Stream 0 (video mpeg4) cannot be kept in opus output, dropped", 1, "audio"},
        UnholdableCase{"SubtitlesToMp4", kClip + " -i sub.srt -map 0:a -map 1:v -map 2:s -c:a libvorbis -c:s srt",
                       "clip.mkv", "out.mp4", "Stream 2 (subtitle subrip) cannot be kept in mp4 output, dropped", 2, "audio\nvideo"}),
    [](const ::testing::TestParamInfo<UnholdableCase>& info) { return std::string(info.param.name); });

// ---- chapters -------------------------------------------------------------------------

class Chapters : public FileProcessorProgram, public ::testing::WithParamInterface<const char*> {};

TEST_P(Chapters, AreKeptWhereTheContainerHoldsThem) {
  const std::string chapters = path("chapters.txt");
  // Two chapters that meet at one second. The time base of 1/1000 makes the numbers milliseconds,
  // so END=1000 must be read back as 1.000000.
  std::ofstream(chapters) << ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=Intro\n"
                             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Main\n";
  const std::string input = path("in.mkv");
  // The metadata file is input 1 and gives only its chapters; the audio comes from input 0.
  ASSERT_TRUE(runFfmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -i '" + chapters +
                        "' -map 0:a -map_chapters 1 -c:a libvorbis '" + input + "'"));
  const std::string output = path(GetParam());
  const ChildResult result = process({"-W", output, input});
  ASSERT_EQ(result.status, 0) << result.err;
  // The probe puts start, end and title on separate lines, one chapter after the other, so this
  // one comparison covers number, order, times and titles.
  EXPECT_EQ(probe(output, "chapter=start_time,end_time:chapter_tags=title", ""),
            "0.000000\n1.000000\nIntro\n1.000000\n2.000000\nMain");
}

INSTANTIATE_TEST_SUITE_P(Containers, Chapters, ::testing::Values("out.mkv", "out.mp3", "out.m4a"),
                         [](const auto& info) {
                           std::string name = info.param;
                           return name.substr(name.find('.') + 1);
                         });

// ---- broadcast wave ---------------------------------------------------------------------

struct BroadcastWaveFields {
  std::string description, originator, originatorReference, date, time;
  // Time of the first sample, counted in samples. It is 64 bits wide because a day at a high rate
  // exceeds 32 bits.
  std::uint64_t timeReference = 0;
};

// The bext chunk as the file holds it (EBU Tech 3285 layout).
bool readBroadcastWave(const std::string& file, BroadcastWaveFields& fields) {
  const std::string bytes = readFile(file);
  // Text fields have a fixed width and are filled up with zero bytes. A field that uses its full
  // width has no zero byte; find then gives npos and substr keeps the whole field.
  auto text = [&bytes](std::size_t at, std::size_t length) {
    std::string field = bytes.substr(at, length);
    return field.substr(0, field.find('\0'));
  };
  // Starts behind "RIFF", the size and "WAVE", 12 bytes in all, and needs 8 more bytes for a
  // chunk's name and size before it reads them.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size = 0;
    // Copied byte for byte, as the position in the string need not be aligned. The value is right
    // on a little-endian host, which is the order in the file.
    std::memcpy(&size, bytes.data() + at + 4, 4);
    // The fields read below take 256 + 32 + 32 + 10 + 8 + 8 = 346 bytes. Checking for them first
    // keeps substr and memcpy inside the file's bytes.
    if (bytes.compare(at, 4, "bext") == 0 && at + 8 + 346 <= bytes.size()) {
      const std::size_t body = at + 8;
      fields.description = text(body, 256);
      fields.originator = text(body + 256, 32);
      fields.originatorReference = text(body + 288, 32);
      fields.date = text(body + 320, 10);
      fields.time = text(body + 330, 8);
      // The format stores a low and a high 32-bit half in that order, which on a little-endian
      // host is one 64-bit number.
      std::memcpy(&fields.timeReference, bytes.data() + body + 338, 8);
      return true;
    }
    // Chunks start at even positions: a body of 5 bytes is followed by one byte of padding, so the
    // step is 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return false;
}

TEST_F(FileProcessorProgram, BroadcastWaveFieldsAreKept) {
  const std::string input = path("take.wav");
  // The time reference is 1728000000 / 48000 = 36000 s, ten hours. It only keeps this meaning if
  // the output has the same rate, as it does here.
  ASSERT_TRUE(runFfmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -ac 2 -metadata "
                        "description='Morning news' -metadata originator='Studio 3' -metadata "
                        "originator_reference=REF123 -metadata origination_date=2024-05-01 -metadata "
                        "origination_time=06:00:00 -metadata time_reference=1728000000 -write_bext 1 '" +
                        input + "'"));
  BroadcastWaveFields in;
  // Confirms that ffmpeg wrote the chunk at all, so that a later failure points to the program and
  // not to the input.
  ASSERT_TRUE(readBroadcastWave(input, in));
  const ChildResult result = process({input});
  ASSERT_EQ(result.status, 0) << result.err;
  BroadcastWaveFields out;
  ASSERT_TRUE(readBroadcastWave(path("take-TOLVEX.wav"), out));
  // Checked against the literal and then against the input: the first shows that the number was
  // stored as asked, the second that the program did not change it.
  EXPECT_EQ(out.timeReference, 1728000000u);
  EXPECT_EQ(out.timeReference, in.timeReference);
  EXPECT_EQ(out.description, "Morning news");
  EXPECT_EQ(out.originator, "Studio 3");
  EXPECT_EQ(out.originatorReference, in.originatorReference);
  EXPECT_EQ(out.date, in.date);
  EXPECT_EQ(out.time, in.time);
}

}  // namespace
}  // namespace file_test
