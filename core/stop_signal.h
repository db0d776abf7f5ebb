#pragma once

#include <atomic>
#include <csignal>

namespace vornix {

// The process-wide stop flag: 0 at start, set to 1 once by onStopSignal or the
// JACK shutdown callback (on JACK's thread), never cleared. Run loops test it
// between units of work. A lock-free atomic: safe to store into from a signal
// handler and to share between threads.
using StopFlag = std::atomic<int>;
static_assert(StopFlag::is_always_lock_free);
extern StopFlag stopRequested;

// The stop handler: restores the default action of SIGABRT, SIGINT and
// SIGTERM (so a second signal ends the process at once), then sets
// stopRequested. Only async-signal-safe work.
extern "C" void onStopSignal(int signalNumber);

// Installs onStopSignal with signal() for SIGTERM, then SIGINT.
void installStopHandler();

}  // namespace vornix
