// The library function table filled with the functions linked at build time.
// Only programs and libraries that link target vornix_linked_library (and so
// the processing library itself) may call it.
#pragma once

#include "core/library_functions.h"

namespace vornix {

// Every one of the 60 pointers is set. The table lives for the whole process.
const LibraryFunctions& linkedLibraryFunctions();

}  // namespace vornix
