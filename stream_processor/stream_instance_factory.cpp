#include "stream_processor/stream_instance_factory.h"

#include <string>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "core/process_instance.h"
#include "vornix.h"

namespace vornix {

namespace {

constexpr std::uint32_t kDefaultChunkFrames = 64;
constexpr int kUpdateThreadReadyTimeoutMs = 5000;
constexpr int kHttpListeningBit = 1 << 0;
constexpr int kHttpsListeningBit = 1 << 1;

std::uint32_t useDefaultChunk() {
  VLOG(LogLevel::INFO) << "Using default frames per chunk=" << kDefaultChunkFrames;
  return kDefaultChunkFrames;
}

std::uint32_t noGoodChunk() {
  VLOG(LogLevel::INFO) << "Did not find a good frames per chunk ratio";
  return useDefaultChunk();
}

// The id stays in the holder even when a port does not listen, so that the
// holder's disposal stops a server that was made.
bool startWebServer(ProcessInstance& holder, std::int32_t httpPort, std::int32_t httpsPort) {
  if (httpPort == 0 && httpsPort == 0) return true;
  holder.webServer = vornix_Webserver(httpPort, httpsPort, holder.instance);
  if (holder.webServer == -1) return false;
  const int status = vornix_Webserver_Status(holder.webServer);
  const bool httpListens = httpPort == 0 || (status & kHttpListeningBit) != 0;
  const bool httpsListens = httpsPort == 0 || (status & kHttpsListeningBit) != 0;
  return httpListens && httpsListens;
}

void logSupportedMetadata(ProcessHandle instance) {
  std::vector<std::pair<std::string, std::string>> supported;
  if (vornix_MetadataInfo* infos = vornix_GetMetadataInfos(instance)) {
    for (const vornix_MetadataInfo* info = infos; info->first != nullptr && info->second != nullptr;
         ++info) {
      supported.emplace_back(info->first, info->second);
    }
    vornix_FreeMetadataInfos(instance, infos);
  }
  VLOG(LogLevel::VERB2) << "Supported metadata:";
  for (const auto& [key, description] : supported) {
    VLOG(LogLevel::VERB2) << key << ": " << description;
  }
}

}  // namespace

std::uint32_t selectChunkFrames(const StreamInstanceConfig& config, std::uint32_t wantedFrames) {
  const std::uint32_t requested = config.sendFrames != 0 ? config.sendFrames : wantedFrames;
  if (requested == 0) return useDefaultChunk();

  // Read at once: the list belongs to the library.
  std::vector<std::uint32_t> possible;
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
  for (const std::uint32_t entry : possible) {
    if (entry == requested) {
      VLOG(LogLevel::INFO) << "Selecting processing frames per chunk=" << requested;
      return requested;
    }
    if (entry > requested) break;
    if (entry != 0 && requested % entry == 0) divisor = entry;
  }
  if (divisor != 0) {
    VLOG(LogLevel::INFO) << "Selecting processing frames per chunk=" << divisor << " (direct multiple)";
    return divisor;
  }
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
  for (const auto& [key, value] : config.parameters) {
    // Credentials given with -a never reach the log in the clear.
    VLOG(LogLevel::VERB3) << "Adding parameter " << key << "=" << loggableParameterValue(key, value);
    vornix_SetParameter(parameters, key.c_str(), value.c_str());
  }
  for (const auto& [key, value] : config.metadata) {
    VLOG(LogLevel::VERB3) << "Adding metadata " << key << "=" << value;
    holder->addMetadata(key, value);
  }

  const std::string statePath = config.statePath.string();
  holder->instance = vornix_InitProcess3(statePath.c_str(), parameters, chunkFrames);
  if (holder->instance == nullptr) {
    VLOG(LogLevel::FATAL) << "Error creating the process, aborting";
    return nullptr;
  }
  holder->applyPendingMetadata();
  holder->startUpdateThread(config.jsonPort);
  if (vornix_WaitUpdateThreadReady(holder->instance, kUpdateThreadReadyTimeoutMs) < 0) {
    VLOG(LogLevel::FATAL) << "Error creating the process, aborting";
    return nullptr;
  }
  if (!startWebServer(*holder, config.httpPort, config.httpsPort)) {
    VLOG(LogLevel::FATAL) << "Error starting web server, aborting";
    return nullptr;
  }
  logSupportedMetadata(holder->instance);
  return holder;
}

InstanceFactory makeStreamInstanceFactory(StreamInstanceConfig config) {
  return [config = std::move(config)](unsigned wantedFrames) {
    return createStreamProcessInstance(config, wantedFrames);
  };
}

}  // namespace vornix
