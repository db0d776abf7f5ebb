#include "core/pending_file_removal.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "core/stop_signal.h"

namespace vornix {

namespace {

constexpr std::size_t kNameBytes = 256;

// The handler may run on any thread at any time: the name is written first,
// then the folder descriptor is published; -1 means nothing to remove.
char pendingName[kNameBytes];
std::atomic<int> pendingFolder{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads it");

void setHandler(int signalNumber, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  // Neither stop signal interrupts the handling of the other.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  action.sa_flags = SA_RESTART;
  ::sigaction(signalNumber, &action, nullptr);
}

// Only async-signal-safe calls: unlinkat, signal, raise.
extern "C" void onFinalStopSignal(int signalNumber) {
  const int folder = pendingFolder.load(std::memory_order_acquire);
  if (folder >= 0) ::unlinkat(folder, pendingName, 0);
  std::signal(signalNumber, SIG_DFL);
  // Blocked while this handler runs; delivered, with its default action, as
  // soon as it returns.
  std::raise(signalNumber);
}

// The final handler goes in before the flag is set: a second signal, even on
// another thread at once, then never finds the default action in place while
// a temporary file is pending.
extern "C" void onFirstStopSignal(int /*signalNumber*/) {
  setHandler(SIGINT, onFinalStopSignal);
  setHandler(SIGTERM, onFinalStopSignal);
  std::signal(SIGABRT, SIG_DFL);
  stopRequested.store(1);
}

}  // namespace

void setPendingFileRemoval(int folderDescriptor, const char* name) {
  pendingFolder.store(-1, std::memory_order_release);
  if (folderDescriptor < 0 || name == nullptr || std::strlen(name) >= kNameBytes) return;
  std::strcpy(pendingName, name);
  pendingFolder.store(folderDescriptor, std::memory_order_release);
}

void clearPendingFileRemoval() { pendingFolder.store(-1, std::memory_order_release); }

void installStopHandlerRemovingPendingFile() {
  setHandler(SIGTERM, onFirstStopSignal);
  setHandler(SIGINT, onFirstStopSignal);
}

}  // namespace vornix
