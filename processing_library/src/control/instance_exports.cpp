// Instance life: creation, exit, state and the update loop.
#include <chrono>
#include <exception>

#include "common/call_record.h"
#include "common/library_log.h"
#include "control/instance.h"
#include "control/library_facts.h"
#include "vornix.h"

using namespace vornix::stub;

namespace {

ProcessHandle createInstance(const char* statePath, ParametersHandle parameters,
                             unsigned chunkFrames) {
  ParameterSnapshot snapshot;
  if (parameters != nullptr) {
    const auto found = parameterRegistry().find(parameters);
    if (found == nullptr) {
      libraryLog(kError, "Cannot create a processing instance: unknown parameters handle");
      return nullptr;
    }
    snapshot = found->snapshot();
  }
  try {
    auto instance = Instance::create(statePath == nullptr ? "" : statePath, snapshot, chunkFrames);
    if (instance == nullptr) return nullptr;
    return static_cast<ProcessHandle>(instanceRegistry().add(std::move(instance)));
  } catch (const std::exception& error) {
    libraryLog(kError, std::string("Cannot create a processing instance: ") + error.what());
    return nullptr;
  }
}

std::string pathArgument(const char* statePath) {
  return statePath == nullptr ? "(null)" : (*statePath == '\0' ? "\"\"" : statePath);
}

void exitInstance(ProcessHandle handle) {
  if (const auto instance = instanceRegistry().remove(handle)) instance->exit();
}

}  // namespace

extern "C" {

ProcessHandle vornix_InitProcess(const char* statePath) {
  recordCall("vornix_InitProcess", pathArgument(statePath));
  return createInstance(statePath, nullptr, kDefaultChunkFrames);
}

ProcessHandle vornix_InitProcess2(const char* statePath, ParametersHandle parameters) {
  recordCall("vornix_InitProcess2", pathArgument(statePath));
  return createInstance(statePath, parameters, kDefaultChunkFrames);
}

ProcessHandle vornix_InitProcess3(const char* statePath, ParametersHandle parameters,
                                  unsigned chunkFrames) {
  recordCall("vornix_InitProcess3", pathArgument(statePath) + " " + std::to_string(chunkFrames));
  return createInstance(statePath, parameters, chunkFrames);
}

// Ends the instance like vornix_ExitProcess: the library has no lighter way
// to stop one.
void vornix_TerminateProcess(ProcessHandle instance) {
  recordCall("vornix_TerminateProcess");
  exitInstance(instance);
}

void vornix_ExitProcess(ProcessHandle instance) {
  recordCall("vornix_ExitProcess");
  exitInstance(instance);
}

int vornix_SaveState(ProcessHandle instance) {
  recordCall("vornix_SaveState");
  const auto found = findInstance(instance);
  if (found == nullptr) return -1;
  return found->control()->persistNow() ? 0 : -1;
}

int vornix_StartUpdateThread(ProcessHandle instance, int jsonPort) {
  recordCall("vornix_StartUpdateThread", std::to_string(jsonPort));
  // The reference keeps the instance alive while its loop runs, even if it is
  // exited from another thread meanwhile.
  const auto found = findInstance(instance);
  if (found == nullptr) return -1;
  try {
    return found->updateLoop().run(found->control(), jsonPort);
  } catch (const std::exception& error) {
    libraryLog(kError, std::string("The update loop failed: ") + error.what());
    return -1;
  }
}

int vornix_StopUpdateThread(ProcessHandle instance) {
  recordCall("vornix_StopUpdateThread");
  const auto found = findInstance(instance);
  if (found == nullptr) return -1;
  found->updateLoop().stop();
  return 0;
}

int vornix_WaitUpdateThreadReady(ProcessHandle instance, int timeoutMs) {
  recordCall("vornix_WaitUpdateThreadReady", std::to_string(timeoutMs));
  const auto found = findInstance(instance);
  if (found == nullptr) return -1;
  return found->updateLoop().waitReady(std::chrono::milliseconds(timeoutMs)) ? 0 : -1;
}

}  // extern "C"
