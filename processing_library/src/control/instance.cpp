/*
 * Builds an instance from a state path and a parameter snapshot, and shuts it down again. Creation
 * first rules out the cases it refuses, then settles file paths and write permissions, then picks
 * a preset store, and only then constructs the object, whose control state loads the state file in
 * its own constructor. Without a state directory no state or on-air file is used, and presets come
 * from callbacks or live in memory. create() does not enter the object in instanceRegistry(); that
 * is left to its caller.
 */
#include "control/instance.h"

#include <system_error>

#include "common/library_log.h"
#include "common/test_knobs.h"
#include "control/atomic_file.h"
#include "control/callback_preset_store.h"
#include "control/folder_preset_store.h"
#include "control/library_facts.h"
#include "control/memory_preset_store.h"

namespace vornix::stub {
namespace {

constexpr const char* kDefaultStateFileName = "vornix_state.json";
// The login keys copied into the instance. loginFrom() reads an instance's parameters through that
// copy, so a key missing here would never be found there.
constexpr const char* kLoginKeys[] = {"ADMIN_USER", "ADMIN_SECRET", "SETUP_USER", "SETUP_SECRET"};

// Digits only, so std::stoul cannot throw for lack of a number and signs or spaces are refused:
// "000480" gives 480, "+480" gives nothing. The six-character cap keeps the value at 999999 or
// less, which cannot overflow; the range check follows.
std::optional<unsigned> parseDelay(const std::string& text) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long value = std::stoul(text);
  if (value > Processor::kMaxDelayFrames) return std::nullopt;
  return static_cast<unsigned>(value);
}

// The parameter wins over the knob, and the knob over the default. A parameter that does not parse
// is logged and then treated as absent, so the knob still gets its turn; a bad knob value is
// skipped without a log.
unsigned delayFrom(const ParameterSnapshot& parameters) {
  if (const auto text = parameters.value("ESTIMATED_DELAY_FRAMES")) {
    if (const auto delay = parseDelay(*text)) return *delay;
    libraryLog(kWarn, "Ignoring ESTIMATED_DELAY_FRAMES: not a whole number from 0 to 4800");
  }
  if (const auto text = knob("ESTIMATED_DELAY_FRAMES")) {
    if (const auto delay = parseDelay(*text)) return *delay;
  }
  return kDefaultDelayFrames;
}

// A file name parameter must name a file directly in the state path.
std::string plainFileName(const ParameterSnapshot& parameters, const char* key,
                          const std::string& fallback) {
  const auto name = parameters.value(key);
  if (!name || name->empty()) return fallback;
  // Checked before the name is joined to the state path, because the path operator / drops its
  // left side when the right side is absolute. For STATE_ONAIR the fallback is empty, so a refused
  // name means no on-air file.
  if (!isPlainPresetName(*name)) {
    libraryLog(kWarn, std::string("Ignoring ") + key + ": not a plain file name");
    return fallback;
  }
  return *name;
}

// Copies up to kMaxUserPresets stored presets into memory and lets go of the folder. Presets that
// cannot be loaded are left out, and later saves or removals reach only the copy.
std::unique_ptr<PresetStore> librarySeededMemoryStore(const std::filesystem::path& folder) {
  auto memory = std::make_unique<MemoryPresetStore>();
  FolderPresetStore stored(folder);
  for (const auto& name : stored.list(kMaxUserPresets).names) {
    if (auto text = stored.load(name)) memory->save(name, *text);
  }
  return memory;
}

void logRemovedLeftovers(std::size_t count, const std::filesystem::path& folder) {
  if (count > 0) {
    libraryLog(kInfo, "Removed " + std::to_string(count) + " temporary file(s) of interrupted saves in " +
                          folder.string());
  }
}

// Saves cut short by a crash or a kill leave their temporary files beside the
// state and on-air files; only the files this instance writes are looked at.
void removeInterruptedStateSaves(const ControlConfig& config) {
  const std::filesystem::path folder = config.stateFile.parent_path();
  const std::string stateName = config.stateFile.filename().string();
  const std::string onAirName = config.onAirFile.filename().string();
  const std::size_t nameLimit = fileNameLimit(folder);
  // Matches against both names this instance writes. The on-air name is empty when no such file is
  // configured, and is then not compared at all.
  logRemovedLeftovers(removeStaleTemporaryFiles(folder, [&](const TemporaryFileName& temporary) {
                        return temporary.isFor(stateName, nameLimit) ||
                               (!onAirName.empty() && temporary.isFor(onAirName, nameLimit));
                      }),
                      folder);
}

}  // namespace

