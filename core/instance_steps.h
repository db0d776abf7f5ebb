#pragma once

#include <cstdint>
#include <filesystem>

#include "core/instance_config.h"
#include "vornix.h"

namespace vornix {

class ProcessInstance;

// The steps every host's instance factory takes in the same way, whatever
// parameters it sets first.

// Sets each -a pair on the parameters in command-line order, logging each at
// VERB3 with credentials masked.
void addLoggedParameters(ParametersHandle parameters, const KeyValueList& pairs);

// Starts the web server when a port is asked for; false when it is asked for
// and does not listen on every requested port. The id stays in the holder so
// that its disposal stops a server that was made but does not listen.
bool startInstanceWebServer(ProcessInstance& holder, std::int32_t httpPort, std::int32_t httpsPort);

// The list of metadata the library supports, at VERB2.
void logSupportedMetadata(ProcessHandle instance);

// From the holder's parameters and pending metadata to a ready instance:
// instance of `chunkFrames`, pending metadata applied, update loop on
// `jsonPort` (waited for up to 5000 ms), web server when a port is set, then
// the supported metadata at VERB2. False after a FATAL line on failure.
bool startProcessInstance(ProcessInstance& holder, const std::filesystem::path& statePath, unsigned chunkFrames,
                          std::uint16_t jsonPort, std::int32_t httpPort, std::int32_t httpsPort);

}  // namespace vornix
