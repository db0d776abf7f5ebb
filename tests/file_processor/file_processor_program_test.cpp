// The file-processor program as a child process on real files made by ffmpeg.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "media_tools.h"
#include "program_fixture.h"
#include "vornix.h"

namespace file_test {
namespace {

namespace fs = std::filesystem;

// A quiet tone: far under the library's limiter ceiling, so the processed
// audio must equal the input.
const std::string kTone48 = "-f lavfi -i sine=frequency=997:sample_rate=48000:duration=1.3";

// Builds the comment that a run is expected to write into its output. The version comes from the
// library linked into the test, so the expectation follows a version change; it holds as long as
// the program reports the same version.
std::string commentOf(const std::string& preset = "Default") {
  return std::string("TOLVEX VORNIX.ZQ v") + vornix_GetVersion() + " [preset '" + preset + "']";
}

// ---- conversions ----------------------------------------------------------

enum class Match { BitExact, Close, LengthOnly };

// One row of the conversion table: how to make the input, how to call the program, and what
// ffprobe and the decoded samples must show afterwards.
struct ConversionCase {
  const char* name;
  const char* makeInput;  // ffmpeg arguments before the output name
  const char* inputName;
  const char* outputArgument;  // -W value, "" = automatic
  const char* outputName;
  const char* codec;
  const char* sampleRate;
  // How far the samples are compared. BitExact allows a difference of one 16-bit step, Close
  // bounds the error's energy against the signal's, and LengthOnly stops after the frame count.
  Match match;
  // The rows of kConversions all use 0, so encoder delay and padding must be fully compensated,
  // for the lossy formats too.
  int lengthToleranceFrames;  // at the output's rate
  // True where the comment is read back as a tag of the container. The Ogg and Opus rows have it
  // false, since those files hold their comments on the stream, and so does the raw MP2 row.
  bool commentInContainer;
  bool encoderTagInStream;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name for a
// failed case. Without it the struct would be shown as raw bytes.
void PrintTo(const ConversionCase& value, std::ostream* out) { *out << value.name; }

class Conversion : public FileProcessorProgram, public ::testing::WithParamInterface<ConversionCase> {};

// Makes the input, runs the program once, checks format and tags with ffprobe, then decodes both
// files to 16-bit stereo and compares them. The ASSERT lines stop the case early where a later
// step would have nothing to work on.
TEST_P(Conversion, KeepsLengthAudioAndTags) {
  const ConversionCase& c = GetParam();
  const std::string input = path(c.inputName);
  ASSERT_TRUE(runFfmpeg(std::string(c.makeInput) + " '" + input + "'"));
  std::vector<std::string> arguments{input};
  // With an empty outputArgument the program gets the input alone and picks the name itself, as in
  // in.wav giving in-TOLVEX.wav; outputName must then hold that automatic name.
  if (*c.outputArgument != '\0') arguments = {"-W", path(c.outputArgument), input};

  const ChildResult result = process(arguments);
  // Checked before the status, which means something only when the child ended by itself and was
  // not killed by a signal.
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string output = path(c.outputName);
  ASSERT_TRUE(fs::exists(output)) << result.err;

  EXPECT_EQ(probe(output, "stream=codec_name"), c.codec);
  EXPECT_EQ(probe(output, "stream=sample_rate"), c.sampleRate);
  // Two channels are expected for mono input as well: the WavMonoToStereoFlac row starts with one
  // channel and still must end with two.
  EXPECT_EQ(probe(output, "stream=channels"), "2");
  if (c.commentInContainer) {
    EXPECT_EQ(probe(output, "format_tags=comment", ""), commentOf());
  }
  if (c.encoderTagInStream) {
    EXPECT_EQ(probe(output, "stream_tags=encoder"), "TOLVEX VORNIX.ZQ");
  }

  // The reference is the input as the output's decoder sees it: same rate.
  const std::vector<std::int16_t> produced = decodeStereoS16(output);
  std::vector<std::int16_t> expected = decodeStereoS16(input);
  // Only a change of rate needs a separate reference. In the WavToOpus row 1.3 s are 57330 frames
  // at 44100 Hz but 62400 at 48000 Hz, so comparing with the raw input would report 5070 frames
  // too many.
  if (probe(input, "stream=sample_rate") != c.sampleRate) {
    const std::string resampled = path("reference.wav");
    ASSERT_TRUE(runFfmpeg("-i '" + input + "' -ac 2 -ar " + c.sampleRate + " '" + resampled + "'"));
    expected = decodeStereoS16(resampled);
  }
  // With an empty reference the sample loop would not run and a BitExact case could pass without
  // having compared anything.
  ASSERT_FALSE(expected.empty());
  // The vectors hold interleaved stereo samples, hence the division by two to get frames. The
  // casts come before the subtraction because an unsigned difference would wrap around when the
  // output is the shorter one.
  const long frameDifference = (static_cast<long>(produced.size()) - static_cast<long>(expected.size())) / 2;
  EXPECT_LE(std::labs(frameDifference), c.lengthToleranceFrames)
      << produced.size() / 2 << " frames out, " << expected.size() / 2 << " in";

  // These cases are done once the length is right; a lossy codec changes the samples themselves,
  // so a comparison by value would say nothing.
  if (c.match == Match::LengthOnly) return;
  // The length check above does not stop the test, so the two sizes can still differ here; the
  // smaller one keeps both indexes in range.
  const std::size_t compared = std::min(produced.size(), expected.size());
  int largest = 0;
  // Close wants the summed squared error under 1e-4 of the signal's, which is 1% in amplitude.
  // That also catches a shift: one frame at 997 Hz and 44100 Hz turns the phase by 0.142 rad,
  // giving an error energy of about 2% of the signal, 200 times the limit.
  double errorEnergy = 0;
  double signalEnergy = 0;
  for (std::size_t i = 0; i < compared; ++i) {
    const int difference = std::abs(produced[i] - expected[i]);
    largest = std::max(largest, difference);
    // Multiplied as double, since two 16-bit samples can be 65535 apart and the square of that
    // does not fit an int.
    errorEnergy += double(difference) * difference;
    signalEnergy += double(expected[i]) * expected[i];
  }
  // One step of tolerance leaves room for rounding in the conversions to and from 16 bits, but not
  // for a gain change or a shifted start.
  if (c.match == Match::BitExact) {
    EXPECT_LE(largest, 1) << "largest sample difference";
  } else {
    // Two resamplings: aligned and nearly equal (error 40 dB under the signal).
    EXPECT_LT(errorEnergy, signalEnergy * 1e-4);
  }
}

// The same tone at 44100 Hz, for the tests with video and for the damaged MP3.
const std::string kTone44 = "-f lavfi -i sine=frequency=997:sample_rate=44100:duration=1.3";
// Goes after a tone, which makes the tone ffmpeg's input 0 and the picture input 1; the leading
// space separates the two. Mapping the picture first makes it stream 0 and the audio stream 1, the
// indexes that the copy test checks. At 10 frames a second, 1.3 s give 13 video frames.
const std::string kVideo = " -f lavfi -i testsrc=size=64x48:rate=10:duration=1.3 -map 1:v -map 0:a -c:v mpeg4";

// Stereo rows at 48000 Hz with PCM or FLAC on both sides demand BitExact. The lossless rows at
// 44100 and 96000 Hz demand Close, and rows with a lossy codec only the length. The ffmpeg
// arguments are spelled out in full because makeInput is a plain pointer: a sum of std::string
// values would be gone before the test reads it.
const ConversionCase kConversions[] = {
    {"Wav48", "-f lavfi -i sine=frequency=997:sample_rate=48000:duration=1.3 -ac 2 -c:a pcm_s16le", "in.wav", "",
     "in-TOLVEX.wav", "pcm_s16le", "48000", Match::BitExact, 0, true, false},
    {"Flac48", "-f lavfi -i sine=frequency=997:sample_rate=48000:duration=1.3 -ac 2", "in.flac", "",
     "in-TOLVEX.flac", "flac", "48000", Match::BitExact, 0, true, false},
    {"WavMonoToStereoFlac", "-f lavfi -i sine=frequency=997:sample_rate=48000:duration=1.3 -ac 1", "mono.wav",
     "out.flac", "out.flac", "flac", "48000", Match::LengthOnly, 0, true, false},
    {"Wav44100", "-f lavfi -i sine=frequency=997:sample_rate=44100:duration=1.3 -ac 2", "in.wav", "",
     "in-TOLVEX.wav", "pcm_s16le", "44100", Match::Close, 0, true, false},
    {"Flac96000", "-f lavfi -i sine=frequency=997:sample_rate=96000:duration=1.3 -ac 2", "in.flac", "",
     "in-TOLVEX.flac", "flac", "96000", Match::Close, 0, true, false},
    {"Mp3Kept", "-f lavfi -i sine=frequency=997:sample_rate=44100:duration=1.3 -ac 2 -b:a 128k", "in.mp3", "",
     "in-TOLVEX.mp3", "mp3", "44100", Match::LengthOnly, 0, true, false},
    {"WavToMp3", "-f lavfi -i sine=frequency=997:sample_rate=48000:duration=1.3 -ac 2", "in.wav", "out.mp3",
     "out.mp3", "mp3", "48000", Match::LengthOnly, 0, true, false},
    {"OggVorbis", "-f lavfi -i sine=frequency=997:sample_rate=44100:duration=1.3 -ac 2 -c:a libvorbis", "in.ogg",
     "", "in-TOLVEX.ogg", "vorbis", "44100", Match::LengthOnly, 0, false, true},
    {"Opus", "-f lavfi -i sine=frequency=997:sample_rate=48000:duration=1.3 -ac 2 -c:a libopus", "in.opus", "",
     "in-TOLVEX.opus", "opus", "48000", Match::LengthOnly, 0, false, true},
    {"M4aAac", "-f lavfi -i sine=frequency=997:sample_rate=44100:duration=1.3 -ac 2 -c:a aac", "in.m4a", "",
     "in-TOLVEX.m4a", "aac", "44100", Match::LengthOnly, 0, true, false},
    {"WavToOpus", "-f lavfi -i sine=frequency=997:sample_rate=44100:duration=1.3 -ac 2", "in.wav", "out.opus",
     "out.opus", "opus", "48000", Match::LengthOnly, 0, false, true},
    // The MPEG audio reader is named like the MP3 writer, which takes no MP2.
    {"Mp2Kept", "-f lavfi -i sine=frequency=997:sample_rate=44100:duration=1.3 -ac 2 -c:a mp2", "in.mp2", "",
     "in-TOLVEX.mp2", "mp2", "44100", Match::LengthOnly, 0, false, false},
    // FLAC in NUT ends with an empty packet that only carries the final header.
    {"FlacInNut", "-f lavfi -i sine=frequency=997:sample_rate=48000:duration=1.3 -ac 2 -c:a flac", "in.nut",
     "out.wav", "out.wav", "pcm_s16le", "48000", Match::BitExact, 0, true, false},
};

// The row's name becomes the last part of the test name, so names must be unique within the table
// and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, Conversion, ::testing::ValuesIn(kConversions),
                         [](const auto& info) { return std::string(info.param.name); });

// Opus in Ogg keeps the decoder's planar float, which libopus does not take:
// the change of format is visible at VERB.
TEST_F(FileProcessorProgram, EncoderFormatChangeIsLogged) {
  // Input and output are both Opus, so the decoder's sample format meets the libopus encoder
  // without a change of codec in between.
  const std::string input = path("in.opus");
  ASSERT_TRUE(runFfmpeg(kTone48 + " -ac 2 -c:a libopus '" + input + "'"));
  // The flag -v is what brings VERB lines into the log; without it the search below would find
  // nothing.
  const ChildResult result = process({"-v", input});
  ASSERT_EQ(result.status, 0) << result.err;
  // The searched text ends at "using ", which leaves open the format that the program picks
  // instead of fltp.
  EXPECT_NE(result.err.find("VERB  Encoder libopus does not take sample format fltp, using "), std::string::npos)
      << result.err;
}

// ---- encoder bit rates --------------------------------------------------------

struct BitRateCase {
  const char* name;
  const char* makeInput;  // ffmpeg arguments before the input's name
  const char* inputName;
  const char* outputName;
  long streamBitRate;        // 0: the file's rate as the ffmpeg tool's for the same command
  const char* requiredLine;  // a line the log must hold, or nullptr
};

void PrintTo(const BitRateCase& value, std::ostream* out) { *out << value.name; }

// Gives the bit rate rows a suite of their own, on the same program fixture as the conversions.
class EncoderBitRate : public FileProcessorProgram, public ::testing::WithParamInterface<BitRateCase> {};

// A PCM input's rate (1411 kbit/s) means nothing to a lossy encoder, which
// then spends what it spends for the ffmpeg tool; a compressed input's rate is
// kept where the encoder takes it.
TEST_P(EncoderBitRate, IsTheInputsWhenCompressedElseTheEncodersDefault) {
  // Two ways to judge the result: a row with a fixed rate compares the audio stream's rate with
  // that number, and the others compare the whole file's rate with a file that the ffmpeg tool
  // makes from the same input.
  const BitRateCase& c = GetParam();
  const std::string input = path(c.inputName);
  ASSERT_TRUE(runFfmpeg(std::string(c.makeInput) + " '" + input + "'"));
  const std::string output = path(c.outputName);
  // The output name is given in each case, since the automatic name would keep the input's
  // extension and with it the format.
  const ChildResult result = process({"-W", output, input});
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.status, 0) << result.err;
  if (c.requiredLine != nullptr) {
    EXPECT_NE(result.err.find(c.requiredLine), std::string::npos) << result.err;
  }
  if (c.streamBitRate != 0) {
    // The leading "0" keeps std::stod from throwing when ffprobe prints nothing: an empty answer
    // reads as 0 and fails as a number, while "0128000" still reads as 128000. The 10% margin
    // accepts 115200 to 140800 for a 128000 row.
    EXPECT_NEAR(std::stod("0" + probe(output, "stream=bit_rate")), c.streamBitRate, c.streamBitRate * 0.1);
    return;
  }
  // The reference takes the output's extension, such as reference.eac3 for out.eac3, so that the
  // ffmpeg tool chooses its own muxer and default encoder for the same format.
  const std::string reference = path(std::string("reference") + fs::path(c.outputName).extension().string());
  ASSERT_TRUE(runFfmpeg("-i '" + input + "' '" + reference + "'"));
  // The container's rate is file size over duration. It includes headers and framing, so the
  // program's file below is measured by the same entry and not by its stream's rate.
  const double expected = std::stod("0" + probe(reference, "format=bit_rate", ""));
  // If ffprobe gave no rate for either file, the check below would compare 0 with 0 within 0 and
  // pass; this line makes that a failure.
  ASSERT_GT(expected, 0);
  EXPECT_NEAR(std::stod("0" + probe(output, "format=bit_rate", "")), expected, expected * 0.1);
}

// As 16-bit stereo WAV this is 44100 x 2 x 16 = 1411200 bit/s, the figure that a lossy encoder
// must not be asked for.
constexpr const char* kCdTone = "-f lavfi -i sine=frequency=997:sample_rate=44100:duration=3 -ac 2";
// The same tone coded at 128 kbit/s, for the rows that expect 128000 in the output whatever the
// new codec.
constexpr const char* kMp3At128k = "-f lavfi -i sine=frequency=997:sample_rate=44100:duration=3 -ac 2 -b:a 128k";

// Rows from WAV carry 0 and are measured against the ffmpeg tool; rows from MP3 carry 128000. The
// AAC row from WAV also requires a warning in the log, so it proves that the warning does not stop
// the run.
INSTANTIATE_TEST_SUITE_P(
    Encoders, EncoderBitRate,
    ::testing::Values(BitRateCase{"WavToMp2", kCdTone, "in.wav", "out.mp2", 0, nullptr},
                      BitRateCase{"WavToEac3", kCdTone, "in.wav", "out.eac3", 0, nullptr},
                      BitRateCase{"WavToWma", kCdTone, "in.wav", "out.wma", 0, nullptr},
                      BitRateCase{"WavToMp3", kCdTone, "in.wav", "out.mp3", 0, nullptr},
                      BitRateCase{"WavToAac", kCdTone, "in.wav", "out.m4a", 0, "WARN  Bad AAC encoding library"},
                      BitRateCase{"WavToOpus", kCdTone, "in.wav", "out.opus", 0, nullptr},
                      BitRateCase{"WavToVorbis", kCdTone, "in.wav", "out.ogg", 0, nullptr},
                      BitRateCase{"Mp3ToMp3", kMp3At128k, "in.mp3", "out.mp3", 128000, nullptr},
                      BitRateCase{"Mp3ToAac", kMp3At128k, "in.mp3", "out.m4a", 128000, nullptr},
                      BitRateCase{"Mp3ToMp2", kMp3At128k, "in.mp3", "out.mp2", 128000, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- other streams ----------------------------------------------------------

TEST_F(FileProcessorProgram, CopiesVideoStreamWithTimestampsAndAppendsComment) {
  // The input already has a comment, to show that the program's own text is added on a new line
  // below it and does not replace it.
  const std::string input = path("clip.mp4");
  ASSERT_TRUE(runFfmpeg(kTone44 + kVideo + " -c:a aac -metadata comment=hello '" + input + "'"));
  const ChildResult result = process({input});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string output = path("clip-TOLVEX.mp4");
  EXPECT_EQ(streamCount(output), 2);
  EXPECT_EQ(probe(output, "stream=codec_name", "v:0"), "mpeg4");
  EXPECT_EQ(probe(output, "stream=index", "v:0"), "0");
  EXPECT_EQ(probe(output, "stream=index", "a:0"), "1");
  // Frame count and duration are compared with the input's own values, not with literals, so the
  // check is about what the copy changed and not about how ffmpeg rounds.
  EXPECT_EQ(probe(output, "stream=nb_frames", "v:0"), probe(input, "stream=nb_frames", "v:0"));
  EXPECT_EQ(probe(output, "stream=duration", "v:0"), probe(input, "stream=duration", "v:0"));
  EXPECT_EQ(probe(output, "format_tags=comment", ""), "hello\n" + commentOf());
}

TEST_F(FileProcessorProgram, MatroskaKeepsVideoPacketTimes) {
  const std::string input = path("clip.mkv");
  ASSERT_TRUE(runFfmpeg(kTone44 + kVideo + " -c:a libvorbis '" + input + "'"));
  const ChildResult result = process({input});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string output = path("clip-TOLVEX.mkv");
  EXPECT_EQ(streamCount(output), 2);
  // The muxer may shift the whole file (its first audio packet starts before
  // zero); the video packets keep their spacing.
  auto spacing = [](const std::string& times) {
    // Turns ffprobe's list of times into milliseconds from the first one: 0.023, 0.123, 0.223
    // gives 0, 100, 200, the same as 0, 0.1, 0.2 would. A shift of the whole file drops out, and
    // rounding removes differences below half a millisecond.
    std::vector<long> steps;
    std::istringstream lines(times);
    double first = -1;
    // Reading stops at the first word that is not a number, so a packet without a time would cut
    // the list short; the count of 13 below shows that.
    for (double time; lines >> time;) {
      if (first < 0) first = time;
      steps.push_back(std::lround((time - first) * 1000));
    }
    return steps;
  };
  const std::vector<long> outputSteps = spacing(probe(output, "packet=pts_time", "v:0"));
  // 1.3 s at 10 frames a second. Without this count two empty lists would be equal and the next
  // check would pass.
  EXPECT_EQ(outputSteps.size(), 13u);
  EXPECT_EQ(outputSteps, spacing(probe(input, "packet=pts_time", "v:0")));
  EXPECT_EQ(probe(output, "stream_tags=encoder", "a:0"), "TOLVEX VORNIX.ZQ");
}

TEST_F(FileProcessorProgram, WavOutputDropsOtherStreams) {
  // The input holds video and FLAC audio, of which a WAV file can take the audio only. The run
  // must still end with status 0 and say in the log that something was lost.
  const std::string input = path("clip.mkv");
  ASSERT_TRUE(runFfmpeg(kTone44 + kVideo + " -c:a flac '" + input + "'"));
  const ChildResult result = process({"-W", path("out.wav"), input});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("WAV output -> single stream. Others are lost"), std::string::npos);
  EXPECT_EQ(streamCount(path("out.wav")), 1);
}

// ---- library delay at chunk boundaries ----------------------------------------

struct DelayCase {
  // The delay that the program is told to assume for the library, in frames.
  int delayFrames;
  // Length of the input in frames at 48000 Hz, the rate at which the test makes it.
  int inputFrames;
};

class LibraryDelay : public FileProcessorProgram, public ::testing::WithParamInterface<DelayCase> {};

// Proves that a delay is taken off at the start and made up at the end: the output must have the
// input's length and values, whether the delay is shorter or longer than the input.
TEST_P(LibraryDelay, OutputEqualsInputSampleForSample) {
  const auto [delayFrames, inputFrames] = GetParam();
  const std::string input = path("in.wav");
  // Noise and not a tone, because a shifted tone can look like itself again after whole periods
  // while noise shows a shift of a single frame. The fixed seed gives the same samples in each
  // run.
  ASSERT_TRUE(runFfmpeg("-f lavfi -i anoisesrc=sample_rate=48000:amplitude=0.2:seed=7 -ac 2 "
                        "-af atrim=end_sample=" + std::to_string(inputFrames) + " '" + input + "'"));
  // Five times v is needed for the VERB5 line that names the added silence.
  const ChildResult result =
      process({"-vvvvv", "-a", "ESTIMATED_DELAY_FRAMES=" + std::to_string(delayFrames), input});
  ASSERT_EQ(result.status, 0) << result.err;
  // The silence given to the library after the input: exactly its delay.
  EXPECT_NE(result.err.find("VERB5 In end: adding " + std::to_string(delayFrames) +
                            " samples at end to compensate all delays"),
            std::string::npos)
      << result.err;
  const std::vector<std::int16_t> expected = decodeStereoS16(input);
  // Makes sure that ffmpeg cut the input to the asked length before it serves as reference: 4801
  // frames are 9602 samples.
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(inputFrames) * 2);
  // Whole vectors are compared, so one frame too many at the end fails as well as a wrong value,
  // and the one-step tolerance of the conversion test does not apply.
  EXPECT_EQ(decodeStereoS16(path("in-TOLVEX.wav")), expected);
}

// The rows cover no delay, an odd length, and inputs shorter than the delay. With a delay of 240
// and one input frame, that frame comes out of the library only while the added silence goes in.
INSTANTIATE_TEST_SUITE_P(Boundaries, LibraryDelay,
                         ::testing::Values(DelayCase{0, 4800}, DelayCase{100, 4800}, DelayCase{128, 4801},
                                           DelayCase{240, 64}, DelayCase{240, 1}, DelayCase{4800, 1000},
                                           DelayCase{240, 48000}),
                         [](const auto& info) {
                           // Gives names such as Delay240Frames1; the pair of numbers is unique
                           // among the rows, as GoogleTest needs.
                           return "Delay" + std::to_string(info.param.delayFrames) + "Frames" +
                                  std::to_string(info.param.inputFrames);
                         });

// ---- standard input ------------------------------------------------------------

TEST_F(FileProcessorProgram, StandardInputToStandardOutput) {
  const std::string input = path("in.wav");
  ASSERT_TRUE(runFfmpeg(kTone48 + " -ac 2 '" + input + "'"));
  ChildOptions options;
  // The child reads the file as its standard input, which the argument "-" below selects. The
  // program thus has no input name to work with.
  options.stdinPath = input;
  options.environment.emplace_back("VORNIX_STUB_CALL_LOG", path("calls.log"));
  // An output name is given on purpose: with "-" as input the audio goes to standard output, and
  // the name must not lead to a file.
  const ChildResult result = process({"-W", path("ignored.wav"), "-"}, options);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(fs::exists(path("ignored.wav")));
  const std::string output = path("stdout.wav");
  {
    // The stream is a temporary that is destroyed at the end of this statement, so the bytes are
    // flushed and the file closed before it is decoded below.
    std::ofstream(output, std::ios::binary) << result.out;
  }
  EXPECT_EQ(decodeStereoS16(output), decodeStereoS16(input));
  // The call log shows that the library is told an input name for standard input too. The value
  // passed is not checked.
  EXPECT_NE(readFile(path("calls.log")).find("vornix_SetMetadata INPUT_FILENAME"), std::string::npos);
}

// ---- naming ----------------------------------------------------------------------

TEST_F(FileProcessorProgram, OutputDirectoryGetsInputName) {
  // The directory must exist before the run, since that is what tells the program to treat the -W
  // value as a folder. The file in it keeps the name song.wav without the -TOLVEX part of
  // automatic names.
  fs::create_directory(path("out"));
  const std::string input = path("song.wav");
  ASSERT_TRUE(runFfmpeg(kTone48 + " '" + input + "'"));
  const ChildResult result = process({"-W", path("out"), input});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::exists(path("out/song.wav")));
  EXPECT_NE(result.err.find("Output file chosen: " + path("out/song.wav")), std::string::npos);
}

struct RefusedCase {
  const char* name;
  const char* outputArgument;  // relative to the test directory; "" = same as input
  bool inputExists;
  // Text that the log must hold. Empty stands for the message about a missing input, which the
  // test builds itself because it contains the full path.
  const char* message;
};

class RefusedNames : public FileProcessorProgram, public ::testing::WithParamInterface<RefusedCase> {};

// A refusal must come before processing starts: own exit status, a clear message, no end-of-audio
// line, and an input file of unchanged size.
TEST_P(RefusedNames, EndWith255AndNoRun) {
  const RefusedCase& c = GetParam();
  const std::string input = path("in.wav");
  if (c.inputExists) {
    ASSERT_TRUE(runFfmpeg(kTone48 + " '" + input + "'"));
  }
  // Taken before the run, so that an input opened for writing and cut to nothing would be noticed
  // at the end. A missing input has no size to ask for.
  const auto before = c.inputExists ? fs::file_size(input) : 0;
  const std::string output = *c.outputArgument == '\0' ? input : path(c.outputArgument);
  const ChildResult result = process({"-W", output, input});
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.status, 255);
  std::string message = c.message;
  if (message.empty()) message = "Input file '" + input + "' does not exists";
  EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Error configuring input, quitting"), std::string::npos);
  // The log line for the end of a run must be absent, which shows that the refused name stopped
  // the program before a run began.
  EXPECT_EQ(result.err.find("Audio ended status"), std::string::npos);
  if (c.inputExists) {
    EXPECT_EQ(fs::file_size(input), before);
  }
}

