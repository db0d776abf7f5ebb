/*
 * Turns an InstanceConfig into a running ProcessInstance. The factory keeps its own copy of the
 * configuration, so each call repeats the same sequence: parameters and metadata go into a fresh
 * holder, then startProcessInstance creates the library instance from them. Both must be in place
 * before that step, which consumes them.
 */
#include "core/instance_factory.h"

#include <array>
#include <string>
#include <utility>

#include "core/instance_steps.h"
#include "core/logger.h"
#include "core/process_instance.h"
#include "vornix.h"

namespace vornix {

namespace {

constexpr unsigned kChunkFrames = 64;

// Parameters whose values are credentials: their values never reach the log.
constexpr std::array kSecretParameterKeys = {"ADMIN_SECRET", "SETUP_SECRET"};
constexpr const char* kSecretMask = "********";

}  // namespace

std::string loggableParameterValue(const std::string& key, const std::string& value) {
  for (const char* secretKey : kSecretParameterKeys) {
    // Compares text, exactly and case-sensitively: "ADMIN_SECRET" gives the mask, "admin_secret"
    // gives its value.
    if (key == secretKey) return kSecretMask;
  }
  return value;
}

std::shared_ptr<ProcessInstance> createProcessInstance(const InstanceConfig& config) {
  auto holder = std::make_shared<ProcessInstance>();
  vornix_SetParameter(holder->parameters, "FILE_MODE", std::to_string(config.mode).c_str());
  holder->addMetadata("INPUT_FILENAME", config.inputName);
  // Follows FILE_MODE, so a -a pair with that key reaches the library after the configured mode.
  addLoggedParameters(holder->parameters, config.parameters);
  for (const auto& [key, value] : config.metadata) {
    VLOG(LogLevel::VERB3) << "Adding metadata " << key << " = " << value;
    holder->addMetadata(key, value);
  }

  if (!startProcessInstance(*holder, config.statePath, kChunkFrames, config.jsonPort, config.httpPort,
                            config.httpsPort)) {
    // Drops the only reference, so the holder is destroyed here with whatever the failed start had
    // already stored in it.
    return nullptr;
  }
  return holder;
}

InstanceFactory makeInstanceFactory(InstanceConfig config) {
  return [config = std::move(config)](unsigned /*wantedChunkFrames*/) {
    return createProcessInstance(config);
  };
}

}  // namespace vornix
