/*
 * Gives FFmpeg an output context by one of two routes and later finishes or drops what was opened.
 * Regular and new local files go through a FileReplacement, with a DescriptorOutput writing to its
 * descriptor; everything else is opened by URL. A successful open leaves one of the two outputs
 * set, and commit uses that to choose how to finish.
 */
#include "file_processor/pending_output_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "core/logger.h"
#include "file_processor/ffmpeg_error_text.h"
#include "file_processor/local_file_name.h"

namespace vornix {

namespace {

// ".<name>.<pid>-<n>.part" beside the output.
FileReplacement::Options outputReplacement() {
  FileReplacement::Options options;
  options.naming = TemporaryNaming{".", true, ".part"};
  options.followLinks = true;
  options.createInPlaceWhenNoTemporary = true;
  options.removeLeftovers = true;
  options.removeOnSignal = true;
  return options;
}

}  // namespace

AVIOContext* PendingOutputFile::open(const std::string& name, int& error) {
  // Drops any output still open from an earlier call, so the context returned then must no longer
  // be used.
  discard();
  // Set before any branch, because openInPlace names the output in its messages from this field.
  displayName_ = name;
  error = 0;
  if (name == "/dev/stdout") return openInPlace(localFileUrl(name), error);
  const std::optional<std::string> local = localPathOf(name);
  if (!local) return openInPlace(name, error);
  // A device or a pipe is written as it is.
  struct stat existing {};
  // stat follows links, so a link to a device is also written directly. When stat fails, as for a
  // new file, the replacement takes over.
  if (::stat(local->c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    return openInPlace(localFileUrl(*local), error);
  }

  if (!replacement_.begin(*local, outputReplacement())) {
    error = AVERROR(replacement_.error());
    VLOG(LogLevel::ERROR) << "Could not open output file " << name << ": " << replacement_.reason()
                          << (replacement_.targetExisted() ? ", the existing file is left as it is" : "");
    return nullptr;
  }
  if (replacement_.writesInPlace()) {
    VLOG(LogLevel::VERB) << "Writing " << name << " in place: " << replacement_.reason();
  }
  noteWhatWasNotKept();
  descriptorOutput_ = std::make_unique<DescriptorOutput>(replacement_.descriptor());
  if (descriptorOutput_->context() == nullptr) {
    error = AVERROR(ENOMEM);
    VLOG(LogLevel::ERROR) << "Could not open output file " << name << ": " << ffmpegErrorText(error);
    discard();
    return nullptr;
  }
  return descriptorOutput_->context();
}

void PendingOutputFile::noteWhatWasNotKept() const {
  const bool owner = replacement_.ownerKept();
  const bool group = replacement_.groupKept();
  if (owner && group) return;
  if (!owner && !group) {
    VLOG(LogLevel::INFO) << "Owner and group of " << displayName_
                         << " not kept: the new file belongs to this user and this user's group";
  } else if (!owner) {
    VLOG(LogLevel::INFO) << "Owner of " << displayName_ << " not kept: the new file belongs to this user";
  } else {
    VLOG(LogLevel::INFO) << "Group of " << displayName_ << " not kept: the new file is in this user's group";
  }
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

int PendingOutputFile::commit() {
  if (urlOutput_) {
    // Ownership is given up first because avio_closep frees the context even when it reports an
    // error; the smart pointer would otherwise close it a second time.
    AVIOContext* opened = urlOutput_.release();
    if (const int error = avio_closep(&opened); error < 0) {
      VLOG(LogLevel::ERROR) << "Could not close output file " << displayName_ << ": " << ffmpegErrorText(error);
      return -1;
    }
    return 0;
  }
  // After a failed open or an earlier commit there is nothing left to finish.
  if (!descriptorOutput_) return 0;
  // The flush result is checked before the replacement is committed, so a failed write, such as on
  // a full disk, never puts a truncated file under the final name.
  const int error = descriptorOutput_->flush();
  descriptorOutput_.reset();
  if (error < 0) {
    VLOG(LogLevel::ERROR) << "Could not close output file " << displayName_ << ": " << ffmpegErrorText(error);
    discard();
    return -1;
  }
  if (!replacement_.commit()) {
    VLOG(LogLevel::ERROR) << "Could not close output file " << displayName_ << ": " << replacement_.reason();
    return -1;
  }
  return 0;
}

void PendingOutputFile::discard() {
  // The writer goes before the replacement because it uses the replacement's descriptor.
  descriptorOutput_.reset();
  urlOutput_.reset();
  replacement_.discard();
}

}  // namespace vornix
