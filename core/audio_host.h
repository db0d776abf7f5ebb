#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/chunk_queue.h"
#include "core/instance_factory.h"
#include "core/process_instance.h"
#include "core/stop_signal.h"
#include "vornix.h"

namespace vornix {

// A JSON control client of an instance, released by whatever deleter the
// maker chose (vornix_DeleteClient).
using JsonClientPtr = std::shared_ptr<std::remove_pointer_t<JsonClientHandle>>;

// The base of the objects that run a program's audio (file processor, stream
// processor modes). Keeps the factory and the instance it made, and a chunk
// queue that lets audio of any block size through whole library chunks.
// Used only by the thread that runs the host.
class AudioHost {
 public:
  // Keeps a copy of the factory; the derived constructor calls it and stores
  // the result in processInstance.
  explicit AudioHost(InstanceFactory factory);
  virtual ~AudioHost();
  AudioHost(const AudioHost&) = delete;
  AudioHost& operator=(const AudioHost&) = delete;

  // Runs until the work is done or *stop is set; returns the status.
  virtual int run(const volatile StopFlag* stop) = 0;

  // Takes `frames` interleaved frames of a raw format; returns the frames at
  // the end of the input that were not taken because the output ring is full.
  // A caller advances past the rest, takes audio out and adds the rest again.
  std::uint64_t addAudio(const void* data, std::uint64_t frames, int format, bool mono = false);
  // Writes up to `frames` processed frames; returns how many.
  std::uint64_t getAudio(void* out, std::uint64_t frames, int format, bool mono = false);
  // Processed frames waiting to be taken out.
  std::uint64_t queuedFrames() const;
  // The largest block in frames that always drains: whatever the chunk size
  // (up to this size), addAudio can assemble that many processed frames
  // behind the rest of an earlier block. Also sizes the RTP runner's packets.
  static constexpr std::uint64_t queueCapacity() { return ChunkQueue::kBlockFrames; }
  // Completes the waiting input with silence and processes it; returns the
  // silent frames added.
  std::uint64_t flushAudio();

  // The current preset's name ("" when the answer has another form); logs
  // VERB "Preset is <name>".
  static std::string queryPresetName(const JsonClientPtr& client);
  // Whether the R128 loudness mode is on; logs VERB "R128 is on" when it is.
  static bool queryLoudnessMode(const JsonClientPtr& client);

 protected:
  // Members in disposal order reversed: the queue goes first, the holder (and
  // with its last reference, the instance) last.
  std::shared_ptr<ProcessInstance> processInstance;
  InstanceFactory factory;
  std::unique_ptr<ChunkQueue> queue;
};

// The answer-matching halves of the queries, for answers from anywhere.
// Both match a fixed leading text exactly and cut 4 characters off the end.
std::string presetNameFromAnswer(std::string_view answer);
bool loudnessModeFromAnswer(std::string_view answer);

}  // namespace vornix
