/*
 * Gathers formatted frames into a one-chunk float buffer and runs the processor each time that
 * buffer fills. Adding frames or silence first asks fits for room, then fills the input in steps
 * with a processing check after each; take converts processed frames back and moves the output's
 * start forward. A tail shorter than a chunk stays in the input, not counted as output, until
 * later frames complete it.
 */
#include "control/packet_queue.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "audio/sample_conversion.h"

namespace vornix::stub {

// The buffer sizes use chunkFrames_, so it must stay declared before both vectors in the class.
PacketQueue::PacketQueue(Processor& processor)
    : processor_(processor),
      chunkFrames_(processor.chunkFrames()),
      input_(static_cast<std::size_t>(chunkFrames_) * Processor::kChannels, 0.0f),
      // Room for a whole queue plus the chunk that may complete on top of it.
      output_(static_cast<std::size_t>(kMaxFrames + chunkFrames_) * Processor::kChannels, 0.0f) {}

// Counts just the chunks this call would complete: with a chunk of 480, 100 frames held and 1000
// added, pending is 1100 and processed 960, so it fits while at most 3136 frames wait in the
// output. The 64-bit sum cannot wrap for a huge frames value.
bool PacketQueue::fits(unsigned frames) const noexcept {
  const std::uint64_t pending = static_cast<std::uint64_t>(inputFrames_) + frames;
  const std::uint64_t processed = pending - pending % chunkFrames_;
  return outputFrames_ + processed <= kMaxFrames;
}

int PacketQueue::add(const void* data, unsigned frames, int format) noexcept {
  const int bytesPerSample = bytesPerFormatSample(format);
  if (data == nullptr || bytesPerSample == 0) return -1;
  if (!fits(frames)) return -1;
  const auto* bytes = static_cast<const unsigned char*>(data);
  unsigned done = 0;
  while (done < frames) {
    // Stops at the chunk's end: with 480 per chunk and 100 held, 1000 frames go in as 380, 480 and
    // 140.
    const unsigned step = std::min(frames - done, chunkFrames_ - inputFrames_);
    convertFromFormat(bytes + static_cast<std::size_t>(done) * Processor::kChannels * bytesPerSample,
                      input_.data() + static_cast<std::size_t>(inputFrames_) * Processor::kChannels,
                      static_cast<std::size_t>(step) * Processor::kChannels, format);
    inputFrames_ += step;
    done += step;
    processFullChunks();
  }
  return static_cast<int>(frames);
}

int PacketQueue::addSilence(unsigned frames) noexcept {
  if (!fits(frames)) return -1;
  unsigned done = 0;
  while (done < frames) {
    const unsigned step = std::min(frames - done, chunkFrames_ - inputFrames_);
    std::fill_n(input_.data() + static_cast<std::size_t>(inputFrames_) * Processor::kChannels,
                static_cast<std::size_t>(step) * Processor::kChannels, 0.0f);
    inputFrames_ += step;
    done += step;
    processFullChunks();
  }
  return static_cast<int>(frames);
}

void PacketQueue::processFullChunks() noexcept {
  if (inputFrames_ < chunkFrames_) return;
  // Keep the waiting frames at the front so a chunk always fits behind them.
  if (outputStart_ != 0) {
    // The two ranges may overlap, which memcpy does not allow.
    std::memmove(output_.data(), output_.data() + static_cast<std::size_t>(outputStart_) * Processor::kChannels,
                 static_cast<std::size_t>(outputFrames_) * Processor::kChannels * sizeof(float));
    outputStart_ = 0;
  }
  processor_.process(input_.data(),
                     output_.data() + static_cast<std::size_t>(outputFrames_) * Processor::kChannels);
  outputFrames_ += chunkFrames_;
  inputFrames_ = 0;
}

int PacketQueue::take(void* data, unsigned frames, int format) noexcept {
  if (data == nullptr || bytesPerFormatSample(format) == 0) return -1;
  const unsigned count = std::min(frames, outputFrames_);
  convertToFormat(output_.data() + static_cast<std::size_t>(outputStart_) * Processor::kChannels, data,
                  static_cast<std::size_t>(count) * Processor::kChannels, format);
  outputStart_ += count;
  outputFrames_ -= count;
  // Going back to the start when empty spares the next chunk the move.
  if (outputFrames_ == 0) outputStart_ = 0;
  return static_cast<int>(count);
}

}  // namespace vornix::stub
