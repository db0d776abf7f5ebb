// The processor's per-frame reference: the same interface as Processor, every
// frame through the limiter one at a time, no fast path.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace vornix::stub::testing_reference {

class ReferenceProcessor {
 public:
  static constexpr unsigned kChannels = 2;
  static constexpr unsigned kPlanarFrames = 64;  // frames per planar call
  static constexpr unsigned kMaxDelayFrames = 4800;

  // chunkFrames: frames per interleaved call; delayFrames: lookahead, at most
  // kMaxDelayFrames. Allocates everything the audio path will ever use.
  ReferenceProcessor(unsigned chunkFrames, unsigned delayFrames);
  ~ReferenceProcessor();
  ReferenceProcessor(const ReferenceProcessor&) = delete;
  ReferenceProcessor& operator=(const ReferenceProcessor&) = delete;

  unsigned chunkFrames() const { return chunkFrames_; }
  unsigned delayFrames() const { return delayFrames_; }

  // Library-owned interleaved buffers of one chunk each, 64-byte aligned and
  // stable for the processor's life.
  float* bufferIn() { return bufferIn_; }
  float* bufferOut() { return bufferOut_; }

  // Audio thread. One chunk of interleaved stereo; in and out may be the
  // library's buffers or the caller's, and may be the same memory.
  void process(const float* in, float* out) noexcept;
  // Audio thread. kPlanarFrames frames; in and out are {left, right}.
  void processPlanar(const float* const* in, float* const* out) noexcept;

  // Any thread; picked up by the audio thread at the next call, never
  // blocking it.
  void setInputGainDb(float gainDb) noexcept;
  void setCeilingDb(float ceilingDb) noexcept;
  float inputGainDb() const noexcept;
  float ceilingDb() const noexcept;

 private:
  struct State;  // delay lines and limiter state, allocated once

  unsigned chunkFrames_;
  unsigned delayFrames_;
  float* bufferIn_ = nullptr;
  float* bufferOut_ = nullptr;
  std::unique_ptr<State> state_;
  std::atomic<float> inputGainDb_{0.0f};
  std::atomic<float> ceilingDb_{-1.0f};
};

}  // namespace vornix::stub::testing_reference
