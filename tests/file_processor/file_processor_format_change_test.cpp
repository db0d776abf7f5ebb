// Inputs whose audio format changes part way (concatenated MP3 and ADTS AAC,
// chained Ogg) and rates an encoder cannot take, through the real program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "media_tools.h"
#include "program_fixture.h"

namespace file_test {
namespace {

namespace fs = std::filesystem;

constexpr double kFirstTone = 440;
constexpr double kSecondTone = 660;
constexpr double kPartSeconds = 2;

// The input's duration in seconds as FFmpeg's decoder gives it: every decoded
// frame counted at the rate it is stamped with. Right for an input of one
// format only: the MPEG audio decoders stamp the first frame after a rate
// change with the rate before it.
long double decodedSeconds(const std::string& input) {
  const ChildResult shown = runChild({"/bin/sh", "-c",
                                      "ffmpeg -nostdin -hide_banner -i '" + input +
                                          "' -map 0:a:0 -af ashowinfo -f null - 2>&1"},
                                     ChildOptions{{}, "/dev/null", "", 60});
  static const std::regex kFrame(R"(rate:(\d+) nb_samples:(\d+))");
  long double seconds = 0;
  for (std::sregex_iterator it(shown.out.begin(), shown.out.end(), kFrame), end; it != end; ++it) {
    seconds += std::stold((*it)[2].str()) / std::stold((*it)[1].str());
  }
  return seconds;
}

double rms(const std::vector<double>& samples) {
  double energy = 0;
  for (double sample : samples) energy += sample * sample;
  return samples.empty() ? 0 : std::sqrt(energy / static_cast<double>(samples.size()));
}

// ---- a format change part way through the input -----------------------------

struct PartFormat {
  int rate;
  int channels;
};

struct FormatChangeCase {
  const char* name;
  const char* extension;
  const char* encoding;  // ffmpeg output options of each part
  PartFormat first;
  PartFormat second;
  // The parts' own lengths add up to the joined input's only where nothing
  // trims them (no encoder-delay header); FFmpeg's count of the joined input
  // is right where it stamps every frame with its own rate (not MPEG audio).
  bool lengthOfParts;
  int lengthToleranceFrames;
  const char* requiredLine;  // a line the log must hold, or nullptr
};

void PrintTo(const FormatChangeCase& value, std::ostream* out) { *out << value.name; }

class FormatChange : public FileProcessorProgram, public ::testing::WithParamInterface<FormatChangeCase> {
 protected:
  std::string makePart(const std::string& name, double tone, PartFormat format) {
    const std::string part = path(name + GetParam().extension);
    const bool made = runFfmpeg("-f lavfi -i sine=frequency=" + std::to_string(tone) +
                                ":sample_rate=" + std::to_string(format.rate) +
                                ":duration=" + std::to_string(kPartSeconds) + " -ac " +
                                std::to_string(format.channels) + " " + GetParam().encoding + " '" + part + "'");
    EXPECT_TRUE(made) << name;
    return part;
  }
};

// The parts joined byte for byte, as recorders and stream dumps make them:
// every 20 ms of each part keeps its own pitch, and the output is as long as
// the parts decoded one by one, at the output's one rate.
TEST_P(FormatChange, EveryPartKeepsItsPitchAndTheLengthIsExact) {
  const FormatChangeCase& c = GetParam();
  const std::string input = path(std::string("joined") + c.extension);
  const std::string first = makePart("first", kFirstTone, c.first);
  const std::string second = makePart("second", kSecondTone, c.second);
  ASSERT_TRUE(runChild({"/bin/sh", "-c", "cat '" + first + "' '" + second + "' > '" + input + "'"}).status == 0);
  const long double firstSeconds = decodedSeconds(first);
  const long double inputSeconds = c.lengthOfParts ? firstSeconds + decodedSeconds(second) : decodedSeconds(input);
  ASSERT_GT(firstSeconds, 0);
  ASSERT_GT(inputSeconds, firstSeconds);
  fs::remove(first);
  fs::remove(second);

  const std::string output = path("out.wav");
  const ChildResult result = process({"-v", "-W", output, input}, ChildOptions{{}, "/dev/null", "", 60});
  ASSERT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(leavesPartFile(directory));
  EXPECT_NE(result.err.find("VERB  Input format changed from "), std::string::npos) << result.err;
  if (c.requiredLine != nullptr) {
    EXPECT_NE(result.err.find(c.requiredLine), std::string::npos) << result.err;
  }

  const int rate = std::stoi("0" + probe(output, "stream=sample_rate"));
  ASSERT_GT(rate, 0);
  const std::vector<std::int16_t> produced = decodeStereoS16(output);
  EXPECT_NEAR(static_cast<double>(produced.size() / 2), std::round(inputSeconds * rate), c.lengthToleranceFrames);

  // 20 ms windows wholly inside one part and clear of the coding transient at
  // the joint; the parts' own padding is near silence and says nothing of
  // the pitch.
  const long window = rate / 50;
  const long joint = std::lround(firstSeconds * rate);
  std::vector<std::vector<double>> windows;
  double loudest = 0;
  for (long start = 0; start + window <= static_cast<long>(produced.size() / 2); start += window) {
    windows.push_back(leftChannel(produced, start, window));
    loudest = std::max(loudest, rms(windows.back()));
  }
  int checked = 0;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const long start = static_cast<long>(i) * window;
    const long transient = rate / 40;
    if ((start < joint + transient && start + window > joint - transient) || rms(windows[i]) < loudest / 4) continue;
    const double tone = start < joint ? kFirstTone : kSecondTone;
    EXPECT_NEAR(dominantFrequency(windows[i], rate, 5), tone, tone * 0.03) << "window at " << start << " of " << rate;
    ++checked;
  }
  EXPECT_GT(checked, static_cast<int>(windows.size()) * 3 / 4);
}

constexpr const char* kMp3 = "-c:a libmp3lame -id3v2_version 0 -write_xing 0";
// Each part with its ID3v2 tag and Info frame, as files joined with cat are.
constexpr const char* kTaggedMp3 = "-c:a libmp3lame";
constexpr const char* kVorbis = "-c:a libvorbis";
constexpr const char* kAdts = "-c:a aac -f adts";
constexpr int kMpegFrame = 1152;
constexpr const char* kSkippedTag = "WARN  Skipped an ID3v2 tag inside the audio";

const FormatChangeCase kFormatChanges[] = {
    {"Mp3StereoToMono", ".mp3", kMp3, {44100, 2}, {44100, 1}, true, 0, nullptr},
    {"Mp3RateUp", ".mp3", kMp3, {44100, 2}, {48000, 2}, true, 0, nullptr},
    {"Mp3MonoLowRateToStereo", ".mp3", kMp3, {22050, 1}, {44100, 2}, true, 0, nullptr},
    {"Mp3From8000To44100", ".mp3", kMp3, {8000, 1}, {44100, 1}, true, 0, nullptr},
    // FFmpeg counts the first frame of the second part at the first's rate.
    {"TaggedMp3RateDown", ".mp3", kTaggedMp3, {44100, 2}, {22050, 1}, false, kMpegFrame, kSkippedTag},
    {"Mp2HalfRateToFull", ".mp2", "-c:a mp2", {24000, 1}, {48000, 1}, true, 0, nullptr},
    {"OggStereoToMono", ".ogg", kVorbis, {44100, 2}, {44100, 1}, false, 0, nullptr},
    {"OggRateUp", ".ogg", kVorbis, {44100, 2}, {48000, 2}, false, 0, nullptr},
    {"OggMonoLowRateToStereo", ".ogg", kVorbis, {22050, 1}, {44100, 2}, false, 0, nullptr},
    {"AdtsStereoToMono", ".aac", kAdts, {44100, 2}, {44100, 1}, false, 0, nullptr},
    {"AdtsRateUp", ".aac", kAdts, {44100, 2}, {48000, 2}, false, 0, nullptr},
    {"AdtsMonoLowRateToStereo", ".aac", kAdts, {22050, 1}, {44100, 2}, false, 0, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Containers, FormatChange, ::testing::ValuesIn(kFormatChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- many short parts ------------------------------------------------------------

// Sixty MP3 parts of 20 ms, the rate and the channels changing at every
// joint: the output is as long as the parts decoded one by one.
TEST_F(FileProcessorProgram, ShortJoinedPartsKeepTheirLength) {
  constexpr int kParts = 60;
  const std::string input = path("joined.mp3");
  const std::string parts[] = {path("stereo.mp3"), path("mono.mp3")};
  const PartFormat formats[] = {{44100, 2}, {22050, 1}};
  long double partSeconds[2] = {};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(runFfmpeg("-f lavfi -i sine=frequency=1000:sample_rate=" + std::to_string(formats[i].rate) +
                          ":duration=0.02 -ac " + std::to_string(formats[i].channels) + " " + kMp3 + " '" +
                          parts[i] + "'"));
    partSeconds[i] = decodedSeconds(parts[i]);
    ASSERT_GT(partSeconds[i], 0);
  }
  std::string joined = "cat";
  long double seconds = 0;
  for (int i = 0; i < kParts; ++i) {
    joined += " '" + parts[i % 2] + "'";
    seconds += partSeconds[i % 2];
  }
  ASSERT_EQ(runChild({"/bin/sh", "-c", joined + " > '" + input + "'"}).status, 0);

  const std::string output = path("out.wav");
  const ChildResult result = process({"-W", output, input}, ChildOptions{{}, "/dev/null", "", 60});
  ASSERT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(leavesPartFile(directory));
  const int rate = std::stoi("0" + probe(output, "stream=sample_rate"));
  ASSERT_EQ(rate, 44100);
  // Within a frame: the two resamplings may round a joint to either side.
  EXPECT_NEAR(static_cast<double>(decodeStereoS16(output).size() / 2), std::round(seconds * rate), 1);
}

// ---- chained Ogg Opus with a new channel count -----------------------------------

// The stereo link's header reaches a decoder opened again for it: the second
// part keeps its stereo image (right = -left), the first stays centred.
TEST_F(FileProcessorProgram, ChainedOpusTakesTheNewLinksChannels) {
  const std::string mono = path("mono.opus");
  const std::string stereo = path("stereo.opus");
  ASSERT_TRUE(runFfmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -ac 1 -c:a libopus '" + mono +
                        "'"));
  ASSERT_TRUE(runFfmpeg("-f lavfi -i 'sine=frequency=660:sample_rate=48000:duration=2,pan=stereo|c0=c0|c1=-1*c0' "
                        "-c:a libopus '" + stereo + "'"));
  const std::string input = path("chained.opus");
  ASSERT_EQ(runChild({"/bin/sh", "-c", "cat '" + mono + "' '" + stereo + "' > '" + input + "'"}).status, 0);

  const std::string output = path("out.wav");
  const ChildResult result = process({"-v", "-W", output, input});
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("VERB  Audio decoder opened again for a new stream header (2 channels, 48000 Hz)"),
            std::string::npos)
      << result.err;
  const std::vector<std::int16_t> produced = decodeStereoS16(output);
  EXPECT_NEAR(static_cast<double>(produced.size() / 2), 4 * 48000, 48);
  auto correlation = [&produced](long first, long count) {
    double product = 0;
    double left = 0;
    double right = 0;
    for (long frame = first; frame < first + count && 2 * frame + 1 < static_cast<long>(produced.size()); ++frame) {
      product += double(produced[2 * frame]) * produced[2 * frame + 1];
      left += double(produced[2 * frame]) * produced[2 * frame];
      right += double(produced[2 * frame + 1]) * produced[2 * frame + 1];
    }
    return product / std::sqrt(left * right);
  };
  EXPECT_GT(correlation(24000, 48000), 0.99);
  EXPECT_LT(correlation(120000, 48000), -0.99);
}

// ---- a rate the encoder does not take ---------------------------------------

struct EncoderRateCase {
  const char* name;
  int inputRate;
  const char* output;
  const char* codec;
  int outputRate;
  bool renamed;  // a VERB line names the change
  // Raw AC-3 carries whole 1536-frame blocks after the encoder's 256 frames
  // of lead, with nothing telling a decoder where the audio ends.
  int blockSlack;
};

void PrintTo(const EncoderRateCase& value, std::ostream* out) { *out << value.name; }

class EncoderRate : public FileProcessorProgram, public ::testing::WithParamInterface<EncoderRateCase> {};

TEST_P(EncoderRate, TakesTheNearestRateTheEncoderHas) {
  const EncoderRateCase& c = GetParam();
  const std::string input = path("in.wav");
  const long inputFrames = 3 * c.inputRate / 2 + 7;
  ASSERT_TRUE(runFfmpeg("-f lavfi -i sine=frequency=997:sample_rate=" + std::to_string(c.inputRate) +
                        " -af atrim=end_sample=" + std::to_string(inputFrames) + " -ac 2 '" + input + "'"));
  const std::string output = path(c.output);
  const ChildResult result = process({"-v", "-W", output, input});
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.status, 0) << result.err;

