// The instance's update loop: runs on the caller's thread from
// vornix_StartUpdateThread until vornix_StopUpdateThread, serves the TCP JSON
// port when one is given and writes changed settings to the state file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "control/instance_control.h"
#include "control/unique_fd.h"

namespace vornix::stub {

class UpdateLoop {
 public:
  UpdateLoop();

  // Returns when stop() is called (also when it was called before run began);
  // 0, or -1 when the loop already runs on another thread.
  int run(const std::shared_ptr<InstanceControl>& control, int jsonPort);
  // Sticky: a stop before run begins ends the next run at once.
  void stop();
  // True once the loop is ready (its port bound or refused).
  bool waitReady(std::chrono::milliseconds timeout);

 private:
  void drainWake();

  std::mutex mutex_;
  std::condition_variable readyChanged_;
  bool running_ = false;
  bool ready_ = false;
  bool stopRequested_ = false;
  UniqueFd wake_;  // eventfd: wakes the loop's poll at stop()
};

}  // namespace vornix::stub
