// One file that must not outlive the process: a half-written output that a
// signal ending the process would otherwise leave behind. The signal handler
// removes it just before the process ends by that signal.
#pragma once

#include "core/stop_signal.h"

namespace vornix {

// Names the file by its folder's descriptor (kept open by the caller while
// the file is named here) and its name in that folder, of any length.
// Replaces any file named before. Main thread only.
void setPendingFileRemoval(int folderDescriptor, const char* name);
// Nothing is to be removed any more.
void clearPendingFileRemoval();

// The first SIGTERM or SIGINT sets `stop`, as installStopHandler does; a
// second one, and any SIGHUP or SIGQUIT, removes the pending file and ends
// the process by that signal. A SIGHUP or SIGQUIT that was ignored when the
// program started (nohup, a background job) stays ignored.
void installStopHandlerRemovingPendingFile(StopFlag& stop);

}  // namespace vornix
