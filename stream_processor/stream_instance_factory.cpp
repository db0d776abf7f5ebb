/*
 * Chooses how many frames a processing instance handles per chunk and builds a started instance
 * from stored settings. The request is matched against the library's zero-terminated list of
 * sizes, with 64 as the fallback. Parameters and metadata go into the holder before
 * startProcessInstance is called, and a failed start gives back an empty pointer. The factory
 * closure keeps its own settings, so its calls differ only in the wanted chunk.
 */
#include "stream_processor/stream_instance_factory.h"

#include <string>
#include <utility>
#include <vector>

#include "core/instance_steps.h"
#include "core/logger.h"
#include "core/process_instance.h"
#include "vornix.h"

namespace vornix {

namespace {

constexpr std::uint32_t kDefaultChunkFrames = 64;

std::uint32_t useDefaultChunk() {
  VLOG(LogLevel::INFO) << "Using default frames per chunk=" << kDefaultChunkFrames;
  return kDefaultChunkFrames;
}

std::uint32_t noGoodChunk() {
  VLOG(LogLevel::INFO) << "Did not find a good frames per chunk ratio";
  return useDefaultChunk();
}

}  // namespace

std::uint32_t selectChunkFrames(const StreamInstanceConfig& config, std::uint32_t wantedFrames) {
  const std::uint32_t requested = config.sendFrames != 0 ? config.sendFrames : wantedFrames;
  if (requested == 0) return useDefaultChunk();

  // Read at once: the list belongs to the library.
  std::vector<std::uint32_t> possible;
  // A null list leaves the vector empty, which selectChunkFramesFrom answers with the default of
  // 64.
  if (const std::uint32_t* list = vornix_GetPossibleChunkSizeInFrames()) {
    for (; *list != 0; ++list) possible.push_back(*list);
  }
  return selectChunkFramesFrom(requested, possible);
}

std::uint32_t selectChunkFramesFrom(std::uint32_t requested, std::span<const std::uint32_t> possible) {
  if (requested == 0) return useDefaultChunk();
  if (possible.empty()) return noGoodChunk();

  // Walk until the first entry above the request; the last divisor seen wins,
  // which for an ascending list is the largest one.
  std::uint32_t divisor = 0;
  // With the list 64, 128, 256 and a request of 192, 64 divides it and is kept, 128 does not, and
  // 256 ends the walk, so 64 is chosen.
  for (const std::uint32_t entry : possible) {
    if (entry == requested) {
      VLOG(LogLevel::INFO) << "Selecting processing frames per chunk=" << requested;
      return requested;
    }
    if (entry > requested) break;
    // The zero test comes first because a caller's list may hold a 0, and the remainder by 0 is
    // undefined.
    if (entry != 0 && requested % entry == 0) divisor = entry;
  }
  if (divisor != 0) {
    VLOG(LogLevel::INFO) << "Selecting processing frames per chunk=" << divisor << " (direct multiple)";
    return divisor;
  }
  // Reached only when no entry divides the request: 48 against 64, 96, 192 skips 64 and takes 96.
  // The early return for 0 keeps this remainder defined.
  for (const std::uint32_t entry : possible) {
    if (entry > requested && entry % requested == 0) {
      VLOG(LogLevel::INFO) << "Selecting processing frames per chunk=" << entry << " (direct multiple)";
      return entry;
    }
  }
  return noGoodChunk();
}

std::shared_ptr<ProcessInstance> createStreamProcessInstance(const StreamInstanceConfig& config,
                                                             std::uint32_t wantedFrames) {
  const std::uint32_t chunkFrames = selectChunkFrames(config, wantedFrames);
  auto holder = std::make_shared<ProcessInstance>();
  ParametersHandle parameters = holder->parameters;

  // 0 is a real duration that still sets FILE_MODE, so the test must let it through and stop only
  // negative values.
  if (config.duration >= 0) {
    vornix_SetParameter(parameters, "FILE_MODE", std::to_string(config.duration).c_str());
  }
  if (!config.stateFileName.empty()) {
    vornix_SetParameter(parameters, "STATE_FILENAME", config.stateFileName.c_str());
  }
  if (!config.onAirFileName.empty()) {
    vornix_SetParameter(parameters, "STATE_ONAIR", config.onAirFileName.c_str());
  }
  if (config.storageReadOnly) vornix_SetParameter(parameters, "STORAGE_RO", "1");
  if (config.stateReadOnly) vornix_SetParameter(parameters, "STATE_RO", "1");
  // Credentials given with -a never reach the log in the clear.
  addLoggedParameters(parameters, config.parameters);
  for (const auto& [key, value] : config.metadata) {
    VLOG(LogLevel::VERB3) << "Adding metadata " << key << "=" << value;
    holder->addMetadata(key, value);
  }

  if (!startProcessInstance(*holder, config.statePath, chunkFrames, config.jsonPort, config.httpPort,
                            config.httpsPort)) {
    return nullptr;
  }
  return holder;
}

InstanceFactory makeStreamInstanceFactory(StreamInstanceConfig config) {
  // Moving the settings into the closure lets the caller's own object go away before the factory
  // is used.
  return [config = std::move(config)](unsigned wantedFrames) {
    return createStreamProcessInstance(config, wantedFrames);
  };
}

}  // namespace vornix
