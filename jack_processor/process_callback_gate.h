// Lets the main thread shut the JACK process callback out of the processing
// instance before the client is closed: a close that never returns (the
// server going away at the same moment) must not leave a callback running
// into an instance that has been stopped meanwhile.
#pragma once

#include <atomic>
#include <chrono>

namespace vornix {

class ProcessCallbackGate {
 public:
  // Process thread: true when the callback may use the instance; it then
  // calls leave() when done. Lock-free, never waits.
  bool enter() noexcept {
    if ((state_.fetch_add(1) & kClosed) == 0) return true;
    state_.fetch_sub(1);
    return false;
  }
  void leave() noexcept { state_.fetch_sub(1); }

  // Main thread: no callback enters from now on. True once none is inside,
  // false when one is still inside after `timeout`.
  bool closeAndWait(std::chrono::milliseconds timeout);

 private:
  static constexpr unsigned kClosed = 1u << 31;
  // kClosed, plus the number of callbacks inside.
  std::atomic<unsigned> state_{0};
};

}  // namespace vornix
