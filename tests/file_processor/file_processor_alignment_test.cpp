// What comes out of the file processor against what went in, decoded with
// ffmpeg: every input frame, no more, at the right place, at every rate and
// in every format, through the real program and the stand-in library with
// several delays (at unity gain its output is the input delayed exactly).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "media_tools.h"
#include "program_fixture.h"

namespace file_test {
namespace {

namespace fs = std::filesystem;

// Two tones per channel well inside the passband of the rate and of the
// 48000 Hz processing (1.23 % and 21 % of the lower of the two) and under the
// limiter's ceiling: a shift of one frame shows as a large difference,
// resampling twice as a tiny one.
std::string twoTones(int rate, long frames) {
  const double band = std::min(rate, 48000);
  const double low = band * 0.0123;
  const double high = band * 0.21;
  const std::string left = "0.25*sin(2*PI*" + std::to_string(low) + "*t)+0.25*sin(2*PI*" + std::to_string(high) + "*t)";
  const std::string right =
      "0.25*sin(2*PI*" + std::to_string(low) + "*t+1)+0.25*sin(2*PI*" + std::to_string(high) + "*t+2)";
  return "-f lavfi -i 'aevalsrc=exprs=" + left + "|" + right + ":sample_rate=" + std::to_string(rate) +
         "' -af atrim=end_sample=" + std::to_string(frames);
}

std::vector<std::string> delayArgument(int delay) { return {"-a", "ESTIMATED_DELAY_FRAMES=" + std::to_string(delay)}; }

class Alignment : public FileProcessorProgram {
 protected:
  // Runs the program on `input` with the library delay, writing `output`.
  void convert(const std::string& input, const std::string& output, int delay) {
    std::vector<std::string> arguments = delayArgument(delay);
    arguments.insert(arguments.end(), {"-W", output, input});
    const ChildResult result = process(arguments);
    ASSERT_TRUE(result.exited) << result.err;
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("Internal bug"), std::string::npos) << result.err;
  }
};

// ---- every input frame comes out, at the input's rate -----------------------------

struct RateDelayCase {
  int rate;
  int delay;
};

class RateAndDelay : public Alignment, public ::testing::WithParamInterface<RateDelayCase> {};

TEST_P(RateAndDelay, WavAndFlacOutputsHoldExactlyTheInputAligned) {
  const auto [rate, delay] = GetParam();
  // A length that is no multiple of any chunk or frame size.
  const long frames = rate / 5 + 37;
  const std::string input = path("in.wav");
  ASSERT_TRUE(runFfmpeg(twoTones(rate, frames) + " -c:a pcm_s16le '" + input + "'"));
  const std::vector<std::int16_t> expected = decodeStereoS16(input);
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(frames) * 2);

  for (const char* extension : {"wav", "flac"}) {
    SCOPED_TRACE(extension);
    const std::string output = path(std::string("out.") + extension);
    ASSERT_NO_FATAL_FAILURE(convert(input, output, delay));
    const std::vector<std::int16_t> produced = decodeStereoS16(output);
    EXPECT_EQ(probe(output, "stream=sample_rate"), std::to_string(rate));
    ASSERT_EQ(produced.size() / 2, expected.size() / 2) << "frames out minus frames in";
    if (rate == 48000) {
      EXPECT_EQ(produced, expected);
      continue;
    }
    EXPECT_EQ(bestLag(produced, expected, 8), 0);
    EXPECT_LT(relativeError(produced, expected), 1e-4);
  }
}

std::vector<RateDelayCase> everyRateAndDelay() {
  std::vector<RateDelayCase> cases;
  for (const int rate : {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 192000}) {
    for (const int delay : {0, 1, 63, 64, 100, 240, 250, 4800}) cases.push_back({rate, delay});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Rates, RateAndDelay, ::testing::ValuesIn(everyRateAndDelay()), [](const auto& info) {
  return "Rate" + std::to_string(info.param.rate) + "Delay" + std::to_string(info.param.delay);
});

struct ShortCase {
  int rate;
  long frames;
};

class ShortInput : public Alignment, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortInput, KeepsItsLength) {
  const auto [rate, frames] = GetParam();
  const std::string input = path("in.wav");
  ASSERT_TRUE(runFfmpeg(twoTones(rate, frames) + " -c:a pcm_s16le '" + input + "'"));
  const std::string output = path("out.wav");
  ASSERT_NO_FATAL_FAILURE(convert(input, output, 240));
  EXPECT_EQ(decodeStereoS16(output).size(), static_cast<std::size_t>(frames) * 2);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ShortInput,
                         ::testing::Values(ShortCase{8000, 1}, ShortCase{8000, 4097}, ShortCase{44100, 1},
                                           ShortCase{44100, 63}, ShortCase{44100, 4097}, ShortCase{96000, 2},
                                           ShortCase{96000, 4097}),
                         [](const auto& info) {
                           return "Rate" + std::to_string(info.param.rate) + "Frames" +
                                  std::to_string(info.param.frames);
                         });

// ---- unsigned 8-bit input -------------------------------------------------------------

struct EightBitCase {
  int rate;
  int delay;
  int largestDifference;  // in 16-bit steps; one 8-bit step is 256
};

class EightBit : public Alignment, public ::testing::WithParamInterface<EightBitCase> {};

