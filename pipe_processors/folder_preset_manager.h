// Keeps the library's presets as files of one folder: one file per preset,
// named exactly as the preset, holding exactly its text. No cache: the files
// are the only record, so several library threads may call at once.
//
// Every operation works on the folder's own entries through a descriptor of
// the folder and never follows a symbolic link found in it: a link is not a
// preset, and no operation reads, writes, renames or removes through one (nor
// the link itself). The folder path itself may be a link; the user chose it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vornix {

class FolderPresetManager {
 public:
  // A preset file larger than this is neither read nor written: a preset is a
  // short text, and a huge file (or one linked to a device) must not stall the
  // library's control thread.
  static constexpr std::size_t kMaxPresetBytes = 1024 * 1024;
  // A list names at most kMaxListedNames presets, found among at most
  // kMaxEntriesLooked entries of the folder: a folder filled by hand with
  // thousands of files costs each list (the page asks for one, every save of
  // a new name counts the presets) a bounded time and memory. The library
  // shows at most 1000 of them.
  static constexpr std::size_t kMaxListedNames = 2000;
  static constexpr std::size_t kMaxEntriesLooked = 20000;
  // Saves write a file with this prefix first and rename it into place; names
  // with it are therefore no preset names, and listing skips such files.
  static constexpr std::string_view kSaveFilePrefix = ".preset-save-";

  FolderPresetManager() = default;
  virtual ~FolderPresetManager() = default;
  FolderPresetManager(const FolderPresetManager&) = delete;
  FolderPresetManager& operator=(const FolderPresetManager&) = delete;

  // Set once by main before the callbacks are registered.
  void setFolder(const std::filesystem::path& folder) { folder_ = folder; }
  const std::filesystem::path& folder() const { return folder_; }

  // Every operation refuses a name that isAcceptableName refuses without
  // touching the file system, and lets no error escape.
  virtual bool alwaysFalse() const { return false; }
  // Presets are regular files only: a link, directory, FIFO or device in the
  // folder is never read, listed, replaced, renamed or removed. exists, list
  // and load also pass over files larger than kMaxPresetBytes, which cannot
  // be loaded.
  //
  // True when the folder has a regular file of that name, not over-size.
  virtual bool exists(const std::filesystem::path& name) const;
  // True only when a regular file was removed.
  virtual bool remove(const std::filesystem::path& name) const;
  // Renames a regular file; an existing target is replaced only when it is a
  // regular file too.
  virtual bool rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // The names of the folder's regular files that are not over-size, in
  // directory order, within the bounds above; empty when the folder cannot be
  // read.
  virtual std::vector<std::filesystem::path> list() const;
  // The whole file, or "" when it is not a regular file of the folder, is
  // larger than kMaxPresetBytes or cannot be read.
  virtual std::string load(const std::filesystem::path& name) const;
  // Writes content to a new file of the folder and renames it over name
  // (a FileReplacement), so a reader sees the old text or the new one, never
  // a part; a replaced file keeps its owner, group and mode where this user
  // may give them. False when content is larger than kMaxPresetBytes, name is
  // taken by something other than a regular file or by a file that this user
  // could not write in place or rename over, or any step fails (nothing is
  // left behind then).
  virtual bool save(const std::filesystem::path& name, const std::string& content) const;

  // Removes the temporary files (kSaveFilePrefix<pid>-<n>, regular files
  // only) that saves of processes no longer running left behind when they
  // were interrupted. A file whose process still runs, or whose pid has been
  // taken by another process, is kept. Returns how many were removed.
  std::size_t removeInterruptedSaves() const;

  // True for one plain file name of the folder: not empty, not "." or "..",
  // no '/', no control character (NUL included), not starting with
  // kSaveFilePrefix.
  static bool isAcceptableName(const std::filesystem::path& name);

 private:
  std::filesystem::path folder_;
};

}  // namespace vornix
