/*
 * Keeps one dlopen handle, with null meaning that nothing is open.
 */
#include "pipe_processors/shared_library_handle.h"

#include <dlfcn.h>

namespace vornix {

SharedLibraryHandle::~SharedLibraryHandle() { close(); }

bool SharedLibraryHandle::open(const std::filesystem::path& file) {
  // Done before loading, so a failed open leaves nothing open, not even the earlier library.
  close();
  handle_ = ::dlopen(file.c_str(), RTLD_NOW);
  return handle_ != nullptr;
}

void SharedLibraryHandle::close() {
  if (handle_ == nullptr) return;
  ::dlclose(handle_);
  handle_ = nullptr;
}

void* SharedLibraryHandle::symbol(const char* name) const {
  return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace vornix
