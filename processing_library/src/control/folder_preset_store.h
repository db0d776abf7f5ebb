// User presets as files <folder>/<name> holding the preset text.
#pragma once

#include <filesystem>

#include "control/preset_store.h"

namespace vornix::stub {

class FolderPresetStore final : public PresetStore {
 public:
  explicit FolderPresetStore(std::filesystem::path folder);

  std::optional<std::string> load(const std::string& name) override;
  // Written to a temporary file and renamed, so a crash never leaves half a preset.
  bool save(const std::string& name, const std::string& text) override;
  bool exists(const std::string& name) override;
  bool remove(const std::string& name) override;
  bool rename(const std::string& from, const std::string& to) override;
  std::vector<std::string> list() override;
  bool acceptsName(const std::string& name) const override { return isPlainPresetName(name); }

 private:
  std::filesystem::path folder_;
};

}  // namespace vornix::stub
