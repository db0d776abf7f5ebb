/*
 * Takes a prepared holder through the life of its instance: create it, start the web server, ask
 * one JSON question, run the block loop, stop. Each stage that fails writes its message and
 * returns 1, so later stages can rely on a live instance and a listening server.
 */
#include "pipe_processors/pipe_run.h"

#include <new>

#include "pipe_processors/pipe_program_support.h"
#include "pipe_processors/process_loop.h"

namespace vornix {

namespace {
constexpr int kHttpListeningBit = 1;
constexpr unsigned kChunkFrames = 64;
constexpr const char* kProcessorNameRequest = R"({"get":{"processorname":null}})";
}  // namespace

std::string requestProcessorName(ProcessInstance& holder) {
  const LibraryFunctions& library = *holder.library;
  // A shared_ptr runs its deleter even for a null pointer, which is why deleteJsonClient tests for
  // null.
  const std::shared_ptr<vornix_json_client> client(library.vornix_NewClient(holder.instance),
                                                   deleteJsonClient{&library});
  if (!client) throw std::bad_alloc();
  int aux = 0;
  char* answer = library.vornix_ProcessJson(client.get(), kProcessorNameRequest, &aux);
  if (answer == nullptr) return {};
  // Copied first, because the answer goes back to the library on the next line.
  std::string text(answer);
  library.vornix_FreeJsonAnswer(answer);
  return text;
}

int serveAndProcess(ProcessInstance& holder) {
  const LibraryFunctions& library = *holder.library;
  writeLine("Starting web server");
  holder.webServer = library.vornix_Webserver(kPipeHttpPort, 0, holder.instance);
  // The id is tested first, so no status is asked for -1. Only the HTTP bit counts, as the secure
  // port was given as 0.
  if (holder.webServer == -1 || (library.vornix_Webserver_Status(holder.webServer) & kHttpListeningBit) == 0) {
    writeLine("Failed to create the web server on port " + std::to_string(kPipeHttpPort));
    return 1;
  }
  writeLine("Request for processor name returned " + requestProcessorName(holder));
  const int status = ProcessLoop(holder);
  writeLine("Stopping now");
  holder.stop();
  writeLine("End");
  return status;
}

int createServeAndProcess(ProcessInstance& holder, const std::filesystem::path& statePath) {
  writeLine("Creating");
  if (!ProcessInstance::create(holder, statePath, 0, kChunkFrames)) {
    writeLine("Failed to create the processing instance");
    return 1;
  }
  return serveAndProcess(holder);
}

}  // namespace vornix
