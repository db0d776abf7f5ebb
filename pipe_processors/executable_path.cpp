/*
 * Locates the program's own file by asking the dynamic linker which object holds this function.
 */
#include "pipe_processors/executable_path.h"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>

namespace vornix {

std::filesystem::path executablePath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&executablePath), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  // Given a null buffer, realpath allocates the result with malloc, so free releases it.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(info.dli_fname, nullptr), &std::free);
  if (!resolved) return {};
  return std::filesystem::path(resolved.get());
}

}  // namespace vornix
