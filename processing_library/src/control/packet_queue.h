// The library's own packet queue: formatted stereo frames in, processed in
// whole chunks, formatted stereo frames out. Its storage is allocated once;
// one host thread at a time uses it, like the other audio calls.
#pragma once

#include <cstddef>
#include <vector>

#include "audio/processor.h"

namespace vornix::stub {

class PacketQueue {
 public:
  static constexpr unsigned kMaxFrames = 4096;

  explicit PacketQueue(Processor& processor);

  unsigned capacityFrames() const { return kMaxFrames; }
  // Frames accepted, or -1 for a bad format or pointer, or when the processed
  // frames would not fit beside those not yet taken out (nothing is added).
  int add(const void* data, unsigned frames, int format) noexcept;
  int addSilence(unsigned frames) noexcept;
  unsigned outputFrames() const noexcept { return outputFrames_; }
  // Frames written to data (at most frames and outputFrames()); -1 on error.
  int take(void* data, unsigned frames, int format) noexcept;

 private:
  bool fits(unsigned frames) const noexcept;
  // Moves full input chunks through the processor into the output.
  void processFullChunks() noexcept;

  Processor& processor_;
  const unsigned chunkFrames_;
  std::vector<float> input_;   // one chunk, filled up to inputFrames_
  unsigned inputFrames_ = 0;
  std::vector<float> output_;  // processed frames from outputStart_
  unsigned outputStart_ = 0;
  unsigned outputFrames_ = 0;
};

}  // namespace vornix::stub
