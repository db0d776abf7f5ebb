/*
 * Fills a table of library functions from a shared library opened at run time. load tries up to
 * two places and then has bindFunctions walk the VORNIX_LIBRARY_FUNCTIONS list in order. A missing
 * required name travels back to load as an exception and becomes false; loaded_ turns true only
 * after the whole walk.
 */
#include "pipe_processors/library_binder.h"

#include <cstddef>
#include <stdexcept>
#include <type_traits>

#include "pipe_processors/executable_path.h"

namespace vornix {

namespace {

struct MissingLibraryFunction : std::runtime_error {
  MissingLibraryFunction() : std::runtime_error("Missing function in library") {}
};

}  // namespace

bool LibraryBinder::load(const std::filesystem::path& directory) {
  // An unknown working directory leaves only the second candidate.
  if (directory.empty() || !library_.open(directory / kProcessingLibraryFileName)) {
    const std::filesystem::path programFile = executablePath();
    const std::filesystem::path candidate = programFile.empty()
                                                ? std::filesystem::path(kProcessingLibraryFileName)
                                                : programFile.parent_path() / kProcessingLibraryFileName;
    if (!library_.open(candidate)) return false;
  }
  try {
    bindFunctions();
  } catch (const MissingLibraryFunction&) {
    return false;  // the handle stays open; the destructor closes it
  }
  loaded_ = true;
  return true;
}

void LibraryBinder::bindFunctions() {
  // Counts the slots bound so far. Until the first miss it is also the current name's position in
  // the list, so required names must come before optional ones: a miss at index
  // kRequiredLibraryFunctionCount - 1 throws, one at kRequiredLibraryFunctionCount only ends the
  // chain.
  std::size_t index = 0;
  bool optionalChainEnded = false;
  // Each address lands in its slot as soon as it is found.
  auto bind = [&](auto& slot, const char* name) {
    if (optionalChainEnded) return;
    void* address = library_.symbol(name);
    if (address == nullptr) {
      if (index < kRequiredLibraryFunctionCount) throw MissingLibraryFunction();
      optionalChainEnded = true;
      return;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
    ++index;
  };
#define VORNIX_BIND_FUNCTION(name) bind(functions_.name, #name);
  VORNIX_LIBRARY_FUNCTIONS(VORNIX_BIND_FUNCTION)
#undef VORNIX_BIND_FUNCTION
}

}  // namespace vornix
