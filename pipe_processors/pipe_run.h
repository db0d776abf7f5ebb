// What pipe-processor-client and pipe-processor-dynamic do once their instance
// exists: web server, processor-name request, block loop, ordered stop.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/process_instance.h"

namespace vornix {

inline constexpr int kPipeHttpPort = 8080;

// Deleter of the shared JSON client: the handle goes back through the same
// library table that made it.
struct deleteJsonClient {
  const LibraryFunctions* library;
  void operator()(JsonClientHandle client) const {
    if (client != nullptr) library->vornix_DeleteClient(client);
  }
};

// Asks the instance for {"get":{"processorname":null}} through a short-lived
// JSON client and returns the whole answer text ("" for a null answer).
// Throws std::bad_alloc when the library gives no client.
std::string requestProcessorName(ProcessInstance& holder);

// From the web server on: starts it on port 8080 (its id kept in the holder),
// asks for the processor name, runs ProcessLoop, writes "Stopping now", stops
// the instance and writes "End". Returns the exit status (1 when the web
// server does not listen, else ProcessLoop's). Every message is written here.
int serveAndProcess(ProcessInstance& holder);

// Writes "Creating", makes the 64-frame instance on `statePath` without a
// JSON port ("Failed to create the processing instance" and status 1 when
// that fails), then serveAndProcess.
int createServeAndProcess(ProcessInstance& holder, const std::filesystem::path& statePath);

}  // namespace vornix
