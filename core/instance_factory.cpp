#include "core/instance_factory.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "core/process_instance.h"
#include "vornix.h"

namespace vornix {

namespace {

constexpr unsigned kChunkFrames = 64;
constexpr int kUpdateThreadReadyTimeoutMs = 5000;
constexpr int kHttpListeningBit = 1 << 0;
constexpr int kHttpsListeningBit = 1 << 1;

// Parameters whose values are credentials: their values never reach the log.
constexpr std::array kSecretParameterKeys = {"ADMIN_SECRET", "SETUP_SECRET"};
constexpr const char* kSecretMask = "********";

// Starts the web server when a port is asked for; false when it is asked for
// and does not listen on every requested port. The id stays in the holder so
// that its disposal stops a server that was made but does not listen.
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

std::string loggableParameterValue(const std::string& key, const std::string& value) {
  for (const char* secretKey : kSecretParameterKeys) {
    if (key == secretKey) return kSecretMask;
  }
  return value;
}

std::shared_ptr<ProcessInstance> createProcessInstance(const InstanceConfig& config) {
  auto holder = std::make_shared<ProcessInstance>();
  vornix_SetParameter(holder->parameters, "FILE_MODE", std::to_string(config.mode).c_str());
  holder->addMetadata("INPUT_FILENAME", config.inputName);
  for (const auto& [key, value] : config.parameters) {
    VLOG(LogLevel::VERB3) << "Adding parameter " << key << "=" << loggableParameterValue(key, value);
    vornix_SetParameter(holder->parameters, key.c_str(), value.c_str());
  }
  for (const auto& [key, value] : config.metadata) {
    VLOG(LogLevel::VERB3) << "Adding metadata " << key << " = " << value;
    holder->addMetadata(key, value);
  }

  const std::string statePath = config.statePath.string();
  holder->instance = vornix_InitProcess3(statePath.c_str(), holder->parameters, kChunkFrames);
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

InstanceFactory makeInstanceFactory(InstanceConfig config) {
  return [config = std::move(config)](unsigned /*wantedChunkFrames*/) {
    return createProcessInstance(config);
  };
}

}  // namespace vornix
