// The holder of one processing instance of the library: its parameters, the
// instance, the thread running the library's update loop, metadata given
// before the instance exists and the web server started for it. It takes
// everything down in a fixed order: web server, update loop, instance,
// parameters.
#pragma once

#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/library_functions.h"
#include "core/linked_library.h"
#include "vornix.h"

namespace vornix {

class ProcessInstance {
 public:
  // Creates the parameters handle through `library`, which must outlive the
  // holder. The default is the linked library (only for targets that link
  // vornix_linked_library). Throws std::bad_alloc when the library gives no
  // parameters handle.
  explicit ProcessInstance(const LibraryFunctions& library = linkedLibraryFunctions());
  // Not virtual: holders are never destroyed through a base pointer.
  ~ProcessInstance();
  ProcessInstance(const ProcessInstance&) = delete;
  ProcessInstance& operator=(const ProcessInstance&) = delete;

  // Creates the instance in `holder` for chunkFrames-frame chunks with the
  // given state path, applies the queued metadata, starts the update thread
  // (jsonPort 0 = no TCP JSON port) and waits up to 5000 ms for it. True when
  // the instance is ready. Writes nothing; after a false result the holder
  // keeps what exists and its stop or destruction takes it down. A library
  // without vornix_InitProcess3 gets vornix_InitProcess2, which only makes
  // 64-frame instances. Call at most once per holder, on the owner's thread.
  static bool create(ProcessInstance& holder, const std::filesystem::path& statePath, int jsonPort,
                     unsigned chunkFrames);

  // Owner's thread. Sent to the instance at once when it exists, else queued
  // for the creating routine.
  void addMetadata(const std::string& key, const std::string& value);

  // Owner's thread, after `instance` is set: hands every queued pair to the
  // library in queue order and empties the queue.
  void applyPendingMetadata();

  // Owner's thread, after `instance` is set and at most once: runs
  // runUpdateThread(this, jsonPort) on updateThread.
  void startUpdateThread(int jsonPort);

  // Owner's thread. Stops the web server (when one was started), stops and
  // joins the update loop (when it runs) and exits the instance; does nothing
  // without an instance, so a second call is harmless. The parameters stay
  // until destruction.
  void stop();

  // Called on the update thread around the library's update loop. Nothing
  // overrides them in the programs; they exist for instrumentation.
  virtual void onUpdateThreadStart() {}
  virtual void onUpdateThreadEnd() {}

  // Fields in the order they are made; the creating routines of the hosts set
  // and read them directly. Only the owner's thread touches them while the
  // update thread runs, which reads `instance` once as it starts.
  const LibraryFunctions* library;                              // never null
  ParametersHandle parameters = nullptr;                        // never null once constructed
  ProcessHandle instance = nullptr;                             // null until created, again after stop
  std::thread updateThread;                                     // runs runUpdateThread
  std::vector<std::pair<std::string, std::string>> pendingMetadata;  // before the instance exists
  WebServerId webServer = -1;                                   // -1 = none
};

// The body of a holder's update thread: onUpdateThreadStart, the library's
// update loop (vornix_StartUpdateThread, returning after
// vornix_StopUpdateThread), onUpdateThreadEnd.
void runUpdateThread(ProcessInstance* holder, int jsonPort);

}  // namespace vornix
