/*
 * Builds the table once, on the first call, by expanding the shared function list into
 * assignments; later calls return the same constant object.
 */
#include "core/linked_library.h"

namespace vornix {

const LibraryFunctions& linkedLibraryFunctions() {
  static const LibraryFunctions table = [] {
    LibraryFunctions functions;
#define VORNIX_LINK_FUNCTION(name) functions.name = &::name;
    VORNIX_LIBRARY_FUNCTIONS(VORNIX_LINK_FUNCTION)
#undef VORNIX_LINK_FUNCTION
    return functions;
  }();
  return table;
}

}  // namespace vornix
