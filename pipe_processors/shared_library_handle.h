// Owner of one handle of the dynamic loader.
#pragma once

#include <filesystem>

namespace vornix {

class SharedLibraryHandle {
 public:
  SharedLibraryHandle() = default;
  virtual ~SharedLibraryHandle();
  SharedLibraryHandle(const SharedLibraryHandle&) = delete;
  SharedLibraryHandle& operator=(const SharedLibraryHandle&) = delete;

  // Closes any open handle, then opens `file` with all symbols resolved at
  // once (RTLD_NOW, not global). True when a handle is open afterwards.
  bool open(const std::filesystem::path& file);
  void close();

  bool isOpen() const { return handle_ != nullptr; }
  // The address of `name` in the open library, or null.
  void* symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
};

}  // namespace vornix
