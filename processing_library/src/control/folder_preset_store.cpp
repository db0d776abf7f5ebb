#include "control/folder_preset_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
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

// Entries of the folder looked at for one list, presets or not.
constexpr std::size_t kMaxEntriesLooked = 20 * kMaxUserPresets;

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

PresetListing FolderPresetStore::list(std::size_t maxNames) {
  PresetListing listing;
  const std::unique_ptr<DIR, decltype(&::closedir)> folder(::opendir(folder_.c_str()), &::closedir);
  if (!folder) return listing;
  for (std::size_t looked = 0;; ++looked) {
    const dirent* entry = ::readdir(folder.get());
    if (entry == nullptr) break;
    // A folder of junk filled by hand costs a bounded time, not one per entry.
    if (looked == kMaxEntriesLooked) {
      listing.more = true;
      break;
    }
    // Only a regular file is worth a status call (for its size).
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    std::string name = entry->d_name;
    if (!acceptsName(name) || !isPresetFile(entryStatus(folder_ / name))) continue;
    if (listing.names.size() == maxNames) {
      listing.more = true;
      break;
    }
    listing.names.push_back(std::move(name));
  }
  std::sort(listing.names.begin(), listing.names.end());
  return listing;
}

std::size_t FolderPresetStore::count(std::size_t upTo) {
  const std::unique_ptr<DIR, decltype(&::closedir)> folder(::opendir(folder_.c_str()), &::closedir);
  if (!folder) return 0;
  std::size_t found = 0;
  // Regular files as the listing itself tells them, without a status call
  // each (one is made only where the file system does not tell): a file over
  // the size bound counts too, which only makes the bound stricter.
  while (found < upTo) {
    const dirent* entry = ::readdir(folder.get());
    if (entry == nullptr) break;
    const bool regular = entry->d_type == DT_REG ||
                         (entry->d_type == DT_UNKNOWN && isRegular(entryStatus(folder_ / entry->d_name)));
    if (regular && acceptsName(entry->d_name)) ++found;
  }
  return found;
}

std::size_t FolderPresetStore::removeInterruptedSaves() const {
  return removeStaleTemporaryFiles(folder_,
                                   [](const TemporaryFileName& temporary) { return isPlainPresetName(temporary.target); });
}

}  // namespace vornix::stub
