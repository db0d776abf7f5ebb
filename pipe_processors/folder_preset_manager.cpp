#include "pipe_processors/folder_preset_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/file_replacement.h"

namespace vornix {

namespace fs = std::filesystem;

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor to a new owner (fdopendir).
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

// Opened again for every operation: the folder may be replaced or vanish
// while the program runs, and there is no cache to go stale.
FileDescriptor openFolder(const fs::path& folder) {
  return FileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The entry itself, never what a link points to; nullopt when absent.
std::optional<struct stat> entryStatus(int folder, const char* name) {
  struct stat status {};
  if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return status;
}

bool isRegular(const std::optional<struct stat>& status) { return status && S_ISREG(status->st_mode); }

// A file a preset can be loaded from.
bool isPresetFile(const std::optional<struct stat>& status) {
  return isRegular(status) && static_cast<std::uintmax_t>(status->st_size) <= FolderPresetManager::kMaxPresetBytes;
}

// What a save or a rename may replace: nothing, or a regular file.
bool isReplaceable(const std::optional<struct stat>& status) { return !status || isRegular(status); }

// Saves go to ".preset-save-<pid>-<n>" first.
FileReplacement::Options presetReplacement() {
  FileReplacement::Options options;
  options.naming = TemporaryNaming{std::string(FolderPresetManager::kSaveFilePrefix), false, ""};
  return options;
}

// At most limit + 1 bytes, so that a file grown past the limit is noticed.
std::optional<std::string> readBounded(int fd, std::size_t limit) {
  std::string content;
  char buffer[16384];
  while (content.size() <= limit) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return std::nullopt;
}

bool writeAll(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t written = ::write(fd, content.data() + done, content.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  return true;
}

// Calls visit(folder descriptor, entry name) for each entry of the folder
// until it returns false.
template <typename Visit>
void forEachEntry(const fs::path& path, Visit visit) {
  const FileDescriptor folder = openFolder(path);
  if (!folder.valid()) return;
  // The stream takes its own descriptor; ours stays for fstatat.
  FileDescriptor streamFd(::dup(folder.get()));
  if (!streamFd.valid()) return;
  DirectoryStream stream(::fdopendir(streamFd.get()));
  if (stream == nullptr) return;
  streamFd.release();
  while (const dirent* entry = ::readdir(stream.get())) {
    if (!visit(folder.get(), entry->d_name)) return;
  }
}

}  // namespace

bool FolderPresetManager::isAcceptableName(const fs::path& name) {
  const std::string& text = name.native();
  // Control characters (a line break, an escape sequence) would forge lines
  // of the log and of listings that show the name.
  const bool hasControl = std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos && !hasControl &&
         !text.starts_with(kSaveFilePrefix);
}

bool FolderPresetManager::exists(const fs::path& name) const {
  if (!isAcceptableName(name)) return false;
  const FileDescriptor folder = openFolder(folder_);
  return folder.valid() && isPresetFile(entryStatus(folder.get(), name.c_str()));
}

bool FolderPresetManager::remove(const fs::path& name) const {
  if (!isAcceptableName(name)) return false;
  const FileDescriptor folder = openFolder(folder_);
  if (!folder.valid() || !isRegular(entryStatus(folder.get(), name.c_str()))) return false;
  return ::unlinkat(folder.get(), name.c_str(), 0) == 0;
}

bool FolderPresetManager::rename(const fs::path& from, const fs::path& to) const {
  if (!isAcceptableName(from) || !isAcceptableName(to)) return false;
  const FileDescriptor folder = openFolder(folder_);
  if (!folder.valid() || !isRegular(entryStatus(folder.get(), from.c_str())) ||
      !isReplaceable(entryStatus(folder.get(), to.c_str()))) {
    return false;
  }
  return ::renameat(folder.get(), from.c_str(), folder.get(), to.c_str()) == 0;
}

std::vector<fs::path> FolderPresetManager::list() const {
  std::vector<fs::path> names;
  std::size_t looked = 0;
  forEachEntry(folder_, [&names, &looked](int folder, const char* name) {
    if (names.size() == kMaxListedNames || looked++ == kMaxEntriesLooked) return false;
    if (isAcceptableName(name) && isPresetFile(entryStatus(folder, name))) names.emplace_back(name);
    return true;
  });
  return names;
}

std::size_t FolderPresetManager::removeInterruptedSaves() const {
  const FileDescriptor folder = openFolder(folder_);
  if (!folder.valid()) return 0;
  return FileReplacement::removeLeftovers(folder.get(), presetReplacement().naming, std::string());
}

std::string FolderPresetManager::load(const fs::path& name) const {
  if (!isAcceptableName(name)) return {};
  const FileDescriptor folder = openFolder(folder_);
  if (!folder.valid()) return {};
  // Non-blocking so that a FIFO does not wait for a writer; it is refused
  // below like every other file that is not regular.
  const FileDescriptor file(
      ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return {};
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uintmax_t>(status.st_size) > kMaxPresetBytes) {
    return {};
  }
  return readBounded(file.get(), kMaxPresetBytes).value_or(std::string());
}

bool FolderPresetManager::save(const fs::path& name, const std::string& content) const {
  if (!isAcceptableName(name) || content.size() > kMaxPresetBytes) return false;
  const FileDescriptor folder = openFolder(folder_);
  if (!folder.valid()) return false;
  FileReplacement replacement;
  return replacement.beginIn(folder.get(), name.native(), presetReplacement()) &&
         writeAll(replacement.descriptor(), content) && replacement.commit();
}

}  // namespace vornix
