#include "jack_processor/process_callback_gate.h"

#include <thread>

namespace vornix {

bool ProcessCallbackGate::closeAndWait(std::chrono::milliseconds timeout) {
  state_.fetch_or(kClosed);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A callback inside processes one period: well under a millisecond per
  // block, so this sleeps once or twice at most.
  while ((state_.load() & ~kClosed) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vornix
