#include "control/folder_preset_store.h"

#include <algorithm>
#include <system_error>

#include "common/library_log.h"
#include "control/atomic_file.h"

namespace vornix::stub {

FolderPresetStore::FolderPresetStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::optional<std::string> FolderPresetStore::load(const std::string& name) {
  if (!acceptsName(name)) return std::nullopt;
  FileRead file = readSmallFile(folder_ / name, kMaxSettingsFileBytes);
  if (file.ok()) return std::move(file.text);
  if (file.outcome != FileRead::Outcome::kMissing) {
    libraryLog(kWarn, "Ignoring preset file " + (folder_ / name).string() + ": " +
                          file.reason(kMaxSettingsFileBytes));
  }
  return std::nullopt;
}

bool FolderPresetStore::save(const std::string& name, const std::string& text) {
  if (!acceptsName(name)) return false;
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  return writeFileAtomically(folder_ / name, text);
}

bool FolderPresetStore::exists(const std::string& name) {
  std::error_code error;
  return acceptsName(name) && std::filesystem::is_regular_file(folder_ / name, error);
}

bool FolderPresetStore::remove(const std::string& name) {
  std::error_code error;
  return exists(name) && std::filesystem::remove(folder_ / name, error);
}

bool FolderPresetStore::rename(const std::string& from, const std::string& to) {
  if (!exists(from) || !acceptsName(to)) return false;
  std::error_code error;
  std::filesystem::rename(folder_ / from, folder_ / to, error);
  return !error;
}

std::vector<std::string> FolderPresetStore::list() {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator entry(folder_, error);
  // Advanced with an error code: a folder that goes away mid-listing ends the
  // list instead of throwing into the caller.
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    std::error_code typeError;
    const std::string name = entry->path().filename().string();
    // Temporary files of an unfinished save are not presets.
    if (entry->is_regular_file(typeError) && name.find(".tmp.") == std::string::npos) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vornix::stub