// Silence in unsigned 8-bit audio is 128, not 0: anything that pads the input
// with zero bytes feeds the limiter full-scale -1 and clicks at the end.
TEST_P(EightBit, EndsWithoutClick) {
  const auto [rate, delay, allowed] = GetParam();
  const std::string input = path("in.wav");
  ASSERT_TRUE(runFfmpeg(twoTones(rate, rate / 4 + 11) + " -c:a pcm_u8 '" + input + "'"));
  const ChildResult result = process([&] {
    std::vector<std::string> arguments = delayArgument(delay);
    arguments.push_back(input);
    return arguments;
  }());
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string output = path("in-TOLVEX.wav");
  EXPECT_EQ(probe(output, "stream=codec_name"), "pcm_u8");
  const std::vector<std::int16_t> produced = decodeStereoS16(output);
  const std::vector<std::int16_t> expected = decodeStereoS16(input);
  ASSERT_EQ(produced.size(), expected.size());
  EXPECT_LE(largestDifference(produced, expected), allowed);
}

INSTANTIATE_TEST_SUITE_P(Formats, EightBit,
                         ::testing::Values(EightBitCase{48000, 100, 0}, EightBitCase{48000, 240, 0},
                                           EightBitCase{44100, 100, 512}, EightBitCase{44100, 240, 512}),
                         [](const auto& info) {
                           return "Rate" + std::to_string(info.param.rate) + "Delay" +
                                  std::to_string(info.param.delay);
                         });

// ---- decoders that hold audio back ---------------------------------------------------------

struct DecoderCase {
  const char* name;
  const char* encode;  // ffmpeg output arguments for the input
  const char* inputName;
};

class HeldBackAudio : public Alignment, public ::testing::WithParamInterface<DecoderCase> {};

// The output (WAV, so at the decoder's rate with nothing added by an
// encoder) holds what ffmpeg itself decodes from the input, to the frame.
TEST_P(HeldBackAudio, OutputHoldsWhatFfmpegDecodes) {
  const DecoderCase& c = GetParam();
  const std::string input = path(c.inputName);
  ASSERT_TRUE(runFfmpeg(twoTones(44100, 30011) + " " + c.encode + " '" + input + "'"));
  const std::string output = path("out.wav");
  ASSERT_NO_FATAL_FAILURE(convert(input, output, 240));
  const std::vector<std::int16_t> decoded = decodeStereoS16(input);
  ASSERT_FALSE(decoded.empty());
  EXPECT_EQ(decodeStereoS16(output).size() / 2, decoded.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, HeldBackAudio,
    ::testing::Values(DecoderCase{"Wmav2", "-c:a wmav2", "in.wma"}, DecoderCase{"Wav", "-c:a pcm_s16le", "in.wav"},
                      DecoderCase{"Flac", "-c:a flac", "in.flac"}, DecoderCase{"Mp3", "-c:a libmp3lame", "in.mp3"},
                      DecoderCase{"Vorbis", "-c:a libvorbis", "in.ogg"},
                      DecoderCase{"Opus", "-c:a libopus", "in.opus"}, DecoderCase{"Aac", "-c:a aac", "in.m4a"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- MP3 output ---------------------------------------------------------------------------------

struct Mp3Case {
  const char* name;
  int rate;
  const char* inputName;
  const char* inputEncode;
  const char* outputArgument;  // -W value, "" = automatic
  const char* outputName;
};

class Mp3Output : public Alignment, public ::testing::WithParamInterface<Mp3Case> {};

// Decoders find the encoder's delay and padding only under the encoder's own
// name in the LAME/Info header; the output must decode as ffmpeg's own
// encode of the same audio does: aligned and as long.
TEST_P(Mp3Output, DecodesAlignedAndAsLongAsFfmpegsOwnEncode) {
  const Mp3Case& c = GetParam();
  const std::string input = path(c.inputName);
  ASSERT_TRUE(runFfmpeg(twoTones(c.rate, c.rate + 313) + " " + c.inputEncode + " '" + input + "'"));
  std::vector<std::string> arguments{input};
  if (*c.outputArgument != '\0') arguments = {"-W", path(c.outputArgument), input};
  const ChildResult result = process(arguments);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string output = path(c.outputName);
  EXPECT_EQ(probe(output, "stream_tags=encoder").find("TOLVEX"), std::string::npos);
  EXPECT_NE(probe(output, "format_tags=comment", "").find("TOLVEX VORNIX.ZQ v"), std::string::npos);

  const std::vector<std::int16_t> expected = decodeStereoS16(input);
  const std::string reference = path("reference.mp3");
  ASSERT_TRUE(runFfmpeg("-i '" + input + "' -c:a libmp3lame -b:a 320k '" + reference + "'"));
  const std::vector<std::int16_t> produced = decodeStereoS16(output);
  EXPECT_EQ(produced.size(), decodeStereoS16(reference).size());
  EXPECT_LE(std::abs(bestLag(produced, expected, 40)), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Names, Mp3Output,
    ::testing::Values(Mp3Case{"Automatic44100", 44100, "in.mp3", "-c:a libmp3lame -b:a 192k", "", "in-TOLVEX.mp3"},
                      Mp3Case{"Automatic48000", 48000, "in.mp3", "-c:a libmp3lame -b:a 192k", "", "in-TOLVEX.mp3"},
                      Mp3Case{"Named44100", 44100, "in.wav", "-c:a pcm_s16le", "x.mp3", "x.mp3"},
                      Mp3Case{"Named48000", 48000, "in.wav", "-c:a pcm_s16le", "x.mp3", "x.mp3"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace file_test
