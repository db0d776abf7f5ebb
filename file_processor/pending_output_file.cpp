#include "file_processor/pending_output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "core/logger.h"

namespace vornix {

namespace fs = std::filesystem;

namespace {

constexpr int kNameAttempts = 64;
constexpr mode_t kNewFileMode = 0666;  // narrowed by the umask, as for any new file

std::string randomSuffix(std::mt19937& generator) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> pick(0, sizeof kLetters - 2);
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += kLetters[pick(generator)];
  return suffix;
}

}  // namespace

std::string PendingOutputFile::prepare(const std::string& finalName) {
  discard();
  finalName_ = finalName;
  if (finalName == "/dev/stdout") return finalName;

  // An existing file keeps its place behind a link and its permissions;
  // anything but a regular file (a device, a pipe) is written as it is.
  std::error_code error;
  fs::path target(finalName);
  struct stat existing {};
  const bool exists = ::stat(finalName.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) return finalName;
  if (exists) {
    const fs::path resolved = fs::canonical(target, error);
    if (!error) target = resolved;
  }
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  std::random_device seed;
  std::mt19937 generator(seed());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string candidate =
        (folder / ("." + target.filename().string() + "." + randomSuffix(generator) + ".part")).string();
    const int descriptor = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    if (descriptor < 0) {
      if (errno == EEXIST) continue;
      VLOG(LogLevel::VERB) << "No temporary file beside " << finalName << " (" << std::strerror(errno)
                           << "), writing it in place";
      return finalName;
    }
    if (exists) ::fchmod(descriptor, existing.st_mode & 07777);
    ::close(descriptor);
    temporaryName_ = candidate;
    finalName_ = target.string();
    return candidate;
  }
  VLOG(LogLevel::VERB) << "No free temporary name beside " << finalName << ", writing it in place";
  return finalName;
}

int PendingOutputFile::commit() {
  if (temporaryName_.empty()) return 0;
  if (std::rename(temporaryName_.c_str(), finalName_.c_str()) != 0) {
    VLOG(LogLevel::ERROR) << "Could not move " << temporaryName_ << " to " << finalName_ << ": "
                          << std::strerror(errno);
    discard();
    return -1;
  }
  temporaryName_.clear();
  return 0;
}

void PendingOutputFile::discard() {
  if (temporaryName_.empty()) return;
  ::unlink(temporaryName_.c_str());
  temporaryName_.clear();
}

}  // namespace vornix
