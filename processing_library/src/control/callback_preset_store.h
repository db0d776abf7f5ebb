// User presets kept by the host through the callbacks of
// vornix_SetPresetManager. Whatever the load and list callbacks return is
// handed back to the matching free callback exactly once.
#pragma once

#include "control/parameters.h"
#include "control/preset_store.h"

namespace vornix::stub {

class CallbackPresetStore final : public PresetStore {
 public:
  explicit CallbackPresetStore(const PresetCallbacks& callbacks);

  std::optional<std::string> load(const std::string& name) override;
  bool save(const std::string& name, const std::string& text) override;
  bool exists(const std::string& name) override;
  bool remove(const std::string& name) override;
  bool rename(const std::string& from, const std::string& to) override;
  PresetListing list(std::size_t maxNames) override;
 private:
  PresetCallbacks callbacks_;
};

}  // namespace vornix::stub
