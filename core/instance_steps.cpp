/*
 * Brings a prepared holder to a ready instance in a fixed order: create, apply metadata, start the
 * update loop and wait for it, start the web server, list the metadata. Each handle is stored in
 * the holder as soon as it exists, so a step that fails just returns false and leaves the cleanup
 * to the holder's owner.
 */
#include "core/instance_steps.h"

#include <string>
#include <utility>
#include <vector>

#include "core/instance_factory.h"
#include "core/logger.h"
#include "core/process_instance.h"

namespace vornix {

namespace {

constexpr int kUpdateThreadReadyTimeoutMs = 5000;
constexpr int kHttpListeningBit = 1 << 0;
constexpr int kHttpsListeningBit = 1 << 1;

}  // namespace

void addLoggedParameters(ParametersHandle parameters, const KeyValueList& pairs) {
  for (const auto& [key, value] : pairs) {
    VLOG(LogLevel::VERB3) << "Adding parameter " << key << "=" << loggableParameterValue(key, value);
    vornix_SetParameter(parameters, key.c_str(), value.c_str());
  }
}

bool startInstanceWebServer(ProcessInstance& holder, std::int32_t httpPort, std::int32_t httpsPort) {
  if (httpPort == 0 && httpsPort == 0) return true;
  holder.webServer = vornix_Webserver(httpPort, httpsPort, holder.instance);
  if (holder.webServer == -1) return false;
  // A valid id doesn't prove that the ports are open, so the status bits are tested for each
  // requested port. With both ports requested and status 1, only HTTP listens and the result is
  // false; with httpsPort 0 the same status gives true.
  const int status = vornix_Webserver_Status(holder.webServer);
  const bool httpListens = httpPort == 0 || (status & kHttpListeningBit) != 0;
  const bool httpsListens = httpsPort == 0 || (status & kHttpsListeningBit) != 0;
  return httpListens && httpsListens;
}

void logSupportedMetadata(ProcessHandle instance) {
  std::vector<std::pair<std::string, std::string>> supported;
  if (vornix_MetadataInfo* infos = vornix_GetMetadataInfos(instance)) {
    // The array carries no count; an entry with a null first or second ends it. The texts are
    // copied because the array is freed before they are logged. A null array leaves just the
    // heading line.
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

bool startProcessInstance(ProcessInstance& holder, const std::filesystem::path& statePath, unsigned chunkFrames,
                          std::uint16_t jsonPort, std::int32_t httpPort, std::int32_t httpsPort) {
  const std::string statePathText = statePath.string();
  holder.instance = vornix_InitProcess3(statePathText.c_str(), holder.parameters, chunkFrames);
  if (holder.instance == nullptr) {
    VLOG(LogLevel::FATAL) << "Error creating the process, aborting";
    return false;
  }
  // Needs the instance created above, and runs before the update loop starts.
  holder.applyPendingMetadata();
  holder.startUpdateThread(jsonPort);
  // A negative result covers a loop that isn't ready in time; the web server is not attempted
  // then.
  if (vornix_WaitUpdateThreadReady(holder.instance, kUpdateThreadReadyTimeoutMs) < 0) {
    VLOG(LogLevel::FATAL) << "Error creating the process, aborting";
    return false;
  }
  if (!startInstanceWebServer(holder, httpPort, httpsPort)) {
    VLOG(LogLevel::FATAL) << "Error starting web server, aborting";
    return false;
  }
  logSupportedMetadata(holder.instance);
  return true;
}

}  // namespace vornix
