#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/instance_factory.h"
#include "stream_processor/stream_instance_config.h"

namespace vornix {

class ProcessInstance;

// The chunk an instance is made with: R = sendFrames when not 0, else
// `wantedFrames`; then R itself when the library lists it, else its largest
// listed divisor, else its smallest listed multiple, else 64 (also for R = 0).
// Logs the choice at INFO. Never 0.
std::uint32_t selectChunkFrames(const StreamInstanceConfig& config, std::uint32_t wantedFrames);

// The walk of selectChunkFrames over a given list (made for an ascending one,
// taken in the order given) for a request that is not 0. Logs the choice.
std::uint32_t selectChunkFramesFrom(std::uint32_t requestedFrames, std::span<const std::uint32_t> possible);

// Makes one ready instance for the chunk selectChunkFrames chooses: the
// stream processor's parameters (FILE_MODE only for a raw-mode duration,
// STATE_FILENAME, STATE_ONAIR, STORAGE_RO, STATE_RO, then the -a pairs), the
// -m metadata, the update loop on jsonPort and the web server when a port is
// set. Empty on failure after a FATAL line; throws std::bad_alloc when the
// library gives no parameters handle.
std::shared_ptr<ProcessInstance> createStreamProcessInstance(const StreamInstanceConfig& config,
                                                             std::uint32_t wantedFrames);

// The stream processor's factory: owns a copy of `config` (copied with the
// factory) and passes the wanted chunk size on. Main thread only.
InstanceFactory makeStreamInstanceFactory(StreamInstanceConfig config);

}  // namespace vornix
