// One client of the JSON control language: answers one compact JSON request
// with one compact JSON answer, and remembers what it has already been told
// for {"change":null}. Requests may come from several threads at once (all
// requests of a web server share one client): only the change tracking is
// its own state, and only a change request takes its lock, so a request that
// waits for the preset store holds up no other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "control/instance_control.h"

namespace vornix::stub {

class JsonControlClient {
 public:
  explicit JsonControlClient(std::shared_ptr<InstanceControl> control);

  // Never throws; bad requests get {"error":"<reason>"}.
  std::string answer(const std::string& request);

 private:
  std::shared_ptr<InstanceControl> control_;
  std::mutex changeMutex_;  // guards changeRevision_
  std::uint64_t changeRevision_;
};

// {"error":"<reason>"}
std::string errorAnswer(const std::string& reason);

}  // namespace vornix::stub
