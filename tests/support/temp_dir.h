// A fresh directory under the system's temporary folder, removed with its
// contents when the owner goes. Throws when no directory can be made, so a
// test never runs against a missing one.
#pragma once

#include <filesystem>
#include <string>

namespace vornix::testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace vornix::testsupport
