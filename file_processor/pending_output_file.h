// The output file under a temporary name until the conversion is complete:
// a failed run leaves neither a partial file under the final name nor a
// damaged file that was there before. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "file_processor/descriptor_output.h"
#include "file_processor/ffmpeg_owners.h"

namespace vornix {

class PendingOutputFile {
 public:
  PendingOutputFile() = default;
  ~PendingOutputFile() { discard(); }
  PendingOutputFile(const PendingOutputFile&) = delete;
  PendingOutputFile& operator=(const PendingOutputFile&) = delete;

  // Opens the output named `name` on the command line and returns its I/O
  // context, which stays owned here. An existing file is left alone: the
  // output goes to a new file beside it, created here once and written
  // through that descriptor, and when no such file can be made the open
  // fails. An output that does not exist yet is written in place when no
  // temporary file can be made (created exclusively, so nothing that
  // appears meanwhile is overwritten); standard output, devices, pipes and
  // URLs of other protocols are written as they are. Null after an ERROR
  // line, with the FFmpeg error code in `error`.
  AVIOContext* open(const std::string& name, int& error);
  // Writes what is buffered, syncs the file and renames it into place; 0,
  // or -1 after an ERROR line (the temporary file is then removed).
  int commit();
  // Closes the output and removes the temporary file unless it was
  // committed; nothing otherwise.
  void discard();

  // The temporary file's name in the output's folder; empty when the output
  // is written in place or was committed.
  const std::string& temporaryName() const { return temporaryName_; }

 private:
  AVIOContext* openInPlace(const std::string& url, int& error);
  AVIOContext* writeThrough(int descriptor, int& error);
  void closeFolder();

  std::string displayName_;     // as given, for messages
  std::string temporaryName_;   // in the folder
  std::string finalName_;       // in the folder
  int folder_ = -1;             // the output's folder while a temporary file exists
  std::unique_ptr<DescriptorOutput> descriptorOutput_;
  IoContextPtr urlOutput_;      // opened by FFmpeg from a URL or device name
};

}  // namespace vornix
