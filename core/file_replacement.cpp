#include "core/file_replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "core/pending_file_removal.h"

namespace vornix {

namespace fs = std::filesystem;

namespace {

constexpr int kNameAttempts = 100;
constexpr int kMaxLinkHops = 40;  // as the kernel allows
constexpr std::size_t kMaxNumberDigits = 10;  // of a pid or of n
// Nobody but this user may open the new file until it has the old file's
// owner, group and mode.
constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kNewFileMode = 0666;  // narrowed by the umask, as for any new file

std::string errorText(int error) {
  char buffer[128];
  return ::strerror_r(error, buffer, sizeof buffer);
}

std::string withCause(const char* what, int error) { return std::string(what) + " (" + errorText(error) + ")"; }

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// A number that the next temporary file of this process takes; it starts at
// random so that names are hard to guess ahead.
std::uint32_t nextNumber() {
  static std::atomic<std::uint32_t> next{[] {
    try {
      std::random_device seed;
      return static_cast<std::uint32_t>(seed());
    } catch (...) {
      return static_cast<std::uint32_t>(::getpid());
    }
  }()};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::size_t nameLimit(int folder) {
  const long limit = ::fpathconf(folder, _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

// What every temporary file of the target starts with. A shortened target
// name is cut before a UTF-8 sequence, never inside one; room is left for the
// longest pid and number.
std::string temporaryHead(const TemporaryNaming& naming, const std::string& targetName, std::size_t limit) {
  std::string head = naming.lead;
  if (!naming.withTargetName) return head;
  const std::size_t fixed = naming.lead.size() + 1 + kMaxNumberDigits + 1 + kMaxNumberDigits + naming.suffix.size();
  std::size_t kept = limit > fixed ? std::min(targetName.size(), limit - fixed) : 0;
  if (kept < targetName.size()) {
    while (kept > 0 && (static_cast<unsigned char>(targetName[kept]) & 0xC0) == 0x80) --kept;
  }
  head.append(targetName, 0, kept);
  head += '.';
  return head;
}

// A whole number as std::to_string writes it (no sign, no leading zero).
std::optional<std::uint64_t> parseCanonical(std::string_view text) {
  if (text.empty() || text.size() > kMaxNumberDigits || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The pid in a temporary file's name, or nullopt for any other name.
std::optional<pid_t> temporaryFilePid(std::string_view name, std::string_view head, std::string_view suffix) {
  if (name.size() < head.size() + suffix.size() || !name.starts_with(head) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  const std::string_view middle = name.substr(head.size(), name.size() - head.size() - suffix.size());
  const std::size_t dash = middle.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = parseCanonical(middle.substr(0, dash));
  const auto number = parseCanonical(middle.substr(dash + 1));
  if (!pid || *pid == 0 || *pid > INT_MAX || !number || *number > UINT32_MAX) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// Only a definite "no such process" counts; EPERM means it runs as another user.
bool processIsGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

void FileReplacement::start() {
  discard();
  error_ = 0;
  reason_.clear();
  targetExisted_ = false;
  ownerKept_ = groupKept_ = true;
}

bool FileReplacement::begin(const fs::path& target, const Options& options) {
  start();
  fs::path current = target;
  for (int hop = 0;; ++hop) {
    struct stat entry {};
    if (::lstat(current.c_str(), &entry) != 0) {
      if (errno == ENOENT) break;
      return fail(errno, errorText(errno));
    }
    if (!options.followLinks || !S_ISLNK(entry.st_mode)) break;
    if (hop == kMaxLinkHops) return fail(ELOOP, errorText(ELOOP));
    // Followed by hand only where the system would follow it too (it may
    // refuse links of other users in shared folders).
    struct stat through {};
    if (::stat(current.c_str(), &through) != 0 && errno != ENOENT) return fail(errno, errorText(errno));
    std::error_code unreadable;
    const fs::path next = fs::read_symlink(current, unreadable);
    if (unreadable) return fail(unreadable.value(), errorText(unreadable.value()));
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  const fs::path name = current.filename();
  if (name.empty() || name == "." || name == "..") return fail(EISDIR, errorText(EISDIR));
  const fs::path folderPath = current.has_parent_path() ? current.parent_path() : fs::path(".");
  const int folder = ::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return fail(errno, errorText(errno));
  const bool started = beginIn(folder, name.string(), options);
  ::close(folder);
  return started;
}

bool FileReplacement::beginIn(int folder, const std::string& name, const Options& options) {
  start();
  removeOnSignal_ = options.removeOnSignal;
  folder_ = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (folder_ < 0) return fail(errno, errorText(errno));
  targetName_ = name;

  struct stat existing {};
  if (::fstatat(folder_, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    targetExisted_ = true;
    if (!S_ISREG(existing.st_mode)) return fail(EINVAL, "it is not a regular file");
    if (!checkReplaceable(existing)) return false;
  } else if (errno != ENOENT) {
    return fail(errno, errorText(errno));
  }
  if (options.removeLeftovers) removeLeftovers(folder_, options.naming, name);

  if (!createTemporary(options, targetExisted_)) {
    if (targetExisted_ || !options.createInPlaceWhenNoTemporary) return fail(error_, reason_);
    return createInPlace();
  }
  return !targetExisted_ || takeOverOwnerAndMode(existing);
}

bool FileReplacement::checkReplaceable(const struct stat& existing) {
  // What this user could not do to the file in place is not done by
  // replacing it either.
  if (::faccessat(folder_, targetName_.c_str(), W_OK, AT_EACCESS) != 0) {
    return fail(errno, withCause("this user may not write it", errno));
  }
  // Only the file's owner, the folder's owner or root may rename over a file
  // in a sticky folder.
  struct stat folderStatus {};
  if (::fstat(folder_, &folderStatus) != 0) return fail(errno, errorText(errno));
  const uid_t user = ::geteuid();
  if ((folderStatus.st_mode & S_ISVTX) != 0 && user != 0 && user != existing.st_uid &&
      user != folderStatus.st_uid) {
    return fail(EPERM, "it belongs to another user and its folder lets only a file's owner replace it");
  }
  return true;
}

bool FileReplacement::createTemporary(const Options& options, bool exists) {
  const std::string head = temporaryHead(options.naming, targetName_, nameLimit(folder_));
  const std::string pid = std::to_string(::getpid());
  int lastError = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts && lastError == EEXIST; ++attempt) {
    std::string name = head + pid + "-" + std::to_string(nextNumber()) + options.naming.suffix;
    const int made = ::openat(folder_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              exists ? kPrivateMode : kNewFileMode);
    if (made >= 0) {
      descriptor_ = made;
      pendingName_ = std::move(name);
      pend();
      return true;
    }
    lastError = errno;
  }
  error_ = lastError;
  reason_ = withCause("no temporary file can be made beside it", lastError);
  return false;
}

bool FileReplacement::createInPlace() {
  const int made =
      ::openat(folder_, targetName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
  if (made < 0) return fail(errno, errorText(errno));
  descriptor_ = made;
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) {
    const int error = errno;
    ::unlinkat(folder_, targetName_.c_str(), 0);
    return fail(error, errorText(error));
  }
  inPlaceDevice_ = status.st_dev;
  inPlaceInode_ = status.st_ino;
  inPlace_ = true;
  pendingName_ = targetName_;
  pend();
  return true;
}

bool FileReplacement::takeOverOwnerAndMode(const struct stat& existing) {
  // Owner and group first: changing them may clear the set-id bits. Without
  // the right to give the file away, the group alone may still be kept.
  if (::fchown(descriptor_, existing.st_uid, existing.st_gid) != 0) {
    // What was kept is read back below.
    const int groupOnly = ::fchown(descriptor_, static_cast<uid_t>(-1), existing.st_gid);
    static_cast<void>(groupOnly);
  }
  struct stat made {};
  if (::fstat(descriptor_, &made) != 0) return fail(errno, errorText(errno));
  ownerKept_ = made.st_uid == existing.st_uid;
  groupKept_ = made.st_gid == existing.st_gid;
  mode_t mode = existing.st_mode & 07777;
  if (!ownerKept_) mode &= ~S_ISUID;
  // In another group, the group gets no more than everybody had.
  if (!groupKept_) mode = (mode & ~(S_ISGID | S_IRWXG)) | (mode & S_IRWXG & ((mode & S_IRWXO) << 3));
  if (::fchmod(descriptor_, mode) != 0) {
    return fail(errno, withCause("its permissions cannot be given to the new file", errno));
  }
  return true;
}

void FileReplacement::pend() {
  if (removeOnSignal_) setPendingFileRemoval(folder_, pendingName_.c_str());
}

bool FileReplacement::commit() {
  if (descriptor_ < 0) return fail(EBADF, errorText(EBADF));
  if (::fsync(descriptor_) != 0 && errno != EINVAL) return fail(errno, errorText(errno));
  if (::close(std::exchange(descriptor_, -1)) != 0) return fail(errno, errorText(errno));
  if (!inPlace_ && ::renameat(folder_, pendingName_.c_str(), folder_, targetName_.c_str()) != 0) {
    return fail(errno, withCause("it cannot be moved into place", errno));
  }
  if (removeOnSignal_) clearPendingFileRemoval();
  pendingName_.clear();
  inPlace_ = false;
  // The new name lasts once the folder is on storage too.
  syncFolder();
  discard();
  return true;
}

void FileReplacement::syncFolder() const {
  const int synced = ::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (synced < 0) return;
  ::fsync(synced);
  ::close(synced);
}

void FileReplacement::discard() {
  if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
  if (!pendingName_.empty()) {
    if (removeOnSignal_) clearPendingFileRemoval();
    // A file made in place is removed only while it is still the one made.
    struct stat status {};
    const bool ours = !inPlace_ || (::fstatat(folder_, pendingName_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                                    status.st_dev == inPlaceDevice_ && status.st_ino == inPlaceInode_);
    if (ours) ::unlinkat(folder_, pendingName_.c_str(), 0);
    pendingName_.clear();
  }
  inPlace_ = false;
  if (folder_ >= 0) ::close(std::exchange(folder_, -1));
}

bool FileReplacement::fail(int error, std::string reason) {
  error_ = error;
  reason_ = std::move(reason);
  discard();
  return false;
}

std::size_t FileReplacement::removeLeftovers(int folder, const TemporaryNaming& naming, const std::string& targetName) {
  const std::string head = temporaryHead(naming, targetName, nameLimit(folder));
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return 0;
  const std::unique_ptr<DIR, DirectoryCloser> entries(::fdopendir(listed));
  if (!entries) {
    ::close(listed);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(entries.get())) {
    const auto pid = temporaryFilePid(entry->d_name, head, naming.suffix);
    struct stat status {};
    if (pid && ::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
        processIsGone(*pid) && ::unlinkat(folder, entry->d_name, 0) == 0) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace vornix
