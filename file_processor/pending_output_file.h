// The output file under a temporary name until the conversion is complete:
// a failed run leaves neither a partial file under the final name nor a
// damaged file that was there before. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "core/file_replacement.h"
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
  // context, which stays owned here. A local file is replaced through a
  // FileReplacement (links followed to their target): an existing file is
  // left alone until the finished output is renamed over it, and one that
  // this user could not write in place or rename over is refused at once. An
  // output that does not exist yet is written in place when no temporary file
  // can be made (created exclusively, and removed again unless committed);
  // standard output, devices, pipes and URLs of other protocols are written
  // as they are. A stop signal that ends the process removes the file being
  // written. Null after an ERROR line, with the FFmpeg error code in `error`.
  AVIOContext* open(const std::string& name, int& error);
  // Writes what is buffered, syncs the file and renames it into place; 0,
  // or -1 after an ERROR line (the temporary file is then removed).
  int commit();
  // Closes the output and removes the file being written unless it was
  // committed; nothing otherwise.
  void discard();

 private:
  AVIOContext* openInPlace(const std::string& url, int& error);
  void noteWhatWasNotKept() const;

  std::string displayName_;     // as given, for messages
  FileReplacement replacement_;
  std::unique_ptr<DescriptorOutput> descriptorOutput_;  // writes to the replacement's descriptor
  IoContextPtr urlOutput_;      // opened by FFmpeg from a URL or device name
};

}  // namespace vornix
