/*
 * Reads small files under a size bound, and replaces files by writing a temporary neighbour that
 * is renamed over the target only once its data is flushed. The temporary name carries the target,
 * the process id and a counter, which removeStaleTemporaryFiles parses back to find what dead
 * processes left. createTemporaryFile and parseTemporaryFileName therefore have to agree on the
 * name format.
 */
#include "control/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <string>
#include <system_error>

namespace vornix::stub {
namespace {

// Owns one descriptor and closes it on every way out of a function; a negative value stands for a
// failed open and is left alone. Copying is deleted because two owners would close the same number
// twice, the second time perhaps after it was reused.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now so a close error can be seen.
  bool close() {
    const int fd = fd_;
    // Cleared before closing, so the destructor does not close the number again even when this
    // close fails.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// write() may take only part of the text, so the loop goes on from done; a call interrupted before
// it took a byte is simply repeated.
bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  return true;
}

constexpr std::string_view kTemporaryInfix = ".tmp.";

// A whole number as std::to_string writes it (no sign, no leading zero).
std::optional<unsigned long> parseCanonical(std::string_view text) {
  // Ten digits are enough for INT_MAX (2147483647) and for the largest 32-bit counter
  // (4294967295). "0" and "7" pass, "07" does not, since no save writes it.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Only a definite "no such process" counts; EPERM means it runs as another user.
bool processIsGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A new file beside path, never an entry already there: the names are
// predictable, and a link or file planted under one must not be written
// through. -1 on failure.
int createTemporaryFile(const std::filesystem::path& path, std::filesystem::path& temporary) {
  // Shared by all threads, so two saves at once in this process get different names; the pid keeps
  // processes apart.
  static std::atomic<unsigned> counter{0};
  const std::string fileName = path.filename().string();
  const std::size_t limit = fileNameLimit(path.parent_path().empty() ? "." : path.parent_path());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string suffix =
        std::string(kTemporaryInfix) + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    // With a limit of 255 and the suffix ".tmp.1234.0" (11 bytes), at most 244 bytes of the file
    // name are kept. If the cut falls inside a UTF-8 character, the loop below backs up to its
    // first byte and drops it whole.
    std::size_t kept = std::min(fileName.size(), limit > suffix.size() ? limit - suffix.size() : 0);
    if (kept < fileName.size()) {
      while (kept > 0 && (static_cast<unsigned char>(fileName[kept]) & 0xC0) == 0x80) --kept;
    }
    temporary = path.parent_path() / (fileName.substr(0, kept) + suffix);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // Only a name already taken is worth another try with the next counter value; other errors,
    // such as a missing folder, would just repeat.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

std::size_t fileNameLimit(const std::filesystem::path& folder) {
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  // pathconf answers -1 both on an error and when there is no limit; NAME_MAX is used for either.
  return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

// With a limit of 255 and an 11-byte suffix, a 244-byte target may stand for a 250-byte name that
// starts with it, as 261 bytes would not fit. Target "a" is not taken for "ab", whose 13 bytes
// would have.
bool TemporaryFileName::isFor(const std::string& fileName, std::size_t nameLimit) const {
  if (fileName == target) return true;
  // Shortened: only when the whole name would not have fitted.
  return fileName.size() > target.size() && fileName.starts_with(target) && fileName.size() + suffixBytes > nameLimit;
}

std::string FileRead::reason(std::size_t maxBytes) const {
  switch (outcome) {
    case Outcome::kRead:
      return "read";
    case Outcome::kMissing:
      return "missing";
    case Outcome::kNotRegular:
      return "not a regular file";
    case Outcome::kTooLarge:
      return "larger than " + std::to_string(maxBytes) + " bytes";
    case Outcome::kFailed:
      break;
  }
  return "cannot be read";
}

// The file is opened first and then examined through its descriptor, so type and size belong to
// the file actually read, even if path is replaced meanwhile. An early return leaves the outcome
// at its default, kFailed, unless a more exact one was set.
FileRead readSmallFile(const std::filesystem::path& path, std::size_t maxBytes, Links links) {
  FileRead result;
  const int noFollow = links == Links::kRefuse ? O_NOFOLLOW : 0;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | noFollow));
  if (fd.get() < 0) {
    if (errno == ENOENT) result.outcome = FileRead::Outcome::kMissing;
    // O_NOFOLLOW makes open() report ELOOP for a link at path. When links are followed, ELOOP
    // means too many of them and stays kFailed.
    if (errno == ELOOP && noFollow != 0) result.outcome = FileRead::Outcome::kNotRegular;
    return result;
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return result;
  if (!S_ISREG(status.st_mode)) {
    result.outcome = FileRead::Outcome::kNotRegular;
    return result;
  }
  if (static_cast<std::uintmax_t>(status.st_size) > maxBytes) {
    result.outcome = FileRead::Outcome::kTooLarge;
    return result;
  }
  // One byte more than allowed tells a file that grew since fstat.
  std::string text(maxBytes + 1, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = ::read(fd.get(), text.data() + done, text.size() - done);
    if (count < 0) {
      if (errno == EINTR) continue;
      return result;
    }
    if (count == 0) break;
    done += static_cast<std::size_t>(count);
  }
  if (done > maxBytes) {
    result.outcome = FileRead::Outcome::kTooLarge;
    return result;
  }
  text.resize(done);
  result.outcome = FileRead::Outcome::kRead;
  result.text = std::move(text);
  return result;
}

bool writeFileAtomically(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path temporary;
  FileDescriptor fd(createTemporaryFile(path, temporary));
  if (fd.get() < 0) return false;
  // Flushed before the rename: otherwise a crash could leave path naming a file whose data never
  // reached the disk.
  const bool written = writeAll(fd.get(), text) && ::fsync(fd.get()) == 0;
  // close() stands first so that it runs even after a failed write, and its own error also
  // prevents the rename. The rename swaps the entry in one step, so a reader opening path finds
  // the old file or the new one, never a half-written one.
  if (!fd.close() || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

std::optional<TemporaryFileName> parseTemporaryFileName(std::string_view name) {
  // <target>.tmp.<pid>.<n>, read from the end: the target may hold ".tmp." too.
  const std::size_t lastDot = name.rfind('.');
  if (lastDot == std::string_view::npos || !parseCanonical(name.substr(lastDot + 1))) return std::nullopt;
  const std::string_view front = name.substr(0, lastDot);
  const std::size_t pidDot = front.rfind('.');
  if (pidDot == std::string_view::npos) return std::nullopt;
  const auto pid = parseCanonical(front.substr(pidDot + 1));
  // The pid is later passed to kill(), where 0 would mean the caller's own process group; a value
  // above INT_MAX would not survive the cast.
  if (!pid || *pid == 0 || *pid > INT_MAX) return std::nullopt;
  const std::string_view withInfix = name.substr(0, pidDot + 1);
  if (!withInfix.ends_with(kTemporaryInfix) || withInfix.size() == kTemporaryInfix.size()) return std::nullopt;
  // For "a.tmp.b.tmp.42.7", withInfix is "a.tmp.b.tmp." (12 bytes), so the target is "a.tmp.b" (7
  // bytes) and the suffix ".tmp.42.7" has 9.
  const std::size_t targetBytes = withInfix.size() - kTemporaryInfix.size();
  return TemporaryFileName{std::string(name.substr(0, targetBytes)), static_cast<pid_t>(*pid),
                           name.size() - targetBytes};
}

std::size_t removeStaleTemporaryFiles(const std::filesystem::path& folder,
                                      const std::function<bool(const TemporaryFileName&)>& isTarget) {
  std::size_t removed = 0;
  std::error_code error;
  std::filesystem::directory_iterator entry(folder, error);
  // A folder that cannot be opened sets error and ends the loop at once; a failed increment ends
  // it with the count reached so far.
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const auto temporary = parseTemporaryFileName(entry->path().filename().native());
    if (!temporary || !isTarget(*temporary)) continue;
    std::error_code typeError;
    // The entry itself: a link of that name is left alone, as is what it points to.
    const auto status = entry->symlink_status(typeError);
    if (!typeError && std::filesystem::is_regular_file(status) && processIsGone(temporary->pid) &&
        ::unlink(entry->path().c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace vornix::stub
