#pragma once

#include <csignal>

namespace vornix {

// The process-wide stop flag: 0 at start, set to 1 once by onStopSignal or the
// JACK shutdown callback, never cleared. Run loops test it between units of
// work. sig_atomic_t is the type a signal handler may store into safely.
using StopFlag = std::sig_atomic_t;
extern volatile StopFlag stopRequested;

// The stop handler: restores the default action of SIGABRT, SIGINT and
// SIGTERM (so a second signal ends the process at once), then sets
// stopRequested. Only async-signal-safe work.
extern "C" void onStopSignal(int signalNumber);

// Installs onStopSignal with signal() for SIGTERM, then SIGINT.
void installStopHandler();

}  // namespace vornix
