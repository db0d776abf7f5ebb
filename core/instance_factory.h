#pragma once

#include <functional>
#include <memory>

#include "core/instance_config.h"

namespace vornix {

class ProcessInstance;

// Makes one ready processing instance each call, or an empty pointer when
// that failed (already logged). The argument is the wanted frames per chunk,
// 0 = no wish. Hosts keep a copy to create or re-create their instance.
using InstanceFactory = std::function<std::shared_ptr<ProcessInstance>(unsigned wantedChunkFrames)>;

// Creates a 64-frame instance from `config`: parameters, metadata, instance,
// update loop (waited for up to 5000 ms), web server when a port is set, and
// the list of supported metadata at VERB2. Empty on failure after a FATAL
// line; throws std::bad_alloc when the library gives no parameters handle.
std::shared_ptr<ProcessInstance> createProcessInstance(const InstanceConfig& config);

// The file processor's factory: owns a copy of `config` and ignores the wanted
// chunk size.
InstanceFactory makeInstanceFactory(InstanceConfig config);

// The text written in the log for a -a value: secrets are masked.
std::string loggableParameterValue(const std::string& key, const std::string& value);

}  // namespace vornix
