#pragma once

#include <array>
#include <cstdint>

namespace vornix {

// The synthetic stereo signals of the test mode, made 64 frames (one chunk at
// 48000 Hz) at a time. Frame times come from a single-precision chunk clock
// (which stops advancing after about 9 hours); how many chunks a run makes is
// counted in whole chunks instead (chunksFor).
//   1: sine for the first 749 chunks (about 1 s), then silence
//   2: silence with one +/- stereo impulse of level 2 in the chunk at 1 s
//   3: -1.0 with 1.11, -1.11, 1.0 at frames 71, 72, 73 + 49k (lookahead)
//   4: rand() noise in -1..1 (never seeded)
//   other: sin(0.130899698 * t), t in seconds
class TestSignal {
 public:
  static constexpr int kChunkFrames = 64;
  static constexpr int kPatternLength = 113;

  explicit TestSignal(std::int32_t testNumber);

  // The text logged after the duration, e.g. " seconds audio (random)...".
  const char* description() const;

  // Chunks in a run of `seconds` of audio (750 a second); 0 for none.
  static std::uint64_t chunksFor(long seconds);

  // Start time of the next chunk, in seconds.
  float chunkStart() const { return chunkStart_; }

  // Writes the next chunk (64 interleaved stereo frames) into `frames`.
  void fill(float* frames);

  // Moves the clock on by one chunk (64/48000 s in single precision).
  void advance();

 private:
  void fillLookahead(float* frames);

  std::int32_t testNumber_;
  float chunkStart_ = 0.0f;
  bool impulseDone_ = false;
  // The lookahead test's working pattern: each chunk takes the first 64
  // values, then the pattern is rotated by 64 within a 49-frame period.
  std::array<float, kPatternLength> pattern_{};
};

}  // namespace vornix
