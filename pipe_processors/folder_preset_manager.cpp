#include "pipe_processors/folder_preset_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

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
  // Closes now so that a late write error shows.
  bool close() { return ::close(release()) == 0; }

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

// A whole number as std::to_string writes it (no sign, no leading zero).
std::optional<unsigned long> parseCanonical(std::string_view text) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The pid of a save's temporary file name as createSaveFile makes it, or
// nullopt for any other name.
std::optional<pid_t> saveFilePid(std::string_view name) {
  if (!name.starts_with(FolderPresetManager::kSaveFilePrefix)) return std::nullopt;
  name.remove_prefix(FolderPresetManager::kSaveFilePrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = parseCanonical(name.substr(0, dash));
  if (!pid || *pid == 0 || *pid > INT_MAX || !parseCanonical(name.substr(dash + 1))) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// Only a definite "no such process" counts; EPERM means it runs as another user.
bool processIsGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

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

// A new, exclusively created file of the folder for one save.
std::pair<FileDescriptor, std::string> createSaveFile(int folder) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(FolderPresetManager::kSaveFilePrefix);
    name += std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    FileDescriptor fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.valid()) return {std::move(fd), std::move(name)};
    if (errno != EEXIST) break;  // a leftover of an earlier run: try the next number
  }
  return {FileDescriptor(-1), std::string()};
}

// Calls visit(folder descriptor, entry name) for each entry of the folder.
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
  while (const dirent* entry = ::readdir(stream.get())) visit(folder.get(), entry->d_name);
}

}  // namespace

bool FolderPresetManager::isAcceptableName(const fs::path& name) {
  const std::string& text = name.native();
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos &&
         text.find('\0') == std::string::npos && !text.starts_with(kSaveFilePrefix);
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
  forEachEntry(folder_, [&names](int folder, const char* name) {
    if (isAcceptableName(name) && isPresetFile(entryStatus(folder, name))) names.emplace_back(name);
  });
  return names;
}

std::size_t FolderPresetManager::removeInterruptedSaves() const {
  std::size_t removed = 0;
  forEachEntry(folder_, [&removed](int folder, const char* name) {
    const auto pid = saveFilePid(name);
    if (pid && isRegular(entryStatus(folder, name)) && processIsGone(*pid) && ::unlinkat(folder, name, 0) == 0) {
      ++removed;
    }
  });
  return removed;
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
  const auto previous = entryStatus(folder.get(), name.c_str());
  if (!isReplaceable(previous)) return false;
  auto [file, saveName] = createSaveFile(folder.get());
  if (!file.valid()) return false;
  // A replaced preset keeps its permissions, as when it was rewritten in place.
  bool written = (!previous || ::fchmod(file.get(), previous->st_mode & 07777) == 0) &&
                 writeAll(file.get(), content) && ::fsync(file.get()) == 0;
  written = file.close() && written;
  if (!written || ::renameat(folder.get(), saveName.c_str(), folder.get(), name.c_str()) != 0) {
    ::unlinkat(folder.get(), saveName.c_str(), 0);
    return false;
  }
  return true;
}

}  // namespace vornix
