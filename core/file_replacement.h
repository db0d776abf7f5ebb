// Replacing a file so that nobody ever finds it partly written, and nothing
// is left behind: the new content goes to a temporary file beside the target,
// created exclusively, and is renamed over the target once it is complete and
// on storage. Whatever stands under the target's name until then is left as
// it is, and a replacement that cannot be made whole is refused before any
// of the new content is written.
//
// Objects may be used on several threads at once, one object per thread;
// removeOnSignal is for the main thread only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace vornix {

// The temporary files of a target are named
//   lead [+ the target's name, shortened to fit, + "."] + pid + "-" + n + suffix
// with the process id and a number below 2^32, both in decimal. The pid lets a
// later run tell the leftovers of a process that has ended from the files of
// one that still runs.
struct TemporaryNaming {
  std::string lead;
  bool withTargetName = false;
  std::string suffix;
};

class FileReplacement {
 public:
  struct Options {
    TemporaryNaming naming;
    // A symbolic link in the target's place is followed to its target, also
    // when that does not exist yet; otherwise a link is refused like any
    // other entry that is not a regular file.
    bool followLinks = false;
    // A target that does not exist yet is created in place (exclusively) when
    // no temporary file can be made beside it; it is removed again unless
    // committed, as a temporary file would be.
    bool createInPlaceWhenNoTemporary = false;
    // Temporary files of the same target left by processes that no longer run
    // are removed first.
    bool removeLeftovers = false;
    // A signal that ends the process removes the file being written (through
    // setPendingFileRemoval; main thread only).
    bool removeOnSignal = false;
  };

  FileReplacement() = default;
  ~FileReplacement() { discard(); }
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Starts the replacement of `target`, or of `name` in the open folder
  // `folder` (borrowed for the call only). An existing target must be a
  // regular file that this user could write in place and rename over; the
  // temporary file is then created with mode 0600 and only afterwards given
  // the target's owner (when this user may), group (when this user may) and
  // mode. A new target's temporary file gets the usual 0666 less the umask.
  // False after any failure, with error() and reason() telling why; nothing
  // is then left behind and the target is untouched.
  bool begin(const std::filesystem::path& target, const Options& options);
  bool beginIn(int folder, const std::string& name, const Options& options);

  // Where the new content is written; owned here. -1 when none is pending.
  int descriptor() const { return descriptor_; }
  // Syncs the new content to storage, closes it, renames it over the target
  // and syncs the folder. False with error() and reason() set after a
  // failure; the temporary file (or the file created in place) is then gone.
  bool commit();
  // Closes and removes what was written, unless committed.
  void discard();

  // errno of the last failure, and a phrase that says what failed, such as
  // "no temporary file can be made beside it (Permission denied)"; after a
  // successful begin that writes in place, why no temporary file was made.
  int error() const { return error_; }
  const std::string& reason() const { return reason_; }
  // Of the last begin: whether the target existed, whether the new file is
  // the target itself (created in place), and whether it took the old file's
  // owner and group.
  bool targetExisted() const { return targetExisted_; }
  bool writesInPlace() const { return inPlace_; }
  bool ownerKept() const { return ownerKept_; }
  bool groupKept() const { return groupKept_; }
  // The pending file's name in the target's folder; empty when none.
  const std::string& pendingName() const { return pendingName_; }

  // Removes the regular files of `folder` named like temporary files of
  // `targetName` under `naming` whose process no longer runs; returns how
  // many. A file whose process still runs (or whose pid has been taken by
  // another process) is kept, and so is anything that is not a regular file.
  static std::size_t removeLeftovers(int folder, const TemporaryNaming& naming, const std::string& targetName);

 private:
  // Forgets what a replacement before left (discarding it) and its outcome.
  void start();
  bool fail(int error, std::string reason);
  bool checkReplaceable(const struct stat& existing);
  bool createTemporary(const Options& options, bool exists);
  bool createInPlace();
  bool takeOverOwnerAndMode(const struct stat& existing);
  void pend();
  void syncFolder() const;

  int folder_ = -1;  // owned; the target's folder
  int descriptor_ = -1;
  std::string targetName_;   // in the folder
  std::string pendingName_;  // in the folder: the temporary file, or the target when in place
  dev_t inPlaceDevice_ = 0;
  ino_t inPlaceInode_ = 0;
  bool inPlace_ = false;
  bool removeOnSignal_ = false;
  bool targetExisted_ = false;
  bool ownerKept_ = true;
  bool groupKept_ = true;
  int error_ = 0;
  std::string reason_;
};

}  // namespace vornix
