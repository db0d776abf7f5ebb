#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vornix.h"

namespace vornix {

// Feeds the library whole chunks from audio that arrives in blocks of any
// size, and hands the processed audio out in blocks of any size, converting
// from and to a raw sample format on the way. One 64-byte-aligned block is
// allocated and zero-filled at construction and never grows; add and get
// allocate nothing. Used only by the thread that runs the host.
class ChunkQueue {
 public:
  // The largest block a caller may wait for: with any chunk of up to this
  // size, `add` can always assemble that many processed frames behind
  // whatever rest of an earlier block is still in the ring, because the
  // ring holds one such block plus one chunk.
  static constexpr std::uint64_t kBlockFrames = 4096;
  static constexpr std::uint64_t kRingFrames = 2 * kBlockFrames;
  // As large as the largest chunk, so the rest of any chunk that can be
  // processed at all fits: with a smaller pre-buffer, chunks larger than it
  // would silently lose the earlier frames of a run of short blocks.
  static constexpr std::uint64_t kPreBufferFrames = kBlockFrames;
  static constexpr std::size_t kScratchABytes = 32768;
  static constexpr std::size_t kScratchBBytes = 65536;

  ChunkQueue();
  ChunkQueue(const ChunkQueue&) = delete;
  ChunkQueue& operator=(const ChunkQueue&) = delete;

  // Converts `frames` frames of `format` (stereo, or one channel when mono)
  // and processes every whole chunk of `instance` it can; a short rest waits
  // in the pre-buffer. Returns the frames at the end of the input not taken
  // because the output ring had no room for another chunk (0 = all taken).
  // Without an instance the frames only wait in the pre-buffer; with an
  // unknown format nothing is taken (the error is logged) and 0 is returned.
  std::uint64_t add(ProcessHandle instance, const void* data, std::uint64_t frames, int format,
                    bool mono);

  // Writes up to `frames` processed frames in `format` (at most kBlockFrames
  // in one call); returns how many.
  std::uint64_t get(void* out, std::uint64_t frames, int format, bool mono);

  // Pads the waiting input with silence to one chunk and processes it;
  // returns the silent frames added (0 when nothing waited, or when there is
  // no instance or no room in the ring).
  std::uint64_t flush(ProcessHandle instance);

  std::uint64_t ringCount() const { return ringCount_; }
  std::uint64_t preCount() const { return preCount_; }

 private:
  struct AlignedFree {
    void operator()(std::byte* block) const;
  };

  // Converts `frames` input frames into stereo floats at `destination`.
  void convertIn(const std::byte* source, float* destination, std::uint64_t frames, int format,
                 bool mono);
  // Moves `frames` frames from the head of the pre-buffer to `destination`.
  void takeFromPreBuffer(float* destination, std::uint64_t frames);
  // Converts the input into the pre-buffer; should it ever not fit (only for a
  // chunk larger than the ring, which is never processed), the latest frames
  // are kept.
  void storeInPreBuffer(const std::byte* source, std::uint64_t frames, std::uint64_t frameBytes,
                        int format, bool mono);
  void appendToRing(const float* source, std::uint64_t frames);

  std::unique_ptr<std::byte[], AlignedFree> block_;
  float* preBuffer_;
  float* ring_;
  float* scratchA_;
  float* scratchB_;
  std::uint64_t preRead_ = 0;
  std::uint64_t preWrite_ = 0;
  std::uint64_t preCount_ = 0;
  std::uint64_t ringRead_ = 0;
  std::uint64_t ringWrite_ = 0;
  std::uint64_t ringCount_ = 0;
};

}  // namespace vornix
