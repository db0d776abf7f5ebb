#include "library_log.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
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

// Control characters of outside text (a file name in the preset folder) must
// not split or colour a line.
std::string escapedControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    char escape[7];
    if (byte < 0x20 || byte == 0x7f) {
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {  // a C1 control in UTF-8
      std::snprintf(escape, sizeof escape, "\\u%04x", next);
      out += escape;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Lines of any thread, the host's audio thread included, never wait for a
// reader of standard error that stalls: a line goes out only when standard
// error takes it at once (one write of at most PIPE_BUF bytes, which a pipe
// with room takes whole), else it is counted, and the count is said on the
// next line that gets through.
std::mutex gStandardErrorMutex;
unsigned long gDroppedLines = 0;

void writeWithoutWaiting(std::string line) {
  const std::lock_guard lock(gStandardErrorMutex);
  pollfd standardError{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&standardError, 1, 0) != 1 || (standardError.revents & POLLOUT) == 0) {
    ++gDroppedLines;
    return;
  }
  if (gDroppedLines != 0) {
    line = "VORNIX.ZQ WARN: " + std::to_string(gDroppedLines) + " earlier lines dropped: standard error was blocked\n" +
           line;
    gDroppedLines = 0;
  }
  if (line.size() > PIPE_BUF) line.replace(PIPE_BUF - 4, std::string::npos, "...\n");
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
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
    writeWithoutWaiting(std::string("VORNIX.ZQ ") + levelName(level) + ": " + escapedControls(text) + "\n");
  }
}

}  // namespace vornix::stub
