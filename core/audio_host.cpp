/*
 * Passes a host's audio through its chunk queue, reading the library instance afresh for each call
 * that may process.
 */
#include "core/audio_host.h"

#include <utility>

namespace vornix {

AudioHost::AudioHost(InstanceFactory instanceFactory)
    : factory(std::move(instanceFactory)), queue(std::make_unique<ChunkQueue>()) {}

AudioHost::~AudioHost() = default;

namespace {

// Null while no instance is held; the queue then keeps added input in its pre-buffer without
// processing it, and a flush does nothing.
ProcessHandle currentInstance(const std::shared_ptr<ProcessInstance>& holder) {
  return holder ? holder->instance : nullptr;
}

}  // namespace

std::uint64_t AudioHost::addAudio(const void* data, std::uint64_t frames, int format, bool mono) {
  return queue->add(currentInstance(processInstance), data, frames, format, mono);
}

std::uint64_t AudioHost::getAudio(void* out, std::uint64_t frames, int format, bool mono) {
  return queue->get(out, frames, format, mono);
}

std::uint64_t AudioHost::queuedFrames() const { return queue->ringCount(); }

std::uint64_t AudioHost::flushAudio() { return queue->flush(currentInstance(processInstance)); }

}  // namespace vornix
