// One processing instance: its processor, control state, update loop, packet
// queue and metadata. The handle the host holds is this object's address,
// looked up in instanceRegistry() on every call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "audio/processor.h"
#include "control/handle_registry.h"
#include "control/instance_control.h"
#include "control/packet_queue.h"
#include "control/parameters.h"
#include "control/update_loop.h"

namespace vornix::stub {

class Instance {
 public:
  // Null (with an ERROR log) when the chunk size is not a possible one or the
  // VORNIX_STUB_FAIL_INIT knob is set.
  static std::shared_ptr<Instance> create(const std::string& statePath,
                                          const ParameterSnapshot& parameters,
                                          unsigned chunkFrames);

  Instance(unsigned chunkFrames, unsigned delayFrames, ControlConfig config,
           std::unique_ptr<PresetStore> presets, ParameterSnapshot loginParameters);
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  Processor& processor() { return *processor_; }
  const std::shared_ptr<InstanceControl>& control() const { return control_; }
  UpdateLoop& updateLoop() { return updateLoop_; }
  PacketQueue& packets() { return packets_; }
  // ADMIN_*/SETUP_* parameters as given at creation, for the web login.
  const ParameterSnapshot& loginParameters() const { return loginParameters_; }

  void setMetadata(const std::string& key, const std::string& value);

  // Stops the update loop, writes the state and turns the control state's
  // answers into "instance exited" for clients that outlive the instance.
  void exit();

 private:
  std::shared_ptr<Processor> processor_;
  std::shared_ptr<InstanceControl> control_;
  UpdateLoop updateLoop_;
  PacketQueue packets_;
  const ParameterSnapshot loginParameters_;
  std::mutex metadataMutex_;
  std::map<std::string, std::string> metadata_;
};

HandleRegistry<Instance>& instanceRegistry();

inline std::shared_ptr<Instance> findInstance(ProcessHandle handle) {
  return instanceRegistry().find(handle);
}

}  // namespace vornix::stub
