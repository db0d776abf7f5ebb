#include "file_processor/pending_output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>

#include "core/logger.h"
#include "core/pending_file_removal.h"
#include "file_processor/ffmpeg_error_text.h"
#include "file_processor/local_file_name.h"

namespace vornix {

namespace fs = std::filesystem;

namespace {

constexpr int kNameAttempts = 64;
constexpr mode_t kNewFileMode = 0666;  // narrowed by the umask, as for any new file
constexpr std::size_t kRandomLetters = 8;
constexpr const char* kTemporaryEnding = ".part";

std::string randomSuffix(std::mt19937& generator) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> pick(0, sizeof kLetters - 2);
  std::string suffix;
  for (std::size_t i = 0; i < kRandomLetters; ++i) suffix += kLetters[pick(generator)];
  return suffix;
}

// The longest name the folder's file system takes.
std::size_t nameLimit(const std::string& folder) {
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

// ".<name>.<random>.part", with as much of the output's name as fits the
// limit; a shortened name is cut before a UTF-8 sequence, not inside one.
std::string temporaryNameFor(const std::string& finalName, const std::string& random, std::size_t limit) {
  const std::size_t fixed = 2 + random.size() + std::strlen(kTemporaryEnding);
  std::size_t kept = limit > fixed ? std::min(finalName.size(), limit - fixed) : 0;
  if (kept < finalName.size()) {
    while (kept > 0 && (static_cast<unsigned char>(finalName[kept]) & 0xC0) == 0x80) --kept;
  }
  return "." + finalName.substr(0, kept) + "." + random + kTemporaryEnding;
}

struct TemporaryFile {
  int descriptor = -1;
  std::string name;
  int error = 0;  // errno of the last attempt when none was made
};

TemporaryFile createTemporaryFile(int folder, const std::string& folderPath, const std::string& finalName) {
  TemporaryFile made;
  const std::size_t limit = nameLimit(folderPath);
  std::random_device seed;
  std::mt19937 generator(seed());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    made.name = temporaryNameFor(finalName, randomSuffix(generator), limit);
    made.descriptor = ::openat(folder, made.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    if (made.descriptor >= 0) return made;
    made.error = errno;
    if (made.error != EEXIST) break;
  }
  made.name.clear();
  return made;
}

}  // namespace

AVIOContext* PendingOutputFile::open(const std::string& name, int& error) {
  discard();
  displayName_ = name;
  error = 0;
  if (name == "/dev/stdout") return openInPlace(localFileUrl(name), error);
  const std::optional<std::string> local = localPathOf(name);
  if (!local) return openInPlace(name, error);

  struct stat existing {};
  const bool exists = ::stat(local->c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) {
    error = AVERROR(errno);
    VLOG(LogLevel::ERROR) << "Could not open output file " << name << ": " << ffmpegErrorText(error);
    return nullptr;
  }
  // A device or a pipe is written as it is.
  if (exists && !S_ISREG(existing.st_mode)) return openInPlace(localFileUrl(*local), error);

  // An existing file keeps its place behind a link.
  fs::path target(*local);
  if (exists) {
    std::error_code ignored;
    const fs::path resolved = fs::canonical(target, ignored);
    if (!ignored) target = resolved;
  }
  std::string folderPath = target.parent_path().string();
  if (folderPath.empty()) folderPath = ".";
  const std::string finalName = target.filename().string();

  folder_ = ::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  TemporaryFile temporary;
  temporary.error = errno;
  if (folder_ >= 0) temporary = createTemporaryFile(folder_, folderPath, finalName);

  if (temporary.descriptor < 0) {
    closeFolder();
    if (exists) {
      VLOG(LogLevel::ERROR) << "Could not open output file " << name << ": no temporary file can be made beside it ("
                            << std::strerror(temporary.error) << "), the existing file is left as it is";
      error = AVERROR(temporary.error);
      return nullptr;
    }
    VLOG(LogLevel::VERB) << "No temporary file beside " << name << " (" << std::strerror(temporary.error)
                         << "), writing it in place";
    const int descriptor = ::open(local->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    if (descriptor < 0) {
      error = AVERROR(errno);
      VLOG(LogLevel::ERROR) << "Could not open output file " << name << ": " << ffmpegErrorText(error);
      return nullptr;
    }
    return writeThrough(descriptor, error);
  }

  temporaryName_ = temporary.name;
  finalName_ = finalName;
  setPendingFileRemoval(folder_, temporaryName_.c_str());
  if (exists) {
    // Owner and group first: changing them may clear the set-id bits.
    if (::fchown(temporary.descriptor, existing.st_uid, existing.st_gid) != 0) {
      VLOG(LogLevel::VERB) << "Owner of " << name << " not kept: " << std::strerror(errno);
    }
    ::fchmod(temporary.descriptor, existing.st_mode & 07777);
  }
  return writeThrough(temporary.descriptor, error);
}

AVIOContext* PendingOutputFile::openInPlace(const std::string& url, int& error) {
  AVIOContext* opened = nullptr;
  error = avio_open(&opened, url.c_str(), AVIO_FLAG_WRITE);
  if (error < 0) {
    VLOG(LogLevel::ERROR) << "Could not open output file " << displayName_ << ": " << ffmpegErrorText(error);
    return nullptr;
  }
  urlOutput_.reset(opened);
  return opened;
}

AVIOContext* PendingOutputFile::writeThrough(int descriptor, int& error) {
  descriptorOutput_ = std::make_unique<DescriptorOutput>(descriptor);
  if (descriptorOutput_->context() == nullptr) {
    error = AVERROR(ENOMEM);
    VLOG(LogLevel::ERROR) << "Could not open output file " << displayName_ << ": " << ffmpegErrorText(error);
    discard();
    return nullptr;
  }
  return descriptorOutput_->context();
}

int PendingOutputFile::commit() {
  int error = 0;
  if (descriptorOutput_) {
    error = descriptorOutput_->close();
    descriptorOutput_.reset();
  } else if (urlOutput_) {
    AVIOContext* opened = urlOutput_.release();
    error = avio_closep(&opened);
  }
  if (error < 0) {
    VLOG(LogLevel::ERROR) << "Could not close output file " << displayName_ << ": " << ffmpegErrorText(error);
    discard();
    return -1;
  }
  if (temporaryName_.empty()) return 0;
  if (::renameat(folder_, temporaryName_.c_str(), folder_, finalName_.c_str()) != 0) {
    VLOG(LogLevel::ERROR) << "Could not move " << temporaryName_ << " to " << displayName_ << ": "
                          << std::strerror(errno);
    discard();
    return -1;
  }
  clearPendingFileRemoval();
  temporaryName_.clear();
  // The new name lasts once the folder is on storage too.
  const int syncedFolder = ::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (syncedFolder >= 0) {
    ::fsync(syncedFolder);
    ::close(syncedFolder);
  }
  closeFolder();
  return 0;
}

void PendingOutputFile::discard() {
  descriptorOutput_.reset();
  urlOutput_.reset();
  if (!temporaryName_.empty()) {
    ::unlinkat(folder_, temporaryName_.c_str(), 0);
    clearPendingFileRemoval();
    temporaryName_.clear();
  }
  closeFolder();
}

void PendingOutputFile::closeFolder() {
  if (folder_ >= 0) ::close(folder_);
  folder_ = -1;
}

}  // namespace vornix
