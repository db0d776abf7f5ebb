#include "core/library_log_bridge.h"

namespace vornix {

std::function<void(int level, const std::string& text)> libraryLogFunction;

void libraryLogCallback(int level, const char* text) noexcept {
  // An exception must not unwind into the library's C frames; a message that
  // cannot be copied or written is lost rather than taking the process down.
  try {
    if (libraryLogFunction) libraryLogFunction(level, text != nullptr ? std::string(text) : std::string());
  } catch (...) {
  }
}

}  // namespace vornix
