// User presets as files <folder>/<name> holding the preset text.
#pragma once

#include <cstddef>
#include <filesystem>

#include "control/preset_store.h"

namespace vornix::stub {

// Presets are regular files only: a link, directory, FIFO or device in the
// folder is never read, listed, replaced, renamed or removed, and files larger
// than kMaxSettingsFileBytes are neither listed nor loaded.
class FolderPresetStore final : public PresetStore {
 public:
  explicit FolderPresetStore(std::filesystem::path folder);

  std::optional<std::string> load(const std::string& name) override;
  // Written to a temporary file and renamed, so a crash never leaves half a preset.
  bool save(const std::string& name, const std::string& text) override;
  bool exists(const std::string& name) override;
  bool remove(const std::string& name) override;
  bool rename(const std::string& from, const std::string& to) override;
  // In the folder's own order, sorted: a folder holding more presets than
  // asked for (filled by hand) lists some of them, and says so.
  PresetListing list(std::size_t maxNames) override;
  std::size_t count(std::size_t upTo) override;
  // Plain file names that are not named like a save's temporary file.
  bool acceptsName(const std::string& name) const override;

  // Removes what interrupted saves of processes no longer running left.
  std::size_t removeInterruptedSaves() const;

 private:
  std::filesystem::path folder_;
};

}  // namespace vornix::stub
