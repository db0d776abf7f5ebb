#include "control/update_loop.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "common/library_log.h"
#include "common/test_knobs.h"
#include "control/json_port_server.h"

namespace vornix::stub {
namespace {

// How often the loop looks at the state even when nothing wakes it.
constexpr auto kTick = std::chrono::milliseconds(200);
constexpr auto kNeverReadyWait = std::chrono::milliseconds(200);

}  // namespace

UpdateLoop::UpdateLoop() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

int UpdateLoop::run(const std::shared_ptr<InstanceControl>& control, int jsonPort) {
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      libraryLog(kError, "The update loop of this instance is already running");
      return -1;
    }
    running_ = true;
  }
  // Whatever way the loop ends, it is no longer running or ready and the
  // stop that ended it is used up, so a later run serves again.
  struct EndOfRun {
    UpdateLoop& loop;
    ~EndOfRun() {
      std::lock_guard lock(loop.mutex_);
      loop.running_ = false;
      loop.ready_ = false;
      loop.stopRequested_ = false;
    }
  } endOfRun{*this};

  libraryLog(kVerb, "Update loop started");
  JsonPortServer server(control);
  if (jsonPort != 0) server.listen(jsonPort);
  {
    std::lock_guard lock(mutex_);
    ready_ = true;
  }
  readyChanged_.notify_all();

  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopRequested_) break;
    }
    server.serve(wake_.get(), kTick);
    drainWake();
    control->persistIfDue();
  }
  control->persistNow();
  libraryLog(kVerb, "Update loop stopped");
  return 0;
}

void UpdateLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

bool UpdateLoop::waitReady(std::chrono::milliseconds timeout) {
  if (knobEnabled("NEVER_READY")) {
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(kNeverReadyWait)));
    return false;
  }
  std::unique_lock lock(mutex_);
  return readyChanged_.wait_for(lock, timeout, [this] { return ready_; });
}

void UpdateLoop::drainWake() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t read = ::read(wake_.get(), &count, sizeof count);
}

}  // namespace vornix::stub
