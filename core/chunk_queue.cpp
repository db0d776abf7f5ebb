/*
 * Turns audio blocks of any size into whole library chunks and back. add() joins frames left in
 * the pre-buffer with new input, runs each full chunk through the instance's own buffers and
 * appends the output to a ring, which get() empties. Input short of a chunk waits in the
 * pre-buffer for the next add(), or for flush(), which pads it with silence. The indices, counts
 * and scratch areas are shared by these calls without a lock, so they must not overlap.
 */
#include "core/chunk_queue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/logger.h"
#include "core/sample_format.h"

namespace vornix {

namespace {

constexpr std::size_t kAlignment = 64;
constexpr std::size_t kFloatsPerFrame = 2;
constexpr std::size_t kFrameBytes = kFloatsPerFrame * sizeof(float);
constexpr std::size_t kPreBufferBytes = ChunkQueue::kPreBufferFrames * kFrameBytes;
constexpr std::size_t kRingBytes = ChunkQueue::kRingFrames * kFrameBytes;
constexpr std::size_t kBlockBytes =
    kPreBufferBytes + kRingBytes + ChunkQueue::kScratchABytes + ChunkQueue::kScratchBBytes;
// storeInPreBuffer converts up to a full pre-buffer in scratch A before copying it into the
// circle.
static_assert(ChunkQueue::kPreBufferFrames * kFrameBytes <= ChunkQueue::kScratchABytes);
constexpr std::uint64_t kScratchAFrames = ChunkQueue::kScratchABytes / kFrameBytes;
// get() passes its frames through scratch A, so this lets one call return a whole block.
static_assert(kScratchAFrames >= ChunkQueue::kBlockFrames);
// The areas lie one after another, so each size must be a multiple of 64 for the next area to
// start aligned.
static_assert(kPreBufferBytes % kAlignment == 0 && kRingBytes % kAlignment == 0 &&
              ChunkQueue::kScratchABytes % kAlignment == 0);

// Copies `frames` frames into a circular buffer at `index`, in at most two
// moves; returns the new index.
std::uint64_t copyIntoCircle(float* circle, std::uint64_t capacity, std::uint64_t index,
                             const float* source, std::uint64_t frames) {
  // With capacity 8, index 6 and 5 frames, 2 go to the end and 3 to the start, and the new index
  // is 3. Needs index below capacity and frames no greater than it.
  const std::uint64_t first = std::min(frames, capacity - index);
  std::memcpy(circle + index * kFloatsPerFrame, source, first * kFrameBytes);
  std::memcpy(circle, source + first * kFloatsPerFrame, (frames - first) * kFrameBytes);
  return (index + frames) % capacity;
}

// The reverse of copyIntoCircle; it does not know how much is filled, so callers limit `frames` by
// their count.
std::uint64_t copyOutOfCircle(const float* circle, std::uint64_t capacity, std::uint64_t index,
                              float* destination, std::uint64_t frames) {
  const std::uint64_t first = std::min(frames, capacity - index);
  std::memcpy(destination, circle + index * kFloatsPerFrame, first * kFrameBytes);
  std::memcpy(destination + first * kFloatsPerFrame, circle, (frames - first) * kFrameBytes);
  return (index + frames) % capacity;
}

}  // namespace

// Memory from the aligned operator new[] must be released with the same alignment.
void ChunkQueue::AlignedFree::operator()(std::byte* block) const {
  ::operator delete[](block, std::align_val_t{kAlignment});
}

ChunkQueue::ChunkQueue()
    : block_(static_cast<std::byte*>(::operator new[](kBlockBytes, std::align_val_t{kAlignment}))) {
  // Zero-filling also touches every page before the audio path uses it.
  std::memset(block_.get(), 0, kBlockBytes);
  std::byte* next = block_.get();
  preBuffer_ = reinterpret_cast<float*>(next);
  next += kPreBufferBytes;
  ring_ = reinterpret_cast<float*>(next);
  next += kRingBytes;
  scratchA_ = reinterpret_cast<float*>(next);
  next += kScratchABytes;
  scratchB_ = reinterpret_cast<float*>(next);
}

// Mono samples are converted in scratch B first and then doubled into the destination, which
// therefore must not be scratch B. The converter counts samples, not frames, hence the factor 2
// for stereo.
void ChunkQueue::convertIn(const std::byte* source, float* destination, std::uint64_t frames,
                           int format, bool mono) {
  if (frames == 0) return;
  if (mono) {
    vornix_AudioConvertFrom(source, scratchB_, static_cast<unsigned>(frames), format);
    vornix_MonoToStereo(scratchB_, destination, static_cast<unsigned>(frames));
  } else {
    vornix_AudioConvertFrom(source, destination, static_cast<unsigned>(frames * kFloatsPerFrame),
                            format);
  }
}

void ChunkQueue::takeFromPreBuffer(float* destination, std::uint64_t frames) {
  preRead_ = copyOutOfCircle(preBuffer_, kPreBufferFrames, preRead_, destination, frames);
  preCount_ -= frames;
}

void ChunkQueue::storeInPreBuffer(const std::byte* source, std::uint64_t frames,
                                  std::uint64_t frameBytes, int format, bool mono) {
  // Converting only what is kept also keeps the scratch space within bounds
  // for any chunk size.
  const std::uint64_t stored = std::min(frames, kPreBufferFrames - preCount_);
  // When not everything fits, the start of the new input is skipped: with room for 100 frames and
  // 250 given, the last 100 are kept.
  source += (frames - stored) * frameBytes;
  convertIn(source, scratchA_, stored, format, mono);
  preWrite_ = copyIntoCircle(preBuffer_, kPreBufferFrames, preWrite_, scratchA_, stored);
  preCount_ += stored;
}

// Does not check for room; add() and flush() do so before they process a chunk.
void ChunkQueue::appendToRing(const float* source, std::uint64_t frames) {
  ringWrite_ = copyIntoCircle(ring_, kRingFrames, ringWrite_, source, frames);
  ringCount_ += frames;
}

std::uint64_t ChunkQueue::add(ProcessHandle instance, const void* data, std::uint64_t frames,
                              int format, bool mono) {
  const int sampleBytes = bytesPerSample(format);
  if (sampleBytes == 0) return 0;
  const std::uint64_t frameBytes =
      static_cast<std::uint64_t>(sampleBytes) * (mono ? 1 : kFloatsPerFrame);
  const auto* position = static_cast<const std::byte*>(data);

  const std::uint64_t chunkFrames = instance != nullptr ? vornix_GetProcessChunkFrames(instance) : 0;
  if (chunkFrames == 0) {
    storeInPreBuffer(position, frames, frameBytes, format, mono);
    return 0;
  }
  // A chunk or more can gather while there is no instance; the loop below then works it off chunk
  // by chunk.
  if (preCount_ >= chunkFrames) {
    VLOG(LogLevel::ERROR) << "AddAudio internal error: too much in queue";
  }

  float* in = vornix_GetBufferIn(instance);
  float* out = vornix_GetBufferOut(instance);
  std::uint64_t remaining = frames;
  // With 64-frame chunks, 20 frames waiting and 150 added, the first chunk takes 20 + 44, the
  // second 64, and the last 42 go to the pre-buffer.
  while (preCount_ + remaining >= chunkFrames) {
    // Checked before anything is taken, so the returned count is exactly the untouched end of the
    // input and the pre-buffer loses nothing.
    if (ringCount_ + chunkFrames > kRingFrames) return remaining;
    const std::uint64_t fromPreBuffer = std::min(preCount_, chunkFrames);
    takeFromPreBuffer(in, fromPreBuffer);
    const std::uint64_t fromInput = chunkFrames - fromPreBuffer;
    convertIn(position, in + fromPreBuffer * kFloatsPerFrame, fromInput, format, mono);
    position += fromInput * frameBytes;
    remaining -= fromInput;
    vornix_ProcessAudio(instance, in, out);
    appendToRing(out, chunkFrames);
  }
  if (remaining > 0) storeInPreBuffer(position, remaining, frameBytes, format, mono);
  return 0;
}

std::uint64_t ChunkQueue::get(void* out, std::uint64_t frames, int format, bool mono) {
  if (bytesPerSample(format) == 0) return 0;
  // A request larger than scratch A is served in part, so the caller must go by the returned
  // count.
  const std::uint64_t taken = std::min({ringCount_, frames, kScratchAFrames});
  if (taken > 0) {
    ringRead_ = copyOutOfCircle(ring_, kRingFrames, ringRead_, scratchA_, taken);
    ringCount_ -= taken;
  }
  if (mono) {
    vornix_StereoToMono(scratchA_, scratchB_, static_cast<unsigned>(taken));
    vornix_AudioConvertTo(scratchB_, out, static_cast<unsigned>(taken), format);
  } else {
    vornix_AudioConvertTo(scratchA_, out, static_cast<unsigned>(taken * kFloatsPerFrame), format);
  }
  return taken;
}

std::uint64_t ChunkQueue::flush(ProcessHandle instance) {
  if (preCount_ == 0 || instance == nullptr) return 0;
  const std::uint64_t chunkFrames = vornix_GetProcessChunkFrames(instance);
  // Without room in the ring the input stays waiting, and a later flush can complete it once get()
  // has made space.
  if (chunkFrames == 0 || ringCount_ + chunkFrames > kRingFrames) return 0;
  float* in = vornix_GetBufferIn(instance);
  float* out = vornix_GetBufferOut(instance);
  const std::uint64_t fromPreBuffer = std::min(preCount_, chunkFrames);
  takeFromPreBuffer(in, fromPreBuffer);
  // 20 waiting frames in a 64-frame chunk give 44 silent ones. One call processes one chunk at
  // most.
  const std::uint64_t silentFrames = chunkFrames - fromPreBuffer;
  // The instance's input buffer may still hold samples of an earlier chunk, which would otherwise
  // be heard after the real end.
  std::memset(in + fromPreBuffer * kFloatsPerFrame, 0, silentFrames * kFrameBytes);
  vornix_ProcessAudio(instance, in, out);
  appendToRing(out, chunkFrames);
  return silentFrames;
}

}  // namespace vornix
