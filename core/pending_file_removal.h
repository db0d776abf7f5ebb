// One file that must not outlive the process: a half-written output that a
// second stop signal would otherwise leave behind. The stop handler removes it
// just before the process ends by that signal.
#pragma once

namespace vornix {

// Names the file by its folder's descriptor (kept open by the caller while
// the file is named here) and its name in that folder; at most 255 bytes.
// Replaces any file named before. Main thread only.
void setPendingFileRemoval(int folderDescriptor, const char* name);
// Nothing is to be removed any more.
void clearPendingFileRemoval();

// As installStopHandler (the first SIGTERM or SIGINT sets the stop flag), but
// a second one removes the pending file before it ends the process.
void installStopHandlerRemovingPendingFile();

}  // namespace vornix
