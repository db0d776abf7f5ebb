/*
 * Turns SIGINT and SIGTERM into a flag that pipeStopRequested reads. The handler first restores
 * the default action for both signals, so a second one ends the process.
 */
#include "pipe_processors/pipe_stop_signal.h"

#include <atomic>
#include <csignal>

namespace vornix {

namespace {

std::atomic<int> stopFlag{0};
// A signal handler may touch an atomic only if it is lock-free.
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onPipeStopSignal(int /*signalNumber*/) {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  stopFlag.store(1, std::memory_order_relaxed);
}

}  // namespace

void installPipeStopHandler() {
  struct sigaction action {};
  action.sa_handler = onPipeStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

bool pipeStopRequested() { return stopFlag.load(std::memory_order_relaxed) != 0; }

}  // namespace vornix
