// The processor's input gain and lookahead limiter, run on real signals and
// checked sample by sample: alignment, transparency below the ceiling, the
// ceiling itself, release back to unity, planar against interleaved, and
// settings changed while running.
#include "audio/processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <random>
#include <vector>

namespace vornix::stub {
namespace {

constexpr unsigned kRate = 48000;

using Signal = std::vector<float>;  // interleaved stereo

double ceilingLinear(double ceilingDb) { return std::pow(10.0, ceilingDb / 20.0); }

Signal noise(unsigned frames, float amplitude, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
  Signal signal(2 * std::size_t{frames});
  for (auto& sample : signal) sample = uniform(random);
  return signal;
}

Signal constant(unsigned frames, float left, float right) {
  Signal signal(2 * std::size_t{frames});
  for (unsigned i = 0; i < frames; ++i) {
    signal[2 * i] = left;
    signal[2 * i + 1] = right;
  }
  return signal;
}

Signal concat(Signal a, const Signal& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs the whole signal through in chunks (the tail padded with silence and
// cut off again) and returns the output.
Signal runInterleaved(Processor& processor, const Signal& input) {
  const std::size_t chunkSamples = 2 * std::size_t{processor.chunkFrames()};
  Signal output(input.size());
  Signal in(chunkSamples), out(chunkSamples);
  for (std::size_t start = 0; start < input.size(); start += chunkSamples) {
    const std::size_t count = std::min(chunkSamples, input.size() - start);
    std::fill(in.begin(), in.end(), 0.0f);
    std::copy_n(input.begin() + start, count, in.begin());
    processor.process(in.data(), out.data());
    std::copy_n(out.begin(), count, output.begin() + start);
  }
  return output;
}

Signal runPlanar(Processor& processor, const Signal& input) {
  constexpr unsigned n = Processor::kPlanarFrames;
  Signal output(input.size());
  float inLeft[n], inRight[n], outLeft[n], outRight[n];
  const float* in[2] = {inLeft, inRight};
  float* out[2] = {outLeft, outRight};
  const std::size_t frames = input.size() / 2;
  for (std::size_t start = 0; start < frames; start += n) {
    const std::size_t count = std::min<std::size_t>(n, frames - start);
    for (unsigned i = 0; i < n; ++i) {
      inLeft[i] = i < count ? input[2 * (start + i)] : 0.0f;
      inRight[i] = i < count ? input[2 * (start + i) + 1] : 0.0f;
    }
    processor.processPlanar(in, out);
    for (std::size_t i = 0; i < count; ++i) {
      output[2 * (start + i)] = outLeft[i];
      output[2 * (start + i) + 1] = outRight[i];
    }
  }
  return output;
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Index of the first sample that breaks "output = input delayed by delay,
// times gain, bit for bit", or -1.
long firstMismatch(const Signal& input, const Signal& output, unsigned delayFrames,
                   std::size_t fromSample = 0) {
  const std::size_t delaySamples = 2 * std::size_t{delayFrames};
  for (std::size_t i = fromSample; i < output.size(); ++i) {
    const float expected = i < delaySamples ? 0.0f : input[i - delaySamples];
    if (!sameBits(output[i], expected)) return static_cast<long>(i);
  }
  return -1;
}

void expectUnderCeiling(const Signal& output, double ceilingDb) {
  const double ceiling = ceilingLinear(ceilingDb);
  for (std::size_t i = 0; i < output.size(); ++i) {
    ASSERT_TRUE(std::isfinite(output[i])) << "sample " << i;
    ASSERT_LE(std::fabs(static_cast<double>(output[i])), ceiling) << "sample " << i;
  }
}

// ---------------------------------------------------------------- transparency

struct AlignmentCase {
  unsigned delayFrames;
  unsigned chunkFrames;
};

void PrintTo(const AlignmentCase& c, std::ostream* os) {
  *os << "delay " << c.delayFrames << ", chunk " << c.chunkFrames;
}

class TransparencyTest : public testing::TestWithParam<AlignmentCase> {};

TEST_P(TransparencyTest, QuietSignalComesOutBitIdenticalAndDelayed) {
  const auto [delay, chunk] = GetParam();
  Processor processor(chunk, delay);
  ASSERT_EQ(processor.delayFrames(), delay);
  // Peaks right up to the default ceiling of -1 dBFS (0.891), plus the
  // values whose bits a multiply would disturb.
  Signal input = noise(3 * delay + 5 * chunk + 77, 0.89f, delay + chunk);
  input[2] = -0.0f;
  input[5] = std::numeric_limits<float>::denorm_min();
  input[8] = static_cast<float>(ceilingLinear(-1.0)) * 0.99999f;

  const Signal output = runInterleaved(processor, input);
  EXPECT_EQ(firstMismatch(input, output, delay), -1);
}

INSTANTIATE_TEST_SUITE_P(DelaysAndChunks, TransparencyTest,
                         testing::Values(AlignmentCase{0, 64}, AlignmentCase{64, 64},
                                         AlignmentCase{240, 64}, AlignmentCase{1000, 64},
                                         AlignmentCase{240, 16}, AlignmentCase{240, 240},
                                         AlignmentCase{240, 256}, AlignmentCase{1000, 16},
                                         AlignmentCase{64, 256}, AlignmentCase{0, 16},
                                         AlignmentCase{4800, 256}),
                         [](const auto& info) {
                           return "delay" + std::to_string(info.param.delayFrames) + "_chunk" +
                                  std::to_string(info.param.chunkFrames);
                         });

TEST(ProcessorGain, InputGainScalesExactlyAndKeepsAlignment) {
  struct GainCase {
    float gainDb;
    float amplitude;  // stays under the ceiling after the gain
  };
  for (const GainCase c : {GainCase{-6.0f, 0.89f}, GainCase{6.0f, 0.44f}, GainCase{-60.0f, 1.0f}}) {
    SCOPED_TRACE(c.gainDb);
    Processor processor(64, 240);
    processor.setInputGainDb(c.gainDb);
    const Signal input = noise(2000, c.amplitude, 3);
    const Signal output = runInterleaved(processor, input);
    const float gain = static_cast<float>(std::pow(10.0, c.gainDb / 20.0));
    for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(output[i], 0.0f);
    for (std::size_t i = 480; i < output.size(); ++i) {
      ASSERT_NEAR(output[i], input[i - 480] * gain, 1e-6 * std::fabs(input[i - 480] * gain))
          << "sample " << i;
    }
  }
}

TEST(ProcessorGain, DelayAboveTheMaximumIsCapped) {
  Processor processor(64, 100000);
  EXPECT_EQ(processor.delayFrames(), Processor::kMaxDelayFrames);
  const Signal input = noise(6000, 0.5f, 9);
  EXPECT_EQ(firstMismatch(input, runInterleaved(processor, input), Processor::kMaxDelayFrames), -1);
}

TEST(ProcessorBuffers, AreAlignedAndHoldOneChunk) {
  for (unsigned chunk : {16u, 64u, 240u, 256u}) {
    Processor processor(chunk, 1000);  // longer than a chunk: silence comes out
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(processor.bufferIn()) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(processor.bufferOut()) % 64, 0u);
    // Writing the whole chunk must stay inside the buffers (checked by ASan).
    std::fill_n(processor.bufferIn(), 2 * chunk, 0.25f);
    processor.process(processor.bufferIn(), processor.bufferOut());
    EXPECT_EQ(processor.bufferOut()[2 * chunk - 1], 0.0f);
  }
}

TEST(ProcessorBuffers, InPlaceProcessingMatchesSeparateBuffers) {
  const Signal input = noise(4000, 3.0f, 11);
  Processor separate(64, 240), inPlace(64, 240);
  const Signal expected = runInterleaved(separate, input);
  Signal buffer = input;
  for (std::size_t start = 0; start + 128 <= buffer.size(); start += 128) {
    inPlace.process(&buffer[start], &buffer[start]);
  }
  ASSERT_EQ(buffer.size(), expected.size());
  for (std::size_t i = 0; i + 128 <= buffer.size(); ++i) {
    ASSERT_TRUE(sameBits(buffer[i], expected[i])) << "sample " << i;
  }
}

// --------------------------------------------------------------------- ceiling

enum class Loud { kNoise, kSquare, kImpulses, kRamp };

const char* loudName(Loud kind) {
  switch (kind) {
    case Loud::kNoise: return "noise";
    case Loud::kSquare: return "square";
    case Loud::kImpulses: return "impulses";
    case Loud::kRamp: return "ramp";
  }
  return "?";
}

struct CeilingSetup {
  const char* name;
  unsigned delayFrames;
  unsigned chunkFrames;
  float ceilingDb;
  float gainDb;
};

struct CeilingCase {
  Loud kind;
  CeilingSetup setup;
};

void PrintTo(const CeilingCase& c, std::ostream* os) {
  *os << loudName(c.kind) << " " << c.setup.name;
}

Signal loudSignal(Loud kind, unsigned chunkFrames) {
  const unsigned frames = 12000;
  if (kind == Loud::kNoise) return noise(frames, 4.0f, 21);
  Signal signal(2 * frames, 0.0f);
  if (kind == Loud::kSquare) {
    for (unsigned i = 0; i < frames; ++i) {
      const float level = (i / 37) % 2 ? 2.0f : -2.0f;
      signal[2 * i] = level;
      signal[2 * i + 1] = -0.5f * level;
    }
  } else if (kind == Loud::kImpulses) {
    // Single-frame spikes right before, on and after chunk boundaries, over a
    // quiet bed, one channel at a time.
    for (unsigned i = 0; i < frames; ++i) signal[2 * i] = signal[2 * i + 1] = 0.3f;
    for (unsigned edge = chunkFrames; edge + 1 < frames; edge += 5 * chunkFrames) {
      signal[2 * (edge - 1)] = 10.0f;
      signal[2 * edge + 1] = -8.0f;
      signal[2 * (edge + 1)] = 1000.0f;
    }
  } else {  // Loud::kRamp
    for (unsigned i = 0; i < frames; ++i) signal[2 * i] = signal[2 * i + 1] = 3.0f * i / frames;
  }
  return signal;
}

class CeilingTest : public testing::TestWithParam<CeilingCase> {};

TEST_P(CeilingTest, NeverExceededSampleBySample) {
  const auto& [kind, c] = GetParam();
  Processor processor(c.chunkFrames, c.delayFrames);
  processor.setCeilingDb(c.ceilingDb);
  processor.setInputGainDb(c.gainDb);
  const Signal output = runInterleaved(processor, loudSignal(kind, c.chunkFrames));
  expectUnderCeiling(output, c.ceilingDb);
  // A limiter, not a mute: the loud signal still comes out near the ceiling.
  float peak = 0.0f;
  for (float sample : output) peak = std::max(peak, std::fabs(sample));
  EXPECT_GT(peak, 0.5 * ceilingLinear(c.ceilingDb));
}

std::vector<CeilingCase> ceilingCases() {
  const CeilingSetup setups[] = {
      {"d240c64", 240, 64, -1.0f, 0.0f},      {"d0c64", 0, 64, -1.0f, 0.0f},
      {"d64c16", 64, 16, -6.0f, 0.0f},        {"d1000c256", 1000, 256, -0.1f, 0.0f},
      {"d240c240top", 240, 240, 0.0f, 0.0f},  {"d1c64", 1, 64, -20.0f, 0.0f},
      {"d240c64boost", 240, 64, -1.0f, 24.0f},
  };
  std::vector<CeilingCase> cases;
  for (Loud kind : {Loud::kNoise, Loud::kSquare, Loud::kImpulses, Loud::kRamp}) {
    for (const auto& setup : setups) cases.push_back({kind, setup});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Signals, CeilingTest, testing::ValuesIn(ceilingCases()),
                         [](const auto& info) {
                           return std::string(loudName(info.param.kind)) + "_" +
                                  info.param.setup.name;
                         });

TEST(ProcessorLimiter, GainIsLinkedAcrossChannelsAndRampsInAhead) {
  // Quiet bed with one loud frame on the left only.
  const unsigned delay = 240, peakFrame = 2000;
  Signal input = constant(4000, 0.25f, 0.25f);
  input[2 * peakFrame] = 2.0f;
  Processor processor(64, delay);
  const Signal output = runInterleaved(processor, input);
  const double ceiling = ceilingLinear(-1.0);

  const std::size_t out = peakFrame + delay;
  // The peak itself is scaled down to the ceiling, not clipped at it ...
  EXPECT_NEAR(output[2 * out], ceiling, 1e-6);
  // ... and the right channel of the same frame got the same gain.
  EXPECT_NEAR(output[2 * out + 1] / 0.25, output[2 * out] / 2.0, 1e-6);
  // The gain starts moving before the peak and ramps down steadily into it.
  EXPECT_LT(output[2 * (out - delay / 2)], 0.25f);
  EXPECT_GT(output[2 * (out - delay / 2)], output[2 * (out - 1) + 1]);
  for (std::size_t f = out - delay + 1; f <= out; ++f) {
    ASSERT_LE(output[2 * f + 1], output[2 * (f - 1) + 1]) << "frame " << f;
  }
  // Well before the lookahead the signal is untouched.
  EXPECT_EQ(output[2 * (out - delay - 2) + 1], 0.25f);
}

TEST(ProcessorLimiter, RecoversSmoothlyToExactlyUnity) {
  const unsigned delay = 240;
  const unsigned burstFrames = 4800, quietFrames = 2 * kRate;
  const Signal input = concat(concat(constant(1000, 0.5f, -0.5f), noise(burstFrames, 3.0f, 5)),
                              constant(quietFrames, 0.5f, -0.5f));
  Processor processor(64, delay);
  const Signal output = runInterleaved(processor, input);
  expectUnderCeiling(output, -1.0);

  // The applied gain, read off the constant left channel after the burst has
  // left the delay line, only rises and ends at exactly 1.
  const std::size_t firstQuiet = 1000 + burstFrames + delay;
  float previous = 0.0f;
  std::size_t unityFrame = 0;
  for (std::size_t f = firstQuiet; f < output.size() / 2; ++f) {
    const float gain = output[2 * f] / 0.5f;
    ASSERT_GE(gain, previous) << "frame " << f;
    ASSERT_LE(gain, 1.0f);
    previous = gain;
    if (gain == 1.0f && unityFrame == 0) unityFrame = f;
  }
  EXPECT_LT(output[2 * firstQuiet], 0.5f * 0.5f) << "the burst should have pulled the gain down";
  ASSERT_NE(unityFrame, 0u) << "gain never returned to unity";
  EXPECT_LT(unityFrame - firstQuiet, kRate) << "release takes too long";
  // From there on the output is the input again, bit for bit.
  EXPECT_EQ(firstMismatch(input, output, delay, 2 * unityFrame), -1);
}

TEST(ProcessorLimiter, BadSamplesNeverReachTheOutput) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Signal input = constant(2000, 0.5f, 0.5f);
  input[200] = nan;
  input[401] = inf;
  input[600] = -inf;
  input[801] = std::numeric_limits<float>::max();
  for (unsigned delay : {0u, 240u}) {
    SCOPED_TRACE(delay);
    Processor processor(64, delay);
    expectUnderCeiling(runInterleaved(processor, input), -1.0);
  }
}

// ---------------------------------------------------------- planar, settings

TEST(ProcessorPlanar, MatchesInterleavedBitForBit) {
  const Signal input = concat(noise(3000, 0.8f, 1), concat(noise(3000, 5.0f, 2), noise(6000, 0.8f, 3)));
  for (unsigned delay : {0u, 64u, 240u}) {
    SCOPED_TRACE(delay);
    Processor interleaved(64, delay), planar(64, delay);
    const Signal a = runInterleaved(interleaved, input);
    const Signal b = runPlanar(planar, input);
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(sameBits(a[i], b[i])) << "sample " << i;
  }
}

TEST(ProcessorPlanar, SharesStateWithInterleavedCalls) {
  // Alternating call kinds on one processor continue one signal seamlessly.
  const Signal input = noise(64 * 40, 4.0f, 8);
  Processor reference(64, 240), mixed(64, 240);
  const Signal expected = runInterleaved(reference, input);
  Signal output(input.size());
  float left[64], right[64], outLeft[64], outRight[64];
  const float* in[2] = {left, right};
  float* out[2] = {outLeft, outRight};
  for (std::size_t chunk = 0; chunk < 40; ++chunk) {
    const float* source = &input[chunk * 128];
    float* target = &output[chunk * 128];
    if (chunk % 2 == 0) {
      mixed.process(source, target);
      continue;
    }
    for (int i = 0; i < 64; ++i) {
      left[i] = source[2 * i];
      right[i] = source[2 * i + 1];
    }
    mixed.processPlanar(in, out);
    for (int i = 0; i < 64; ++i) {
      target[2 * i] = outLeft[i];
      target[2 * i + 1] = outRight[i];
    }
  }
  for (std::size_t i = 0; i < output.size(); ++i) {
    ASSERT_TRUE(sameBits(output[i], expected[i])) << "sample " << i;
  }
}

TEST(ProcessorSettings, ChangesBetweenCallsTakeEffect) {
  const unsigned delay = 240, chunk = 64;
  Processor processor(chunk, delay);
  EXPECT_EQ(processor.inputGainDb(), 0.0f);
  EXPECT_EQ(processor.ceilingDb(), -1.0f);
  Signal in = constant(chunk, 0.8f, -0.8f);
  Signal out(in.size());
  auto runChunks = [&](int count) {
    for (int i = 0; i < count; ++i) processor.process(in.data(), out.data());
  };

  runChunks(10);
  EXPECT_EQ(out[0], 0.8f);

  // Gain: frames already in the delay line keep the old gain; the first
  // frame fed after the change comes out delay frames later, scaled.
  processor.setInputGainDb(-6.0f);
  EXPECT_EQ(processor.inputGainDb(), -6.0f);
  const float scaled = 0.8f * static_cast<float>(std::pow(10.0, -6.0 / 20.0));
  Signal collected;
  for (int i = 0; i < 6; ++i) {
    runChunks(1);
    collected.insert(collected.end(), out.begin(), out.end());
  }
  EXPECT_EQ(collected[2 * (delay - 1)], 0.8f);
  EXPECT_FLOAT_EQ(collected[2 * delay], scaled);
  EXPECT_FLOAT_EQ(collected.back(), -scaled);

  // Ceiling: lowered below the signal, it holds from the very next call,
  // including the frames that were already waiting in the delay line.
  processor.setCeilingDb(-12.0f);
  EXPECT_EQ(processor.ceilingDb(), -12.0f);
  Signal afterCeiling;
  for (int i = 0; i < 20; ++i) {
    runChunks(1);
    afterCeiling.insert(afterCeiling.end(), out.begin(), out.end());
  }
  expectUnderCeiling(afterCeiling, -12.0);
  EXPECT_NEAR(afterCeiling.back(), -ceilingLinear(-12.0), 1e-4);

  // Non-finite settings are ignored, the last good ones stay.
  processor.setCeilingDb(std::numeric_limits<float>::quiet_NaN());
  processor.setInputGainDb(std::numeric_limits<float>::infinity());
  runChunks(5);
  Signal afterBad(out);
  expectUnderCeiling(afterBad, -12.0);
  EXPECT_NEAR(afterBad.back(), -ceilingLinear(-12.0), 1e-4);
}

}  // namespace
}  // namespace vornix::stub
