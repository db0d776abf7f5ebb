// Routes the processing library's log callback (a plain C function) to a
// callable the program chooses: log records in the hosts, plain stderr lines
// in the pipe processors.
#pragma once

#include <functional>
#include <string>

namespace vornix {

// Empty at start; main stores it once, before registering libraryLogCallback,
// and never changes it afterwards, so the library threads read it unlocked.
// Levels are the library's 1 (FATAL) to 10 (DEBUG).
extern std::function<void(int level, const std::string& text)> libraryLogFunction;

// Handed to vornix_SetLoggerCallback. Called on any library thread. A null
// text arrives as an empty string; nothing is thrown back into the library.
void libraryLogCallback(int level, const char* text) noexcept;

}  // namespace vornix
