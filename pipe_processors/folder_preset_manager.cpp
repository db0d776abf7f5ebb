#include "pipe_processors/folder_preset_manager.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace vornix {

namespace fs = std::filesystem;

bool FolderPresetManager::isAcceptableName(const fs::path& name) {
  if (name.empty() || name.is_absolute() || name.has_root_path()) return false;
  for (const auto& component : name) {
    if (component == "..") return false;
  }
  return true;
}

bool FolderPresetManager::exists(const fs::path& name) const {
  if (!isAcceptableName(name)) return false;
  std::error_code error;
  const auto status = fs::status(folder_ / name, error);
  return fs::status_known(status) && fs::exists(status);
}

bool FolderPresetManager::remove(const fs::path& name) const {
  if (!isAcceptableName(name)) return false;
  std::error_code error;
  return fs::remove(folder_ / name, error) && !error;
}

bool FolderPresetManager::rename(const fs::path& from, const fs::path& to) const {
  if (!isAcceptableName(from) || !isAcceptableName(to)) return false;
  std::error_code error;
  fs::rename(folder_ / from, folder_ / to, error);
  return !error;
}

std::vector<fs::path> FolderPresetManager::list() const {
  std::vector<fs::path> names;
  std::error_code error;
  fs::directory_iterator entries(folder_, error);
  if (error) return names;
  const fs::path resolvedFolder = fs::canonical(folder_, error);
  if (error) return names;
  for (const fs::directory_entry& entry : entries) {
    std::error_code entryError;
    if (!entry.is_regular_file(entryError) || entryError) continue;
    const fs::path resolvedEntry = fs::canonical(entry.path(), entryError);
    if (entryError) continue;
    fs::path name = resolvedEntry.lexically_relative(resolvedFolder);
    if (name.empty()) continue;
    names.push_back(std::move(name));
  }
  return names;
}

std::string FolderPresetManager::load(const fs::path& name) const {
  if (!isAcceptableName(name)) return {};
  std::ifstream file(folder_ / name, std::ios::binary);
  if (!file) return {};
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) return {};
  return std::move(content).str();
}

bool FolderPresetManager::save(const fs::path& name, const std::string& content) const {
  if (!isAcceptableName(name)) return false;
  std::ofstream file(folder_ / name, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  return !file.fail();
}

}  // namespace vornix
