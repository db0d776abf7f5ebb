// Keeps the library's presets as files of one folder: one file per preset,
// named exactly as the preset, holding exactly its text. No cache: the files
// are the only record, so several library threads may call at once.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vornix {

class FolderPresetManager {
 public:
  FolderPresetManager() = default;
  virtual ~FolderPresetManager() = default;
  FolderPresetManager(const FolderPresetManager&) = delete;
  FolderPresetManager& operator=(const FolderPresetManager&) = delete;

  // Set once by main before the callbacks are registered.
  void setFolder(const std::filesystem::path& folder) { folder_ = folder; }
  const std::filesystem::path& folder() const { return folder_; }

  // Every operation refuses a name that is empty, absolute or has a ".."
  // component without touching the file system, and lets no error escape.
  virtual bool alwaysFalse() const { return false; }
  // True when folder/name exists, whatever its type.
  virtual bool exists(const std::filesystem::path& name) const;
  // True only when something (a file or an empty directory) was removed.
  virtual bool remove(const std::filesystem::path& name) const;
  // An existing target is replaced.
  virtual bool rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // The regular files of the folder (links count as their targets), in
  // directory order; empty when the folder cannot be read.
  virtual std::vector<std::filesystem::path> list() const;
  // The whole file, or "" when it cannot be read.
  virtual std::string load(const std::filesystem::path& name) const;
  // Creates or truncates folder/name and writes content; false when the file
  // cannot be opened or the write reports an error.
  virtual bool save(const std::filesystem::path& name, const std::string& content) const;

  // True for a name that stays inside the folder: not empty, not absolute,
  // no ".." component.
  static bool isAcceptableName(const std::filesystem::path& name);

 private:
  std::filesystem::path folder_;
};

}  // namespace vornix
