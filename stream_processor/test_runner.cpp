#include "stream_processor/test_runner.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/host_startup.h"
#include "core/logger.h"
#include "stream_processor/run_status.h"
#include "stream_processor/test_signal.h"
#include "vornix.h"

namespace vornix {

namespace {

constexpr unsigned kWantedChunkFrames = TestSignal::kChunkFrames;
constexpr long kDefaultTestSeconds = 10;

long testSeconds() {
  const char* text = std::getenv("TESTING_SECONDS");
  if (text == nullptr || *text == '\0') return kDefaultTestSeconds;
  return readDecimalLikeStrtol(text);
}

// Feeds 64-frame signal blocks to an instance whose chunk is not 64 frames
// (possible when a send frame count chose the chunk): the blocks are copied
// into the library's input buffer and a chunk is processed whenever it is
// full, so the buffer is never overrun.
class ChunkFiller {
 public:
  ChunkFiller(ProcessHandle instance, float* input, float* output, unsigned chunkFrames)
      : instance_(instance), input_(input), output_(output), chunkFrames_(chunkFrames) {}

  void push(const float* frames, unsigned frameCount) {
    while (frameCount > 0) {
      const unsigned taken = std::min(frameCount, chunkFrames_ - filledFrames_);
      std::copy_n(frames, 2 * taken, input_ + 2 * filledFrames_);
      frames += 2 * taken;
      frameCount -= taken;
      filledFrames_ += taken;
      if (filledFrames_ == chunkFrames_) {
        vornix_ProcessAudio(instance_, input_, output_);
        filledFrames_ = 0;
      }
    }
  }

 private:
  ProcessHandle instance_;
  float* input_;
  float* output_;
  unsigned chunkFrames_;
  unsigned filledFrames_ = 0;
};

}  // namespace

TestRunner::TestRunner(InstanceFactory instanceFactory) : AudioHost(std::move(instanceFactory)) {
  processInstance = factory(kWantedChunkFrames);
  if (!processInstance) VLOG(LogLevel::ERROR) << "Failed to create instance";
}

int TestRunner::setTestNumber(std::int32_t testNumber) {
  testNumber_ = testNumber;
  return 0;
}

int TestRunner::run(const volatile StopFlag* stop) {
  if (!processInstance || processInstance->instance == nullptr) return kRunCouldNotStart;
  ProcessHandle instance = processInstance->instance;
  float* input = vornix_GetBufferIn(instance);
  float* output = vornix_GetBufferOut(instance);
  const unsigned chunkFrames = vornix_GetProcessChunkFrames(instance);
  if (input == nullptr || output == nullptr || chunkFrames == 0) return kRunCouldNotStart;

  TestSignal signal(testNumber_);
  const long seconds = testSeconds();
  // Printed as the single-precision number it always was ("1e+06").
  VLOG(LogLevel::VERB) << " Test for " << static_cast<float>(seconds) << signal.description();
  VLOG(LogLevel::VERB5) << " (use TESTING_SECONDS to change duration)";
  const std::uint64_t chunks = TestSignal::chunksFor(seconds);
  if (*stop != 0 || chunks == 0) return 0;

  // The signal goes straight into the library's buffer when the chunks match.
  const bool direct = chunkFrames == TestSignal::kChunkFrames;
  std::vector<float> staging(direct ? 0 : 2 * TestSignal::kChunkFrames);
  ChunkFiller filler(instance, input, output, chunkFrames);
  for (std::uint64_t done = 0;;) {
    signal.fill(direct ? input : staging.data());
    if (*stop != 0) return 0;
    if (direct) {
      vornix_ProcessAudio(instance, input, output);
    } else {
      filler.push(staging.data(), TestSignal::kChunkFrames);
    }
    signal.advance();
    if (++done >= chunks || *stop != 0) return 0;
  }
}

}  // namespace vornix
