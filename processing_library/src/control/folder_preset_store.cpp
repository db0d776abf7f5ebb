#include "control/folder_preset_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <system_error>

#include "common/library_log.h"
#include "control/atomic_file.h"

namespace vornix::stub {
namespace {

// The entry itself, never what a link points to; nullopt when absent.
std::optional<struct stat> entryStatus(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

bool isRegular(const std::optional<struct stat>& status) { return status && S_ISREG(status->st_mode); }

// A file a preset can be loaded from.
bool isPresetFile(const std::optional<struct stat>& status) {
  return isRegular(status) && static_cast<std::uintmax_t>(status->st_size) <= kMaxSettingsFileBytes;
}

// What a save or rename may replace: nothing, or a regular file.
bool isReplaceable(const std::optional<struct stat>& status) { return !status || isRegular(status); }

}  // namespace

FolderPresetStore::FolderPresetStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

bool FolderPresetStore::acceptsName(const std::string& name) const {
  // Such a name would be taken for a leftover and removed at the next start.
  return isPlainPresetName(name) && !parseTemporaryFileName(name);
}

std::optional<std::string> FolderPresetStore::load(const std::string& name) {
  if (!acceptsName(name)) return std::nullopt;
  FileRead file = readSmallFile(folder_ / name, kMaxSettingsFileBytes, Links::kRefuse);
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
  return isReplaceable(entryStatus(folder_ / name)) && writeFileAtomically(folder_ / name, text);
}

bool FolderPresetStore::exists(const std::string& name) {
  return acceptsName(name) && isPresetFile(entryStatus(folder_ / name));
}

bool FolderPresetStore::remove(const std::string& name) {
  return acceptsName(name) && isRegular(entryStatus(folder_ / name)) && ::unlink((folder_ / name).c_str()) == 0;
}

bool FolderPresetStore::rename(const std::string& from, const std::string& to) {
  if (!acceptsName(from) || !acceptsName(to) || !isRegular(entryStatus(folder_ / from)) ||
      !isReplaceable(entryStatus(folder_ / to))) {
    return false;
  }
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
    const std::string name = entry->path().filename().string();
    if (acceptsName(name) && isPresetFile(entryStatus(entry->path()))) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t FolderPresetStore::removeInterruptedSaves() const {
  return removeStaleTemporaryFiles(folder_, isPlainPresetName);
}

}  // namespace vornix::stub