// Both refusals come before the state path is looked at, so a failed creation leaves its files
// untouched.
std::shared_ptr<Instance> Instance::create(const std::string& statePath,
                                           const ParameterSnapshot& parameters,
                                           unsigned chunkFrames) {
  if (knobEnabled("FAIL_INIT")) {
    libraryLog(kError, "Processing instance creation failed (VORNIX_STUB_FAIL_INIT)");
    return nullptr;
  }
  if (!isPossibleChunkSize(chunkFrames)) {
    libraryLog(kError, "Cannot create a processing instance for " + std::to_string(chunkFrames) +
                           " frames per chunk");
    return nullptr;
  }
  const bool fileMode = parameters.has("FILE_MODE");
  const bool stateReadOnly = parameters.flag("STATE_RO");
  const bool storageReadOnly = parameters.flag("STORAGE_RO");

  bool storage = false;
  if (!statePath.empty()) {
    std::error_code error;
    // The error_code overload returns false instead of throwing, so a missing path, a plain file
    // and an unreadable location all lead to running without storage.
    storage = std::filesystem::is_directory(statePath, error);
    if (!storage) {
      libraryLog(kWarn, "State path " + statePath + " does not exist; running without storage");
    }
  }

  ControlConfig config;
  config.delayFrames = delayFrom(parameters);
  if (storage) {
    const std::filesystem::path root(statePath);
    // Set even when the state is read-only: the settings are still loaded at start, and only
    // writeState decides whether they are written back.
    config.stateFile = root / plainFileName(parameters, "STATE_FILENAME", kDefaultStateFileName);
    const std::string onAir = plainFileName(parameters, "STATE_ONAIR", "");
    if (!onAir.empty()) config.onAirFile = root / onAir;
  }
  config.writeState = storage && !stateReadOnly && !fileMode;
  // Done only by an instance that writes, so a read-only one removes nothing from the folder.
  if (config.writeState) removeInterruptedStateSaves(config);

  std::unique_ptr<PresetStore> presets;
  // Callbacks take precedence over the state path, even in file mode. This is the one branch that
  // turns writePresets off; the memory stores below keep accepting saves under STORAGE_RO, since
  // those never reach the disk.
  if (parameters.presetCallbacks) {
    presets = std::make_unique<CallbackPresetStore>(*parameters.presetCallbacks);
    config.writePresets = !storageReadOnly;
  } else if (storage && !storageReadOnly && !fileMode) {
    auto folder = std::make_unique<FolderPresetStore>(std::filesystem::path(statePath) / "presets");
    // Cleans up through the concrete type before the move, after which folder is null.
    logRemovedLeftovers(folder->removeInterruptedSaves(), std::filesystem::path(statePath) / "presets");
    presets = std::move(folder);
  } else if (storage) {
    // Stored presets stay loadable; new ones live only as long as the instance.
    presets = librarySeededMemoryStore(std::filesystem::path(statePath) / "presets");
  } else {
    presets = std::make_unique<MemoryPresetStore>();
  }

  ParameterSnapshot login;
  for (const char* key : kLoginKeys) {
    if (auto value = parameters.value(key)) login.values[key] = *value;
  }

  libraryLog(kDebug, "Creating a processing instance on state path \"" + statePath + "\"" +
                         (fileMode ? " in file mode" : ""));
  // Reading config.delayFrames beside std::move(config) does not depend on argument order: moving
  // the struct copies its unsigned member and leaves the source value as it was.
  auto instance = std::make_shared<Instance>(chunkFrames, config.delayFrames, std::move(config),
                                             std::move(presets), std::move(login));
  libraryLog(kInfo, "Processing instance created: " + std::to_string(chunkFrames) +
                        " frames per chunk, " +
                        std::to_string(instance->processor().delayFrames()) + " frames delay");
  return instance;
}

// Members are initialized in declaration order, and processor_ is declared first because control_
// and packets_ are both built from it. control_ shares ownership, so the processor lives as long
// as any holder of the control state.
Instance::Instance(unsigned chunkFrames, unsigned delayFrames, ControlConfig config,
                   std::unique_ptr<PresetStore> presets, ParameterSnapshot loginParameters)
    : processor_(std::make_shared<Processor>(chunkFrames, delayFrames)),
      control_(std::make_shared<InstanceControl>(std::move(config), processor_, std::move(presets))),
      packets_(*processor_),
      loginParameters_(std::move(loginParameters)) {}

void Instance::setMetadata(const std::string& key, const std::string& value) {
  std::lock_guard lock(metadataMutex_);
  metadata_[key] = value;
}

// The loop is stopped before the final write. persistNow() logs a failure itself, so its result is
// not needed here, and the exited mark comes last.
void Instance::exit() {
  updateLoop_.stop();
  control_->persistNow();
  control_->markExited();
  libraryLog(kInfo, "Processing instance exited");
}

// A function-local static is constructed on the first call, and the language makes that
// construction thread-safe.
HandleRegistry<Instance>& instanceRegistry() {
  static HandleRegistry<Instance> registry;
  return registry;
}

}  // namespace vornix::stub
