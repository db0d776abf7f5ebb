// User presets kept only for the instance's life: used when there is no
// storage to write (no state path, FILE_MODE, STORAGE_RO).
#pragma once

#include <map>
#include <mutex>

#include "control/preset_store.h"

namespace vornix::stub {

class MemoryPresetStore final : public PresetStore {
 public:
  std::optional<std::string> load(const std::string& name) override;
  bool save(const std::string& name, const std::string& text) override;
  bool exists(const std::string& name) override;
  bool remove(const std::string& name) override;
  bool rename(const std::string& from, const std::string& to) override;
  PresetListing list(std::size_t maxNames) override;
  bool acceptsName(const std::string& name) const override { return isPlainPresetName(name); }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> presets_;
};

}  // namespace vornix::stub
