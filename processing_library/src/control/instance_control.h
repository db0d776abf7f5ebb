// The control state of one instance: settings, current preset, change
// tracking and persistence. Shared (shared_ptr) by the instance, its JSON
// clients, the TCP port and the web side, so it outlives vornix_ExitProcess;
// after that it only reports that the instance has exited. The audio thread
// never takes its lock: settings reach it through the Processor's atomics.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/processor.h"
#include "control/preset_store.h"
#include "control/settings.h"

namespace vornix::stub {

struct ControlConfig {
  unsigned delayFrames = 0;
  std::filesystem::path stateFile;  // empty: no state file
  std::filesystem::path onAirFile;  // empty: no on-air file
  bool writeState = false;          // false with STATE_RO, FILE_MODE or no storage
  bool writePresets = true;         // false with STORAGE_RO
};

// A requested change; unset members stay as they are. A preset is loaded
// first, the other members then apply on top of it.
struct SettingsChange {
  std::optional<std::string> presetName;
  std::optional<double> inputGainDb;
  std::optional<double> ceilingDb;
  std::optional<bool> r128On;
};

class InstanceControl {
 public:
  InstanceControl(ControlConfig config, std::shared_ptr<Processor> processor,
                  std::unique_ptr<PresetStore> presets);

  // The whole config tree of {"get":null}.
  nlohmann::ordered_json tree() const;
  // The newest revision; a client starts tracking changes from here.
  std::uint64_t revision() const;
  // The tree's leaves changed after sinceRevision (an empty object when none);
  // sinceRevision moves to the newest revision.
  nlohmann::ordered_json changesSince(std::uint64_t& sinceRevision) const;

  // Each returns an error text, empty on success.
  std::string apply(const SettingsChange& change);
  std::string savePreset(const std::string& name);
  std::string removePreset(const std::string& name);
  std::string renamePreset(const std::string& from, const std::string& to);
  // The built-in presets, then at most kMaxUserPresets stored ones.
  PresetListing presetNames() const;
  // Reloads the current preset when its stored text changed outside the library.
  void informPresetChanged(const std::string& name);

  // Update loop: writes the state file when something changed (or an earlier
  // write failed) and the last attempt is at least a second old.
  void persistIfDue();
  // Writes the state file now when something changed; false when writing failed.
  bool persistNow();

  void markExited();
  bool exited() const;

 private:

  // Expects storageMutex_ held, and takes mutex_ itself.
  bool persist(bool logEveryFailure);
  // All other private members expect mutex_ held.
  std::optional<Settings> presetSettings(const std::string& name) const;
  void commit(const Settings& settings, const std::string& presetName, bool modified);
  void loadStateFile();
  void writeOnAirFile();
  std::string refusePresetName(const std::string& name, bool writing) const;

  const ControlConfig config_;
  const std::shared_ptr<Processor> processor_;
  const std::unique_ptr<PresetStore> presets_;

  // Taken before mutex_, never while holding it: one writer of the preset
  // and state files at a time, without holding up the other requests.
  std::mutex storageMutex_;
  mutable std::mutex mutex_;
  Settings settings_;
  std::string presetName_ = kDefaultPresetName;
  bool modified_ = false;
  bool exited_ = false;

  // Revision of the newest change of each leaf; 0 = never changed.
  std::uint64_t revision_ = 0;
  std::uint64_t gainRevision_ = 0;
  std::uint64_t ceilingRevision_ = 0;
  std::uint64_t r128Revision_ = 0;
  std::uint64_t presetNameRevision_ = 0;
  std::uint64_t modifiedRevision_ = 0;

  // Set by a change, cleared only by a successful write of the state file.
  bool dirty_ = false;
  bool stateWriteFailing_ = false;
  // The on-air file missed the current preset name; retried with the state.
  bool onAirPending_ = false;
  std::chrono::steady_clock::time_point lastPersist_{};
};

}  // namespace vornix::stub
