#include "control/memory_preset_store.h"

namespace vornix::stub {

std::optional<std::string> MemoryPresetStore::load(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto found = presets_.find(name);
  if (found == presets_.end()) return std::nullopt;
  return found->second;
}

bool MemoryPresetStore::save(const std::string& name, const std::string& text) {
  std::lock_guard lock(mutex_);
  presets_[name] = text;
  return true;
}

bool MemoryPresetStore::exists(const std::string& name) {
  std::lock_guard lock(mutex_);
  return presets_.count(name) != 0;
}

bool MemoryPresetStore::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  return presets_.erase(name) != 0;
}

bool MemoryPresetStore::rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mutex_);
  const auto found = presets_.find(from);
  if (found == presets_.end()) return false;
  std::string text = std::move(found->second);
  presets_.erase(found);
  presets_[to] = std::move(text);
  return true;
}

PresetListing MemoryPresetStore::list(std::size_t maxNames) {
  std::lock_guard lock(mutex_);
  PresetListing listing;
  for (const auto& [name, text] : presets_) {
    if (listing.names.size() == maxNames) {
      listing.more = true;
      break;
    }
    listing.names.push_back(name);
  }
  return listing;
}

}  // namespace vornix::stub