// OwnDirectory names the folder of the input: with the input's own name added it is the same file
// under another spelling, so comparing the two names as text would not be enough to refuse it.
INSTANTIATE_TEST_SUITE_P(Names, RefusedNames,
                         ::testing::Values(RefusedCase{"SameFile", "", true, " in and out files are the same"},
                                           RefusedCase{"OwnDirectory", ".", true, " in and out files are the same"},
                                           RefusedCase{"MissingInput", "x.wav", false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- failures ------------------------------------------------------------------------

TEST_F(FileProcessorProgram, FailedInstanceEndsWith187WithoutOutput) {
  const std::string input = path("in.wav");
  ASSERT_TRUE(runFfmpeg(kTone48 + " '" + input + "'"));
  ChildOptions options;
  // Makes the library stub fail when the instance is created; the input file itself is good, so
  // the failure can come from nowhere else.
  options.environment.emplace_back("VORNIX_STUB_FAIL_INIT", "1");
  const ChildResult result = process({input}, options);
  ASSERT_TRUE(result.exited);
  // An exit status keeps the low eight bits of the code: -1414092869 leaves 187, the number in the
  // test's name. The full value is looked for in the log below.
  EXPECT_EQ(result.status, kAvErrorExitStatus);
  EXPECT_NE(result.err.find("Failed to create instance"), std::string::npos);
  EXPECT_NE(result.err.find("Audio ended status -1414092869"), std::string::npos);
  EXPECT_FALSE(fs::exists(path("in-TOLVEX.wav")));
}

TEST_F(FileProcessorProgram, WebServerThatDoesNotListenFailsTheInstance) {
  const std::string input = path("in.wav");
  ASSERT_TRUE(runFfmpeg(kTone48 + " '" + input + "'"));
  ChildOptions options;
  // The stub acts as if the http server did not come up. The port passed with -w is a free one, so
  // a port in use is not what makes the run fail.
  options.environment.emplace_back("VORNIX_STUB_WEB_NO_LISTEN", "http");
  const ChildResult result = process({"-w", std::to_string(freeLoopbackPort()), input}, options);
  EXPECT_EQ(result.status, kAvErrorExitStatus);
  EXPECT_NE(result.err.find("Error starting web server, aborting"), std::string::npos);
}

struct BrokenInputCase {
  const char* name;
  const char* make;  // shell command; $F is the input file
  const char* message;
};

class BrokenInput : public FileProcessorProgram, public ::testing::WithParamInterface<BrokenInputCase> {};

// The program must refuse each of these inputs by an ordinary exit, with the expected message
// exactly once in its log.
TEST_P(BrokenInput, EndsWith187AndAClearError) {
  const BrokenInputCase& c = GetParam();
  // The name ends in .mp3 whatever the content. The Matroska rows therefore pass -f matroska, as
  // ffmpeg would otherwise pick the format by the extension.
  const std::string input = path("in.mp3");
  ChildOptions shell;
  // The path reaches the shell as a variable, used inside double quotes in the scripts, so it
  // needs no quoting when the command is put together.
  shell.environment.emplace_back("F", input);
  ASSERT_EQ(runChild({"/bin/sh", "-c", c.make}, shell).status, 0);
  const ChildResult result = process({input});
  // A crash on broken input would end the child by a signal; the signal's number and the log are
  // shown instead of a bare status.
  ASSERT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  EXPECT_EQ(result.status, kAvErrorExitStatus);
  // Said once: the input is not opened again after a failure.
  std::size_t said = 0;
  for (std::size_t at = result.err.find(c.message); at != std::string::npos; at = result.err.find(c.message, at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BrokenInput,
    ::testing::Values(
        BrokenInputCase{"Garbage", "head -c 5000 /dev/urandom > \"$F\"", "Could not open input file"},
        BrokenInputCase{"Empty", ": > \"$F\"", "Could not open input file"},
        BrokenInputCase{"NoAudio",
                        "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=1 -c:v mpeg4 -f matroska \"$F\"",
                        "Input has no audio stream, no way to use it"},
        BrokenInputCase{"TwoAudioStreams",
                        "ffmpeg -nostdin -loglevel error -f lavfi -i sine=duration=1 -f lavfi -i sine=duration=1 "
                        "-map 0 -map 1 -f matroska \"$F\"",
                        "Input has multiple audio stream, no way to use it"},
        BrokenInputCase{"Directory", "rm -f \"$F\" && mkdir \"$F\"", "Could not open input file"}),
    [](const auto& info) { return std::string(info.param.name); });

// A WAV file written by hand: 8-bit mono, any rate its header claims.
void writeEightBitWav(const std::string& path, std::uint32_t rate, std::size_t frames) {
  std::string bytes = "RIFF";
  // RIFF numbers are little-endian. Shifting the bytes out one at a time gives that order on any
  // host.
  auto put32 = [&bytes](std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  auto put16 = [&bytes](std::uint16_t value) {
    bytes += static_cast<char>(value & 0xff);
    bytes += static_cast<char>(value >> 8);
  };
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for
  // the data header make 36, then the samples. For 65536 frames it is 65572.
  put32(static_cast<std::uint32_t>(36 + frames));
  bytes += "WAVEfmt ";
  put32(16);
  put16(1);  // PCM
  put16(1);  // mono
  put32(rate);
  // Equal to the rate because a frame is one byte here; another width or channel count would have
  // to change this field and the block align together.
  put32(rate);  // bytes per second
  put16(1);     // block align
  put16(8);     // bits per sample
  bytes += "data";
  // RIFF pads chunks of odd size with one byte, which is not written here, so callers should pass
  // an even number of frames.
  put32(static_cast<std::uint32_t>(frames));
  // Eight-bit WAV samples are unsigned around 128. This is a square wave of 168 and 88 that
  // changes every 8 frames.
  for (std::size_t i = 0; i < frames; ++i) bytes += static_cast<char>(128 + ((i / 8) % 2 == 0 ? 40 : -40));
  std::ofstream(path, std::ios::binary) << bytes;
}

// The bound on a run's peak memory. Under AddressSanitizer any run, with the
// leak check at its exit, already takes about 100 MiB.
#ifdef __SANITIZE_ADDRESS__
constexpr long kPeakMemoryKilobytes = 200 * 1024;
#else
// In kilobytes, the unit in which Linux reports ru_maxrss, so this is 100 MiB.
constexpr long kPeakMemoryKilobytes = 100 * 1024;
#endif

// Gives the peak of the largest single child that has been waited for, not a sum. The value does
// not fall while the test process lives, so a big child run earlier in the same process counts
// too.
long peakChildMemoryKilobytes() {
  struct rusage usage {};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

struct RateBoundCase {
  // What the header claims. The number of stored bytes is the same for each row, so this alone
  // decides how long the audio is.
  std::uint32_t rate;
  bool refused;
};

class InputRateBounds : public FileProcessorProgram, public ::testing::WithParamInterface<RateBoundCase> {};

// At 1 Hz one stored byte is a second of processed audio: such a header must
// not make a small file cost gigabytes. Rates outside 1000 to 768000 Hz are
// refused at once; the bounds themselves are processed.
TEST_P(InputRateBounds, RefusesOutsideAndProcessesTheBoundsWithBoundedMemory) {
  const auto [rate, refused] = GetParam();
  const std::string input = path("in.wav");
  // 65536 frames last 65536 s at 1 Hz, over 18 hours; at 48000 frames a second that would be about
  // 3.1 billion frames. At the accepted bounds the same bytes last 65.5 s and 0.085 s.
  writeEightBitWav(input, rate, 64 * 1024);
  const ChildResult result = process({input});
  ASSERT_TRUE(result.exited) << "signal " << result.signal;
  // Contains the rate itself, so the message must show the header's value and not a corrected one.
  const std::string refusal = "Input sample rate " + std::to_string(rate) + " Hz is outside";
  if (refused) {
    EXPECT_EQ(result.status, kAvErrorExitStatus);
    EXPECT_NE(result.err.find(refusal), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(path("in-TOLVEX.wav")));
  } else {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find(refusal), std::string::npos) << result.err;
    // The accepted bounds must come out at their own rate too, not at a nearby common one.
    EXPECT_EQ(probe(path("in-TOLVEX.wav"), "stream=sample_rate"), std::to_string(rate));
  }
  // Every child of this test so far is the program itself. An unrefused
  // 1 Hz header costs gigabytes.
  EXPECT_LT(peakChildMemoryKilobytes(), kPeakMemoryKilobytes);
}

// Both bounds are tested from either side, 999 with 1000 and 768000 with 768001, so an off-by-one
// in the comparison fails.
INSTANTIATE_TEST_SUITE_P(Headers, InputRateBounds,
                         ::testing::Values(RateBoundCase{1, true}, RateBoundCase{999, true},
                                           RateBoundCase{1000, false}, RateBoundCase{768000, false},
                                           RateBoundCase{768001, true}, RateBoundCase{10000000, true}),
                         [](const auto& info) { return "Rate" + std::to_string(info.param.rate); });

// Names of a folder's entries, sorted because the iterator's order is unspecified. Hidden and
// temporary files are listed as well, which is how the tests below notice leftovers.
std::vector<std::string> folderContents(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FileProcessorProgram, FailedConversionKeepsTheFileThatWasThere) {
  const std::string input = path("in.mp3");
  ASSERT_TRUE(runFfmpeg(kTone44 + " -ac 2 -b:a 128k '" + input + "'"));
  // Garbage in the middle: the decoder gives up half way.
  std::string bytes = readFile(input);
  // Overwrites 3000 bytes from the middle on; at 128 kbit/s the file is about 20800 bytes, so good
  // audio comes before and after. The second condition stops at the end of a shorter file.
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 3000 && i < bytes.size(); ++i) {
    // The same garbage in each run. The remainders are 0 to 250, so the byte 0xff, with which an
    // MPEG audio frame starts, does not occur in it.
    bytes[i] = static_cast<char>((i * 7919) % 251);
  }
  std::ofstream(input, std::ios::binary | std::ios::trunc) << bytes;
  const std::string output = path("out.wav");
  // Stands for a result of an earlier run. It must survive, which rules out opening the output
  // name for writing before the conversion has succeeded.
  std::ofstream(output) << "kept";

  const ChildResult result = process({"-W", output, input});
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.status, kAvErrorExitStatus) << result.err;
  EXPECT_EQ(readFile(output), "kept");
  // No half-written file under another name may stay in the folder after the failure either.
  EXPECT_EQ(folderContents(directory), (std::vector<std::string>{"in.mp3", "out.wav"}));
}

TEST_F(FileProcessorProgram, FinishedConversionLeavesOnlyTheOutput) {
  const std::string input = path("in.wav");
  ASSERT_TRUE(runFfmpeg(kTone48 + " -ac 2 '" + input + "'"));
  const std::string output = path("out.flac");
  std::ofstream(output) << "old";
  // Mode 0640, which a newly created file would not have under the common umask of 022; the check
  // at the end can thus tell kept permissions from default ones.
  fs::permissions(output, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  const ChildResult result = process({"-W", output, input});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(folderContents(directory), (std::vector<std::string>{"in.wav", "out.flac"}));
  EXPECT_EQ(probe(output, "stream=codec_name"), "flac");
  // The replaced file's permissions stay.
  EXPECT_EQ(fs::status(output).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// An output name that is a link: the file it points to gets the result, the
// link stays a link.
TEST_F(FileProcessorProgram, OutputThroughALinkReplacesItsTarget) {
  const std::string input = path("in.wav");
  ASSERT_TRUE(runFfmpeg(kTone48 + " -ac 2 '" + input + "'"));
  // The target lies in another folder than the link, so a result written beside the link, or a
  // temporary file left beside the target, can be told apart.
  fs::create_directory(path("store"));
  std::ofstream(path("store/target.wav")) << "old";
  fs::create_symlink(path("store/target.wav"), path("link.wav"));

  const ChildResult result = process({"-W", path("link.wav"), input});
  ASSERT_EQ(result.status, 0) << result.err;
  // Renaming a finished file onto the link's own name would replace the link with a plain file and
  // leave the target old.
  EXPECT_TRUE(fs::is_symlink(path("link.wav")));
  EXPECT_EQ(decodeStereoS16(path("store/target.wav")), decodeStereoS16(input));
  EXPECT_EQ(folderContents(path("store")), std::vector<std::string>{"target.wav"});
}

// The cut leaves half a FLAC frame, which the decoder refuses: the run fails
// in one clear line and leaves nothing behind.
TEST_F(FileProcessorProgram, TruncatedInputDoesNotCrash) {
  const std::string input = path("in.flac");
  ASSERT_TRUE(runFfmpeg(kTone48 + " -ac 2 '" + input + "'"));
  // Keeps the header and the first half of the frames, so the input opens normally and the error
  // comes in the middle of decoding.
  fs::resize_file(input, fs::file_size(input) / 2 + 7);
  const ChildResult result = process({input});
  ASSERT_TRUE(result.exited) << "signal " << result.signal;
  EXPECT_EQ(result.status, kAvErrorExitStatus) << result.err;
  EXPECT_NE(result.err.find("ERROR Could not decode frame: Invalid data found when processing input"),
            std::string::npos)
      << result.err;
  // Audio from before the cut had been decoded already, and still no output or temporary file may
  // remain.
  EXPECT_EQ(folderContents(directory), std::vector<std::string>{"in.flac"});
}

}  // namespace
}  // namespace file_test
