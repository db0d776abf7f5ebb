/*
 * Keeps an instance's settings and current preset, and carries changes to the processor, the
 * revision counters and the files. A change is prepared on copies and handed to commit(), which
 * stamps what differs with one new revision and marks the state dirty; persist() writes the state
 * file later. Clients follow along by passing their last seen revision to changesSince(). mutex_
 * guards the fields, while storageMutex_, taken first, serializes preset writes and state saves.
 * After markExited() changes are refused, but the tree can still be read.
 */
#include "control/instance_control.h"

#include <algorithm>

#include "common/library_log.h"
#include "control/atomic_file.h"
#include "control/library_facts.h"

namespace vornix::stub {
namespace {

// The least time between two attempts of the update loop; persistNow() does not wait for it.
constexpr auto kPersistInterval = std::chrono::seconds(1);

std::string describe(double value) { return jsonNumber(value).dump(); }

}  // namespace

// The lock is taken because the private members called here expect it. Loaded settings bypass
// commit(), so the processor must be given them explicitly, and a fresh instance starts clean at
// revision 0. The on-air file is written at once so that it matches the loaded preset name.
InstanceControl::InstanceControl(ControlConfig config, std::shared_ptr<Processor> processor,
                                 std::unique_ptr<PresetStore> presets)
    : config_(std::move(config)), processor_(std::move(processor)), presets_(std::move(presets)) {
  std::lock_guard lock(mutex_);
  loadStateFile();
  processor_->setInputGainDb(static_cast<float>(settings_.inputGainDb));
  processor_->setCeilingDb(static_cast<float>(settings_.ceilingDb));
  writeOnAirFile();
}

void InstanceControl::loadStateFile() {
  if (config_.stateFile.empty()) return;
  const FileRead file = readSmallFile(config_.stateFile, kMaxSettingsFileBytes);
  // A missing file is normal on a first start, so the defaults stay without a log.
  if (file.outcome == FileRead::Outcome::kMissing) return;
  if (!file.ok()) {
    libraryLog(kWarn, "Ignoring unreadable state file " + config_.stateFile.string() + ": " +
                          file.reason(kMaxSettingsFileBytes));
    return;
  }
  // With exceptions turned off, malformed JSON yields a discarded value instead of throwing out of
  // the constructor.
  const auto tree = nlohmann::ordered_json::parse(file.text, nullptr, false);
  const auto settings = settingsFromJson(tree);
  if (!settings) {
    libraryLog(kWarn, "Ignoring unreadable state file " + config_.stateFile.string());
    return;
  }
  settings_ = *settings;
  // The preset part is optional once the settings are accepted. A missing, empty or non-string
  // name keeps kDefaultPresetName, and a non-boolean modified keeps false.
  const auto preset = tree.find("presetinfo");
  if (preset != tree.end() && preset->is_object()) {
    const auto name = preset->find("name");
    if (name != preset->end() && name->is_string() && !name->get<std::string>().empty()) {
      presetName_ = name->get<std::string>();
    }
    const auto modified = preset->find("modified");
    if (modified != preset->end() && modified->is_boolean()) modified_ = modified->get<bool>();
  }
  libraryLog(kVerb2, "Settings loaded from " + config_.stateFile.string());
}

nlohmann::ordered_json InstanceControl::tree() const {
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json tree = nlohmann::ordered_json::object();
  tree["processorname"] = kProcessorName;
  tree["version"] = kLibraryVersion;
  tree["presetinfo"]["name"] = presetName_;
  tree["presetinfo"]["modified"] = modified_;
  tree["settings"]["r128"]["on"] = settings_.r128On;
  tree["in"]["gain"] = jsonNumber(settings_.inputGainDb);
  tree["limiter"]["ceiling"] = jsonNumber(settings_.ceilingDb);
  tree["delay"] = config_.delayFrames;
  return tree;
}

std::uint64_t InstanceControl::revision() const {
  std::lock_guard lock(mutex_);
  return revision_;
}

// Reading the leaves and moving the caller's revision happen under one lock, so no change can fall
// between two calls. With gain changed at 6 and ceiling at 7, a client at 6 gets only the ceiling
// and moves to 7. A leaf changed twice appears once, with its newest value. Leaves never changed
// are not reported even from 0, so a client needs tree() for its starting point.
nlohmann::ordered_json InstanceControl::changesSince(std::uint64_t& sinceRevision) const {
  std::lock_guard lock(mutex_);
  const std::uint64_t since = sinceRevision;
  sinceRevision = revision_;
  nlohmann::ordered_json changes = nlohmann::ordered_json::object();
  // Same key order as the full tree.
  if (presetNameRevision_ > since) changes["presetinfo"]["name"] = presetName_;
  if (modifiedRevision_ > since) changes["presetinfo"]["modified"] = modified_;
  if (r128Revision_ > since) changes["settings"]["r128"]["on"] = settings_.r128On;
  if (gainRevision_ > since) changes["in"]["gain"] = jsonNumber(settings_.inputGainDb);
  if (ceilingRevision_ > since) changes["limiter"]["ceiling"] = jsonNumber(settings_.ceilingDb);
  return changes;
}

// Built-in presets are tried first, so a stored one of the same name is never reached. The name is
// checked before it goes to the store. A refused name, a failed load and unusable text all give an
// empty result.
std::optional<Settings> InstanceControl::presetSettings(const std::string& name) const {
  if (auto builtin = builtinPreset(name)) return builtin;
  if (!presets_->acceptsName(name)) return std::nullopt;
  const auto text = presets_->load(name);
  if (!text) return std::nullopt;
  return settingsFromPresetText(*text);
}

void InstanceControl::commit(const Settings& settings, const std::string& presetName,
                             bool modified) {
  // Every leaf that differs in this call gets the same number: from revision 4, a change of gain
  // and ceiling stamps both with 5. The comparisons must run before settings_ is assigned, as they
  // need the old values.
  const std::uint64_t next = revision_ + 1;
  bool changed = false;
  if (settings.inputGainDb != settings_.inputGainDb) {
    gainRevision_ = next;
    processor_->setInputGainDb(static_cast<float>(settings.inputGainDb));
    libraryLog(kVerb2, "Setting in.gain changed to " + describe(settings.inputGainDb));
    changed = true;
  }
  if (settings.ceilingDb != settings_.ceilingDb) {
    ceilingRevision_ = next;
    processor_->setCeilingDb(static_cast<float>(settings.ceilingDb));
    libraryLog(kVerb2, "Setting limiter.ceiling changed to " + describe(settings.ceilingDb));
    changed = true;
  }
  if (settings.r128On != settings_.r128On) {
    r128Revision_ = next;
    libraryLog(kVerb2, std::string("Setting settings.r128.on changed to ") +
                           (settings.r128On ? "true" : "false"));
    changed = true;
  }
  const bool presetChanged = presetName != presetName_;
  if (presetChanged) {
    presetNameRevision_ = next;
    libraryLog(kVerb2, "Preset changed to " + presetName);
    changed = true;
  }
  if (modified != modified_) {
    modifiedRevision_ = next;
    changed = true;
  }
  // Repeating the current values uses up no revision and causes no write.
  if (!changed) return;
  settings_ = settings;
  presetName_ = presetName;
  modified_ = modified;
  revision_ = next;
  dirty_ = true;
  // Must follow the assignment, since writeOnAirFile() writes presetName_.
  if (presetChanged) writeOnAirFile();
}

// Works on copies until commit(), so an unknown preset leaves everything as it was, including any
// gain or ceiling sent with it.
std::string InstanceControl::apply(const SettingsChange& change) {
  std::lock_guard lock(mutex_);
  if (exited_) return "instance exited";
  Settings settings = settings_;
  std::string presetName = presetName_;
  bool modified = modified_;
  if (change.presetName) {
    const auto loaded = presetSettings(*change.presetName);
    if (!loaded) return "unknown preset: " + *change.presetName;
    settings = *loaded;
    presetName = *change.presetName;
    modified = false;
  }
  // Taken after the preset is loaded, so modified is judged against that preset: if it holds a
  // gain of -3, asking for -3 as well leaves modified false, while -2 sets it. Without a preset in
  // the request the flag is only ever raised here; setting a value back by hand does not clear it.
  const Settings base = settings;
  if (change.inputGainDb) settings.inputGainDb = *change.inputGainDb;
  if (change.ceilingDb) settings.ceilingDb = *change.ceilingDb;
  if (change.r128On) settings.r128On = *change.r128On;
  if (settings != base) modified = true;
  commit(settings, presetName, modified);
  return {};
}

std::string InstanceControl::refusePresetName(const std::string& name, bool writing) const {
  if (builtinPreset(name)) return "preset is read-only: " + name;
  if (!presets_->acceptsName(name)) return "bad preset name: " + name;
  if (writing && !config_.writePresets) return "preset storage is read-only";
  return {};
}

// Preset files are written under storageMutex_ alone: a save waits for the
// disk (fsync), and every other request of every client would wait with it if
// mutex_ were held meanwhile.
std::string InstanceControl::savePreset(const std::string& name) {
  std::lock_guard storage(storageMutex_);
  Settings saved;
  {
    std::lock_guard lock(mutex_);
    if (exited_) return "instance exited";
    if (auto refusal = refusePresetName(name, true); !refusal.empty()) return refusal;
    // This copy is what gets written, so the settings may change freely while the disk is busy.
    saved = settings_;
  }
  // Overwriting an existing preset is allowed even when the store is full. storageMutex_ stays
  // held from this count to the save, so no other save through this object can take the last
  // place.
  if (!presets_->exists(name) && presets_->count(kMaxUserPresets) >= kMaxUserPresets) {
    return "preset storage is full: at most " + std::to_string(kMaxUserPresets) + " presets";
  }
  if (!presets_->save(name, presetText(saved))) return "cannot save preset: " + name;
  std::lock_guard lock(mutex_);
  // The saved preset becomes the current one. If the gain was 0 when copied and became 2 during
  // the write, the 2 stays in force and modified is true. After an exit meanwhile, the preset
  // remains stored but the state is left alone.
  if (!exited_) commit(settings_, name, settings_ != saved);
  return {};
}

// Removing the current preset changes neither the settings nor the current name; only the stored
// text goes.
std::string InstanceControl::removePreset(const std::string& name) {
  std::lock_guard storage(storageMutex_);
  {
    std::lock_guard lock(mutex_);
    if (exited_) return "instance exited";
    if (auto refusal = refusePresetName(name, true); !refusal.empty()) return refusal;
  }
  if (!presets_->exists(name)) return "unknown preset: " + name;
  if (!presets_->remove(name)) return "cannot remove preset: " + name;
  return {};
}

std::string InstanceControl::renamePreset(const std::string& from, const std::string& to) {
  std::lock_guard storage(storageMutex_);
  {
    std::lock_guard lock(mutex_);
    if (exited_) return "instance exited";
    if (auto refusal = refusePresetName(from, true); !refusal.empty()) return refusal;
    if (auto refusal = refusePresetName(to, true); !refusal.empty()) return refusal;
  }
  if (!presets_->exists(from)) return "unknown preset: " + from;
  if (!presets_->rename(from, to)) return "cannot rename preset: " + from;
  std::lock_guard lock(mutex_);
  // Checked again under the lock, because the current preset may have changed during the rename.
  // Settings and modified are passed through unchanged, so clients see just the new name.
  if (!exited_ && presetName_ == from) commit(settings_, to, modified_);
  return {};
}

PresetListing InstanceControl::presetNames() const {
  // The store keeps no state of the control's: listing a large folder holds
  // no other request up.
  PresetListing listing = presets_->list(kMaxUserPresets);
  std::vector<std::string> names = builtinPresetNames();
  for (auto& name : listing.names) {
    // A stored name equal to a built-in one is dropped, since loading it would give the built-in
    // preset anyway.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  listing.names = std::move(names);
  return listing;
}

// Changes to presets other than the current one need no action, as they are read when applied. A
// successful reload replaces the settings and clears modified, dropping unsaved adjustments; a
// failed one keeps what is in force.
void InstanceControl::informPresetChanged(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (exited_ || name != presetName_) return;
  const auto loaded = presetSettings(name);
  if (!loaded) {
    libraryLog(kWarn, "Cannot reload the changed preset " + name);
    return;
  }
  commit(*loaded, name, false);
}

void InstanceControl::persistIfDue() {
  std::lock_guard storage(storageMutex_);
  {
    // The inner scope releases mutex_ before persist() locks it again, which would otherwise
    // deadlock on a non-recursive mutex. storageMutex_ stays held, so no other save slips in
    // between.
    std::lock_guard lock(mutex_);
    if (!dirty_ && !onAirPending_) return;
    if (std::chrono::steady_clock::now() - lastPersist_ < kPersistInterval) return;
  }
  persist(/*logEveryFailure=*/false);
}

bool InstanceControl::persistNow() {
  std::lock_guard storage(storageMutex_);
  return persist(/*logEveryFailure=*/true);
}

// The state file is written under storageMutex_ alone, from a copy taken
// under mutex_, so requests are not held up by the disk; a change made
// meanwhile leaves the state dirty for the next write.
bool InstanceControl::persist(bool logEveryFailure) {
  std::string stateText;
  std::uint64_t writtenRevision = 0;
  {
    std::lock_guard lock(mutex_);
    // Stamped before the write, so a failed attempt also counts and a broken disk is tried about
    // once a second, not on every pass of the loop.
    lastPersist_ = std::chrono::steady_clock::now();
    // Comes before the dirty check, because the on-air file can be pending while the state itself
    // is clean.
    if (onAirPending_) writeOnAirFile();
    if (!dirty_) return true;
    if (!config_.writeState || config_.stateFile.empty()) {
      // With nothing to write to, the flag is cleared so that the loop does not come back for the
      // same change.
      dirty_ = false;
      return true;
    }
    nlohmann::ordered_json state = nlohmann::ordered_json::object();
    state["presetinfo"]["name"] = presetName_;
    state["presetinfo"]["modified"] = modified_;
    state.update(settingsJson(settings_));
    stateText = state.dump();
    writtenRevision = revision_;
  }
  const bool written = writeFileAtomically(config_.stateFile, stateText);
  std::lock_guard lock(mutex_);
  // Still dirty after a failure: the next save (the loop's, or the one at exit)
  // tries again, so an acknowledged change is not lost to a passing fault.
  if (!written) {
    if (logEveryFailure || !stateWriteFailing_) {
      libraryLog(kError, "Cannot write the state file " + config_.stateFile.string() +
                             "; the settings stay unsaved until a later write succeeds");
    }
    stateWriteFailing_ = true;
    return false;
  }
  if (stateWriteFailing_) {
    libraryLog(kInfo, "State file " + config_.stateFile.string() + " written again");
  }
  stateWriteFailing_ = false;
  // If revision 8 was written and a change made it 9 meanwhile, the flag stays set and the next
  // save writes 9.
  if (revision_ == writtenRevision) dirty_ = false;
  return true;
}

// Also bound by writeState, so a read-only state leaves this file alone too. The content is the
// bare preset name.
void InstanceControl::writeOnAirFile() {
  if (!config_.writeState || config_.onAirFile.empty()) return;
  const bool written = writeFileAtomically(config_.onAirFile, presetName_);
  // Logged once per run of failures; the state saves retry it meanwhile.
  if (!written && !onAirPending_) {
    libraryLog(kError, "Cannot write the on-air file " + config_.onAirFile.string());
  }
  onAirPending_ = !written;
}

// Waits for a change already holding the lock to finish. The mark is never taken back.
void InstanceControl::markExited() {
  std::lock_guard lock(mutex_);
  exited_ = true;
}

bool InstanceControl::exited() const {
  std::lock_guard lock(mutex_);
  return exited_;
}

}  // namespace vornix::stub
