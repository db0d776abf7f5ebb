#include "core/pending_file_removal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

namespace vornix {

namespace {

constexpr std::size_t kFirstNameBytes = 256;

// The handler may run on any thread at any time: the name is written first,
// then the folder descriptor is published; -1 means nothing to remove. A
// buffer too small for a new name is replaced by a larger one, and the old one
// is kept, never freed: a handler on another thread may still be reading it.
std::atomic<char*> pendingName{nullptr};
std::size_t pendingNameBytes = 0;
std::vector<std::unique_ptr<char[]>> nameBuffers;
std::atomic<int> pendingFolder{-1};
std::atomic<StopFlag*> stopFlag{nullptr};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads it");
static_assert(std::atomic<char*>::is_always_lock_free, "the signal handler reads it");

constexpr int kStopSignals[] = {SIGINT, SIGTERM};
constexpr int kEndingSignals[] = {SIGHUP, SIGQUIT};

void setHandler(int signalNumber, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  // No handled signal interrupts the handling of another.
  sigemptyset(&action.sa_mask);
  for (const int blocked : kStopSignals) sigaddset(&action.sa_mask, blocked);
  for (const int blocked : kEndingSignals) sigaddset(&action.sa_mask, blocked);
  action.sa_flags = SA_RESTART;
  ::sigaction(signalNumber, &action, nullptr);
}

bool isIgnored(int signalNumber) {
  struct sigaction current {};
  return ::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Only async-signal-safe calls: unlinkat, signal, raise.
extern "C" void onFinalSignal(int signalNumber) {
  const int folder = pendingFolder.load(std::memory_order_acquire);
  if (folder >= 0) ::unlinkat(folder, pendingName.load(std::memory_order_acquire), 0);
  std::signal(signalNumber, SIG_DFL);
  // Blocked while this handler runs; delivered, with its default action, as
  // soon as it returns.
  std::raise(signalNumber);
}

// The final handler goes in before the flag is set: a second signal, even on
// another thread at once, then never finds the default action in place while
// a file is pending.
extern "C" void onFirstStopSignal(int /*signalNumber*/) {
  for (const int stopSignal : kStopSignals) setHandler(stopSignal, onFinalSignal);
  std::signal(SIGABRT, SIG_DFL);
  if (StopFlag* stop = stopFlag.load(std::memory_order_acquire)) stop->store(1);
}

}  // namespace

void setPendingFileRemoval(int folderDescriptor, const char* name) {
  pendingFolder.store(-1, std::memory_order_release);
  if (folderDescriptor < 0 || name == nullptr) return;
  const std::size_t bytes = std::strlen(name) + 1;
  if (bytes > pendingNameBytes) {
    pendingNameBytes = std::max({bytes, 2 * pendingNameBytes, kFirstNameBytes});
    nameBuffers.push_back(std::make_unique<char[]>(pendingNameBytes));
    pendingName.store(nameBuffers.back().get(), std::memory_order_release);
  }
  std::memcpy(pendingName.load(std::memory_order_relaxed), name, bytes);
  pendingFolder.store(folderDescriptor, std::memory_order_release);
}

void clearPendingFileRemoval() { pendingFolder.store(-1, std::memory_order_release); }

void installStopHandlerRemovingPendingFile(StopFlag& stop) {
  stopFlag.store(&stop, std::memory_order_release);
  for (const int endingSignal : kEndingSignals) {
    if (!isIgnored(endingSignal)) setHandler(endingSignal, onFinalSignal);
  }
  setHandler(SIGTERM, onFirstStopSignal);
  setHandler(SIGINT, onFirstStopSignal);
}

}  // namespace vornix
