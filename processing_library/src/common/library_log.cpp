#include "library_log.h"

#include <unistd.h>

#include <atomic>
#include <string>

namespace vornix::stub {
namespace {

std::atomic<vornix_LogCallback> gCallback{nullptr};
std::atomic<int> gSeverity{kInfo};

// Without a callback, what a user must not miss.
bool toStandardError(int level) { return level <= kWarn; }

const char* levelName(int level) {
  switch (level) {
    case kFatal: return "FATAL";
    case kError: return "ERROR";
    default: return "WARN";
  }
}

}  // namespace

void setLogCallback(vornix_LogCallback callback) { gCallback.store(callback); }

void setLogSeverity(int level) { gSeverity.store(level); }

bool logEnabled(int level) {
  if (level > gSeverity.load()) return false;
  return gCallback.load() != nullptr || toStandardError(level);
}

void libraryLog(int level, const std::string& text) {
  const vornix_LogCallback callback = gCallback.load();
  if (level > gSeverity.load()) return;
  if (callback != nullptr) {
    callback(level, text.c_str());
  } else if (toStandardError(level)) {
    // One write per line, so that lines of several threads do not mix.
    const std::string line = std::string("VORNIX.ZQ ") + levelName(level) + ": " + text + "\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
  }
}

}  // namespace vornix::stub
