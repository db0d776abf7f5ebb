#include "library_log.h"

#include <atomic>

namespace vornix::stub {
namespace {

std::atomic<vornix_LogCallback> gCallback{nullptr};
std::atomic<int> gSeverity{kInfo};

}  // namespace

void setLogCallback(vornix_LogCallback callback) { gCallback.store(callback); }

void setLogSeverity(int level) { gSeverity.store(level); }

bool logEnabled(int level) {
  return gCallback.load() != nullptr && level <= gSeverity.load();
}

void libraryLog(int level, const std::string& text) {
  const vornix_LogCallback callback = gCallback.load();
  if (callback == nullptr || level > gSeverity.load()) return;
  callback(level, text.c_str());
}

}  // namespace vornix::stub
