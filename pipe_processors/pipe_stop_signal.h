// SIGINT and SIGTERM in the pipe programs: the block loop ends at the next
// block (or within a fraction of a second while it waits for input), and the
// program then stops its instance in order, so its state is saved, and exits
// as at the end of input. A second signal ends the process at once.
#pragma once

namespace vornix {

// Installed without SA_RESTART, so that a read or write that waits for a pipe
// is cut short by the signal.
void installPipeStopHandler();

// True once SIGINT or SIGTERM has come.
bool pipeStopRequested();

// What the block loops write when SIGINT or SIGTERM ended them.
inline constexpr const char* kStoppedBySignalLine = "ProcessLoop: stopped by a signal";

}  // namespace vornix