  EXPECT_EQ(probe(output, "stream=codec_name"), c.codec);
  EXPECT_EQ(probe(output, "stream=sample_rate"), std::to_string(c.outputRate));
  const std::string line = "does not take sample rate " + std::to_string(c.inputRate) + " Hz, using " +
                           std::to_string(c.outputRate) + " Hz";
  EXPECT_EQ(result.err.find(line) != std::string::npos, c.renamed) << result.err;

  const long wanted = std::lround(static_cast<double>(inputFrames) * c.outputRate / c.inputRate);
  const long produced = static_cast<long>(decodeStereoS16(output).size() / 2);
  EXPECT_GE(produced, wanted);
  EXPECT_LE(produced, wanted + c.blockSlack);
}

constexpr int kAc3Slack = 256 + 1536;

const EncoderRateCase kEncoderRates[] = {
    {"Mp3From96000", 96000, "out.mp3", "mp3", 48000, true, 0},
    {"Mp3From192000", 192000, "out.mp3", "mp3", 48000, true, 0},
    {"Mp3Keeps44100", 44100, "out.mp3", "mp3", 44100, false, 0},
    {"Ac3From96000", 96000, "out.ac3", "ac3", 48000, true, kAc3Slack},
    {"Ac3From192000", 192000, "out.ac3", "ac3", 48000, true, kAc3Slack},
    {"Ac3Keeps44100", 44100, "out.ac3", "ac3", 44100, false, kAc3Slack},
};

INSTANTIATE_TEST_SUITE_P(Encoders, EncoderRate, ::testing::ValuesIn(kEncoderRates),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace file_test
