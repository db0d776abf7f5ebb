/*
 * Brings a library instance up and takes it down again through a table of library functions.
 * Creation sets the instance pointer, hands over the queued metadata, starts the thread that runs
 * the update loop and waits for it to report ready. Stopping reverses this and is also run by the
 * destructor, so a creation that failed halfway is cleaned up by the same path.
 */
#include "core/process_instance.h"

#include <new>

namespace vornix {

namespace {
constexpr int kUpdateThreadReadyTimeoutMs = 5000;
constexpr int kWebServerStopTimeoutMs = 1000;
constexpr unsigned kInitProcess2ChunkFrames = 64;
}  // namespace

ProcessInstance::ProcessInstance(const LibraryFunctions& libraryFunctions)
    : library(&libraryFunctions) {
  parameters = library->vornix_NewParameters();
  // A throwing constructor runs no destructor, and there is no handle to free at this point.
  if (parameters == nullptr) throw std::bad_alloc();
}

ProcessInstance::~ProcessInstance() {
  stop();
  if (parameters != nullptr) library->vornix_FreeParameters(parameters);
}

bool ProcessInstance::create(ProcessInstance& holder, const std::filesystem::path& statePath,
                             int jsonPort, unsigned chunkFrames) {
  const std::string statePathText = statePath.string();
  const LibraryFunctions& library = *holder.library;
  if (library.vornix_InitProcess3 != nullptr) {
    holder.instance = library.vornix_InitProcess3(statePathText.c_str(), holder.parameters, chunkFrames);
  } else {
    // vornix_InitProcess2 takes no chunk size, so a request for 128 frames is refused before an
    // instance is made.
    if (chunkFrames != kInitProcess2ChunkFrames) return false;
    holder.instance = library.vornix_InitProcess2(statePathText.c_str(), holder.parameters);
  }
  if (holder.instance == nullptr) return false;
  holder.applyPendingMetadata();
  // The new thread reads the instance pointer without a lock, so it must be set before this call.
  holder.startUpdateThread(jsonPort);
  // A negative result means not ready; the instance and the thread then remain for stop().
  return library.vornix_WaitUpdateThreadReady(holder.instance, kUpdateThreadReadyTimeoutMs) >= 0;
}

void ProcessInstance::addMetadata(const std::string& key, const std::string& value) {
  if (instance != nullptr) {
    if (library->vornix_SetMetadata != nullptr) library->vornix_SetMetadata(instance, key.c_str(), value.c_str());
    return;
  }
  pendingMetadata.emplace_back(key, value);
}

void ProcessInstance::applyPendingMetadata() {
  // A library bound without vornix_SetMetadata cannot take metadata; the
  // queue is dropped all the same so it is not applied twice.
  if (library->vornix_SetMetadata != nullptr) {
    for (const auto& [key, value] : pendingMetadata) {
      library->vornix_SetMetadata(instance, key.c_str(), value.c_str());
    }
  }
  pendingMetadata.clear();
}

void ProcessInstance::startUpdateThread(int jsonPort) {
  updateThread = std::thread(runUpdateThread, this, jsonPort);
}

void ProcessInstance::stop() {
  if (instance == nullptr) return;
  if (webServer != -1) {
    library->vornix_Webserver_Stop(webServer, kWebServerStopTimeoutMs);
    webServer = -1;
  }
  if (updateThread.joinable()) {
    // The join would wait for the update loop indefinitely if the loop were not told to stop
    // first.
    library->vornix_StopUpdateThread(instance);
    updateThread.join();
  }
  // The update loop works on the instance, so its thread has to be joined before the instance is
  // exited.
  library->vornix_ExitProcess(instance);
  instance = nullptr;
}

void runUpdateThread(ProcessInstance* holder, int jsonPort) {
  holder->onUpdateThreadStart();
  holder->library->vornix_StartUpdateThread(holder->instance, jsonPort);
  holder->onUpdateThreadEnd();
}

}  // namespace vornix
