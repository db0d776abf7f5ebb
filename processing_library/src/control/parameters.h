// A parameters handle: key=value texts and the host's preset storage, read
// when an instance is made. Instances copy what they need, so the host may
// free the handle as soon as the instance exists.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "control/handle_registry.h"
#include "vornix.h"

namespace vornix::stub {

// The eight storage callbacks of vornix_SetPresetManager and their user data.
struct PresetCallbacks {
  vornix_PresetLoadCallback load = nullptr;
  vornix_PresetFreeStringCallback freeString = nullptr;
  vornix_PresetSaveCallback save = nullptr;
  vornix_PresetExistsCallback exists = nullptr;
  vornix_PresetListCallback list = nullptr;
  vornix_PresetFreeListCallback freeList = nullptr;
  vornix_PresetRemoveCallback remove = nullptr;
  vornix_PresetRenameCallback rename = nullptr;
  void* user = nullptr;
};

// What an instance takes from a parameters handle at creation.
struct ParameterSnapshot {
  std::map<std::string, std::string> values;
  std::optional<PresetCallbacks> presetCallbacks;

  std::optional<std::string> value(const std::string& key) const;
  bool has(const std::string& key) const { return values.count(key) != 0; }
  // "1" (or any text but "0" and empty) counts as on.
  bool flag(const std::string& key) const;
};

class Parameters {
 public:
  void set(const std::string& key, const std::string& value);
  std::optional<std::string> get(const std::string& key) const;
  void setPresetCallbacks(const PresetCallbacks& callbacks);
  ParameterSnapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  ParameterSnapshot data_;
};

HandleRegistry<Parameters>& parameterRegistry();

}  // namespace vornix::stub
