// Opens the processing library at run time and binds its functions by name
// into a LibraryFunctions table, through which every library call of
// pipe-processor-dynamic goes.
#pragma once

#include <filesystem>

#include "core/library_functions.h"
#include "pipe_processors/shared_library_handle.h"

namespace vornix {

inline constexpr const char* kProcessingLibraryFileName = "libtolvex.vornix.zq.so";

class LibraryBinder {
 public:
  // Looks for the library first in `directory`, then beside the program file
  // (or, when that path is unknown, on the loader's search path). True when
  // every required function was found. An optional function that is missing
  // leaves it and every later optional function unbound. Called once, on the
  // main thread, before any other thread exists.
  bool load(const std::filesystem::path& directory);

  bool loaded() const { return loaded_; }
  // Valid while the binder lives; the library stays open until then.
  const LibraryFunctions& functions() const { return functions_; }

 private:
  void bindFunctions();

  SharedLibraryHandle library_;
  bool loaded_ = false;
  LibraryFunctions functions_;
};

}  // namespace vornix
