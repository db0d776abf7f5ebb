// The library's own messages: filtered by the severity the host set and handed
// to the host's callback, from whichever library thread logs. A host that
// installs no callback still sees the warnings and errors: they go to
// standard error, one line each.
#pragma once

#include <string>

#include "vornix.h"

namespace vornix::stub {

enum LibraryLogLevel : int {
  kFatal = 1, kError = 2, kWarn = 3, kInfo = 4, kVerb = 5,
  kVerb2 = 6, kVerb3 = 7, kVerb4 = 8, kVerb5 = 9, kDebug = 10,
};

void setLogCallback(vornix_LogCallback callback);
void setLogSeverity(int level);

// True when a message of this level would reach a callback (or standard
// error); lets callers skip building texts nobody reads.
bool logEnabled(int level);

void libraryLog(int level, const std::string& text);

}  // namespace vornix::stub
