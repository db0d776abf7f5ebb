// A processing instance with a TCP JSON port and nothing else, for the relay
// tests: relay_test_instance <json-port> <state-dir>. Prints "ready" once the
// port serves and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "vornix.h"

namespace {

constexpr unsigned kChunkFrames = 64;
constexpr int kReadyTimeoutMs = 5000;

struct ParametersDeleter {
  void operator()(vornix_parameters* parameters) const { vornix_FreeParameters(parameters); }
};
struct InstanceDeleter {
  void operator()(vornix_process* instance) const { vornix_ExitProcess(instance); }
};

// Runs the update loop with the JSON port on its own thread; stopped and
// joined before the instance it uses is exited.
class UpdateLoop {
 public:
  UpdateLoop(ProcessHandle instance, int jsonPort)
      : instance_(instance),
        thread_([instance, jsonPort] { vornix_StartUpdateThread(instance, jsonPort); }) {}
  ~UpdateLoop() {
    vornix_StopUpdateThread(instance_);
    thread_.join();
  }
  UpdateLoop(const UpdateLoop&) = delete;
  UpdateLoop& operator=(const UpdateLoop&) = delete;

 private:
  ProcessHandle instance_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <json-port> <state-dir>\n";
    return 2;
  }
  const int jsonPort = std::atoi(argv[1]);

  // Blocked before any thread starts, so only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const std::unique_ptr<vornix_parameters, ParametersDeleter> parameters(vornix_NewParameters());
  const std::unique_ptr<vornix_process, InstanceDeleter> instance(
      vornix_InitProcess3(argv[2], parameters.get(), kChunkFrames));
  if (!instance) {
    std::cerr << "instance not created\n";
    return 3;
  }
  const UpdateLoop updateLoop(instance.get(), jsonPort);
  if (vornix_WaitUpdateThreadReady(instance.get(), kReadyTimeoutMs) < 0) {
    std::cerr << "update loop not ready\n";
    return 4;
  }
  std::cout << "ready" << std::endl;

  int signalNumber = 0;
  sigwait(&stopSignals, &signalNumber);
  return 0;
}
