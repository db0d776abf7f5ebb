#include "control/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

namespace vornix::stub {
namespace {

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
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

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

}  // namespace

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

FileRead readSmallFile(const std::filesystem::path& path, std::size_t maxBytes) {
  FileRead result;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) result.outcome = FileRead::Outcome::kMissing;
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
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temporary = path;
  temporary += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return false;
  const bool written = writeAll(fd.get(), text) && ::fsync(fd.get()) == 0;
  if (!fd.close() || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace vornix::stub
