// The processor against its per-frame reference, bit for bit: randomized
// signals that go in and out of limiting (quiet stretches long enough for the
// limiter to come fully to rest, loud bursts, single spikes, NaN, infinities,
// denormals, signed zeros, samples right at the ceiling), with the gain and
// the ceiling changed between calls, over delays and chunk sizes that put
// block and delay-line edges everywhere, interleaved, planar, in place and
// overlapping.
#include "audio/processor.h"
#include "reference_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace vornix::stub {
namespace {

using testing_reference::ReferenceProcessor;
using Signal = std::vector<float>;  // interleaved stereo

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Stretches of different character, each a random length; quiet ones often
// long enough (several delay lengths plus the release) for the limiter to
// settle back to exact unity.
Signal mixedSignal(unsigned frames, unsigned seed) {
  std::mt19937 random(seed);
  auto uniform = [&](float low, float high) {
    return std::uniform_real_distribution<float>(low, high)(random);
  };
  auto pick = [&](unsigned count) { return static_cast<unsigned>(random() % count); };
  const float ceiling = 0.8912509f;  // -1 dBFS, the default
  Signal signal;
  signal.reserve(2 * std::size_t{frames});
  while (signal.size() < 2 * std::size_t{frames}) {
    const unsigned kind = pick(10);
    const unsigned length = kind < 4 ? 1 + pick(30000) : 1 + pick(3000);
    for (unsigned i = 0; i < length; ++i) {
      float left = 0.0f;
      float right = 0.0f;
      switch (kind) {
        case 0:
        case 1:  // quiet noise, the common case
          left = uniform(-0.2f, 0.2f);
          right = uniform(-0.2f, 0.2f);
          break;
        case 2:  // right up to the default ceiling
          left = uniform(-ceiling, ceiling);
          right = uniform(-ceiling, ceiling);
          break;
        case 3:  // silence, signed zeros and denormals
          left = pick(2) ? -0.0f : std::numeric_limits<float>::denorm_min() * pick(4);
          right = pick(2) ? 0.0f : -std::numeric_limits<float>::denorm_min();
          break;
        case 4:
        case 5:  // loud noise
          left = uniform(-4.0f, 4.0f);
          right = uniform(-2.0f, 2.0f);
          break;
        case 6:  // quiet bed with rare spikes, one channel at a time
          left = uniform(-0.1f, 0.1f);
          right = uniform(-0.1f, 0.1f);
          if (pick(500) == 0) (pick(2) ? left : right) = pick(2) ? 50.0f : -1.5f;
          break;
        case 7:  // exactly at, and one step above, the ceiling
          left = pick(2) ? ceiling : std::nextafter(ceiling, 2.0f);
          right = -left;
          break;
        case 8:  // bad samples in a quiet bed
          left = uniform(-0.2f, 0.2f);
          right = uniform(-0.2f, 0.2f);
          if (pick(200) == 0) {
            const float bad[] = {kNaN, kInf, -kInf, -kNaN, std::numeric_limits<float>::max()};
            (pick(2) ? left : right) = bad[pick(5)];
          }
          break;
        default:  // a slow ramp in and out of limiting
          left = right = 1.2f * std::sin(static_cast<float>(i) * 0.001f);
          break;
      }
      signal.push_back(left);
      signal.push_back(right);
    }
  }
  signal.resize(2 * std::size_t{frames});
  return signal;
}

// Noise of one level in a narrow band, so every sample is near it.
Signal constantish(unsigned frames, float level, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(0.9f * level, level);
  Signal signal(2 * std::size_t{frames});
  for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = (i % 3 ? 1.0f : -1.0f) * uniform(random);
  return signal;
}

Signal concat(Signal a, const Signal& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Settings a host may send while running, the odd ones included: a gain that
// makes the quiet stretches limit, a ceiling lowered below what is already in
// the delay line, non-finite values that must be ignored.
struct Settings {
  float gainDb;
  float ceilingDb;
};
constexpr Settings kSettings[] = {
    {0.0f, -1.0f}, {6.0f, -1.0f},  {-3.0f, -1.0f}, {0.0f, -12.0f}, {20.0f, -1.0f},
    {0.0f, 0.0f},  {0.0f, 3.0f},   {kNaN, -6.0f},  {-0.0f, kInf},  {0.5f, -0.5f},
    {0.0f, -60.0f}, {-40.0f, -1.0f}, {0.0f, -1.0f}, {0.0f, -1.0f}, {0.0f, -1.0f},
};

// kOverlapping: the output one frame past the input in the same buffer, so
// that each frame written overwrites the next frame's input before it is read.
enum class Mode { kInterleaved, kInPlace, kOverlapping, kPlanar, kPlanarInPlace, kAlternating };

const char* modeName(Mode mode) {
  switch (mode) {
    case Mode::kInterleaved: return "interleaved";
    case Mode::kInPlace: return "inplace";
    case Mode::kOverlapping: return "overlapping";
    case Mode::kPlanar: return "planar";
    case Mode::kPlanarInPlace: return "planarinplace";
    case Mode::kAlternating: return "alternating";
  }
  return "?";
}

struct ReferenceCase {
  Mode mode;
  unsigned delayFrames;
  unsigned chunkFrames;  // interleaved calls; planar calls are always 64
};

void PrintTo(const ReferenceCase& c, std::ostream* os) {
  *os << modeName(c.mode) << " delay " << c.delayFrames << " chunk " << c.chunkFrames;
}

bool sameBits(const float* a, const float* b, std::size_t count, std::size_t& first) {
  for (std::size_t i = 0; i < count; ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
      first = i;
      return false;
    }
  }
  return true;
}

// Settings to send before the first call that starts at or after a frame.
struct ScheduledSettings {
  std::size_t frame;
  Settings settings;
};

// Runs input through the processor and the reference side by side, call by
// call, and fails at the first sample whose bits differ.
void expectSameAsReference(const ReferenceCase& c, const Signal& input,
                           const std::vector<ScheduledSettings>& schedule) {
  const auto [mode, delay, chunk] = c;
  Processor processor(chunk, delay);
  ReferenceProcessor reference(chunk, delay);

  constexpr unsigned kPlanar = Processor::kPlanarFrames;
  Signal in(2 * std::max(chunk, kPlanar)), out(in.size()), referenceOut(in.size());
  float planarIn[2][kPlanar], planarOut[2][kPlanar];
  const float* planarInPointers[2] = {planarIn[0], planarIn[1]};
  float* planarOutPointers[2] = {planarOut[0], planarOut[1]};

  const std::size_t frames = input.size() / 2;
  auto next = schedule.begin();
  std::size_t frame = 0;
  for (unsigned call = 0; frame < frames; ++call) {
    for (; next != schedule.end() && next->frame <= frame; ++next) {
      processor.setInputGainDb(next->settings.gainDb);
      processor.setCeilingDb(next->settings.ceilingDb);
      reference.setInputGainDb(next->settings.gainDb);
      reference.setCeilingDb(next->settings.ceilingDb);
    }
    const bool planar = mode == Mode::kPlanar || mode == Mode::kPlanarInPlace ||
                        (mode == Mode::kAlternating && call % 2 == 1);
    const unsigned callFrames = planar ? kPlanar : chunk;
    const std::size_t samples = 2 * std::size_t{callFrames};
    std::fill(in.begin(), in.end(), 0.0f);
    std::copy_n(input.begin() + 2 * frame, std::min(samples, input.size() - 2 * frame), in.begin());

    if (planar) {
      for (unsigned i = 0; i < kPlanar; ++i) {
        planarIn[0][i] = in[2 * i];
        planarIn[1][i] = in[2 * i + 1];
      }
      if (mode == Mode::kPlanarInPlace) {
        float left[kPlanar], right[kPlanar];
        std::copy_n(planarIn[0], kPlanar, left);
        std::copy_n(planarIn[1], kPlanar, right);
        float* inOut[2] = {left, right};
        processor.processPlanar(inOut, inOut);
        std::copy_n(left, kPlanar, planarOut[0]);
        std::copy_n(right, kPlanar, planarOut[1]);
      } else {
        processor.processPlanar(planarInPointers, planarOutPointers);
      }
      for (unsigned i = 0; i < kPlanar; ++i) {
        out[2 * i] = planarOut[0][i];
        out[2 * i + 1] = planarOut[1][i];
      }
      reference.processPlanar(planarInPointers, planarOutPointers);
      for (unsigned i = 0; i < kPlanar; ++i) {
        referenceOut[2 * i] = planarOut[0][i];
        referenceOut[2 * i + 1] = planarOut[1][i];
      }
    } else if (mode == Mode::kOverlapping) {
      Signal shared(samples + 2), referenceShared(samples + 2);
      std::copy_n(in.begin(), samples, shared.begin());
      std::copy_n(in.begin(), samples, referenceShared.begin());
      processor.process(shared.data(), shared.data() + 2);
      reference.process(referenceShared.data(), referenceShared.data() + 2);
      std::copy_n(shared.begin() + 2, samples, out.begin());
      std::copy_n(referenceShared.begin() + 2, samples, referenceOut.begin());
    } else {
      reference.process(in.data(), referenceOut.data());
      if (mode == Mode::kInPlace) {
        out = in;
        processor.process(out.data(), out.data());
      } else {
        processor.process(in.data(), out.data());
      }
    }

    std::size_t first = 0;
    ASSERT_TRUE(sameBits(out.data(), referenceOut.data(), samples, first))
        << "call " << call << ", frame " << frame + first / 2 << ", channel " << first % 2
        << ": " << out[first] << " instead of " << referenceOut[first];
    frame += callFrames;
  }
}

class ReferenceTest : public testing::TestWithParam<ReferenceCase> {};

TEST_P(ReferenceTest, OutputIsBitIdenticalToThePerFrameReference) {
  const ReferenceCase c = GetParam();
  const unsigned frames = 150000;
  const Signal input =
      mixedSignal(frames, 1000 * c.delayFrames + c.chunkFrames + static_cast<unsigned>(c.mode));
  std::mt19937 random(c.delayFrames + 7 * c.chunkFrames);
  std::vector<ScheduledSettings> schedule;
  for (std::size_t frame = 0; frame < frames; frame += 1 + random() % 3000) {
    schedule.push_back({frame, kSettings[random() % std::size(kSettings)]});
  }
  expectSameAsReference(c, input, schedule);
}

// A ceiling lowered under what the delay line already holds, while what
// arrives next is under the new ceiling: the limiter is at rest and the
// frames still in the line must come out clamped, as frame by frame.
TEST_P(ReferenceTest, CeilingLoweredUnderTheDelayLineIsStillHard) {
  const ReferenceCase c = GetParam();
  const unsigned settle = 3 * 4801 + 4096;
  Signal input = concat(constantish(settle, 0.7f, 1), constantish(settle, 0.05f, 2));
  input = concat(input, constantish(settle, 0.7f, 3));
  const std::vector<ScheduledSettings> schedule = {
      {settle, {0.0f, -20.0f}},          // 0.1: the line holds 0.7
      {2 * settle, {0.0f, -1.0f}},       // back up: the 0.05 frames leave as they are
      {2 * settle + 1000, {-30.0f, -12.0f}},
  };
  expectSameAsReference(c, input, schedule);
}

std::vector<ReferenceCase> referenceCases() {
  std::vector<ReferenceCase> cases;
  for (const unsigned delay : {0u, 1u, 63u, 64u, 240u, 4800u}) {
    for (const unsigned chunk : {1u, 17u, 64u, 240u, 1024u}) {
      cases.push_back({Mode::kInterleaved, delay, chunk});
    }
    cases.push_back({Mode::kInPlace, delay, 64});
    cases.push_back({Mode::kInPlace, delay, 1000});
    cases.push_back({Mode::kOverlapping, delay, 64});
    cases.push_back({Mode::kPlanar, delay, 64});
    cases.push_back({Mode::kPlanarInPlace, delay, 64});
    cases.push_back({Mode::kAlternating, delay, 64});
    cases.push_back({Mode::kAlternating, delay, 100});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(ModesDelaysChunks, ReferenceTest, testing::ValuesIn(referenceCases()),
                         [](const auto& info) {
                           return std::string(modeName(info.param.mode)) + "_delay" +
                                  std::to_string(info.param.delayFrames) + "_chunk" +
                                  std::to_string(info.param.chunkFrames);
                         });

}  // namespace
}  // namespace vornix::stub
