#include "stream_processor/test_signal.h"

#include <Eigen/Core>
#include <algorithm>
#include <cstdlib>

namespace vornix {

namespace {

constexpr double kChunkLastFrameOffsetSeconds = 63.0 / 48000.0;
constexpr float kChunkSeconds = 0.00133333332f;      // 64/48000
constexpr float kSineRadiansPerSecond = 0.130899698f;
// Start of the chunk that ends at about 1 s: 1 s less one chunk.
constexpr float kOneSecondChunkStart = 0.998666644f;
constexpr float kRandomScale = 1.0f / 1073741824.0f;  // 2^-30

using ChunkTimes = Eigen::Array<float, TestSignal::kChunkFrames, 1>;

void fillSilence(float* frames) {
  for (int sample = 0; sample < 2 * TestSignal::kChunkFrames; ++sample) frames[sample] = 0.0f;
}

// Eigen's vectorised sine works on four frames at a time.
void fillSine(float* frames, float chunkStart) {
  const float chunkEnd = static_cast<float>(static_cast<double>(chunkStart) + kChunkLastFrameOffsetSeconds);
  const ChunkTimes times = ChunkTimes::LinSpaced(TestSignal::kChunkFrames, chunkStart, chunkEnd);
  const ChunkTimes values = (times * kSineRadiansPerSecond).sin();
  for (int frame = 0; frame < TestSignal::kChunkFrames; ++frame) {
    frames[2 * frame] = values[frame];
    frames[2 * frame + 1] = values[frame];
  }
}

}  // namespace

TestSignal::TestSignal(std::int32_t testNumber) : testNumber_(testNumber) {
  pattern_.fill(-1.0f);
  pattern_[71] = 1.11f;
  pattern_[72] = -1.11f;
  pattern_[73] = 1.0f;
}

const char* TestSignal::description() const {
  switch (testNumber_) {
    case 1:
      return " seconds audio (1s sine, silence)...";
    case 2:
      return " seconds audio (~1s silence, +/- stereo impulse level 2., silence)...";
    case 3:
      return " seconds audio (specific test lookahead)...";
    case 4:
      return " seconds audio (random)...";
    default:
      return " seconds audio (sine)...";
  }
}

void TestSignal::fill(float* frames) {
  switch (testNumber_) {
    case 1:
      if (chunkStart_ < kOneSecondChunkStart) {
        fillSine(frames, chunkStart_);
      } else {
        fillSilence(frames);
      }
      break;
    case 2: {
      fillSilence(frames);
      const float chunkEnd = static_cast<float>(static_cast<double>(chunkStart_) + kChunkLastFrameOffsetSeconds);
      // The first chunk that reaches 1 s (by its end or, with the float clock
      // just short of it, by its start) carries the impulse, and only one.
      if (!impulseDone_ && (chunkEnd >= 1.0f || chunkStart_ >= kOneSecondChunkStart)) {
        frames[0] = 2.0f;
        frames[1] = 1.2f;
        frames[2] = -2.0f;
        frames[3] = -1.2f;
        impulseDone_ = true;
      }
      break;
    }
    case 3:
      fillLookahead(frames);
      break;
    case 4:
      for (int sample = 0; sample < 2 * kChunkFrames; ++sample) {
        frames[sample] = static_cast<float>(std::rand()) * kRandomScale - 1.0f;
      }
      break;
    default:
      fillSine(frames, chunkStart_);
      break;
  }
}

void TestSignal::fillLookahead(float* frames) {
  for (int frame = 0; frame < kChunkFrames; ++frame) {
    frames[2 * frame] = pattern_[frame];
    frames[2 * frame + 1] = pattern_[frame];
  }
  // Positions 64..112 move to 0..48; 49..112 are refilled from 0..63 in
  // ascending order, reading values this refill has just written, which keeps
  // the 49-frame period going.
  for (int position = 0; position + kChunkFrames < kPatternLength; ++position) {
    pattern_[position] = pattern_[position + kChunkFrames];
  }
  for (int position = 49; position < kPatternLength; ++position) {
    pattern_[position] = pattern_[position - 49];
  }
}

std::uint64_t TestSignal::chunksFor(long seconds) {
  constexpr std::uint64_t kChunksPerSecond = 48000 / kChunkFrames;
  // Beyond any run that could end: keeps the product in range.
  constexpr long kLongestRunSeconds = 1'000'000'000'000L;
  if (seconds <= 0) return 0;
  return static_cast<std::uint64_t>(std::min(seconds, kLongestRunSeconds)) * kChunksPerSecond;
}

void TestSignal::advance() { chunkStart_ += kChunkSeconds; }

}  // namespace vornix
