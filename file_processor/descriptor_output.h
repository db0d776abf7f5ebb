// An FFmpeg I/O context that writes and seeks through one open file
// descriptor: the output is written to exactly the file that was created,
// never to whatever a name points to later, and stays seekable so muxers can
// go back and complete their headers.
#pragma once

extern "C" {
#include <libavformat/avio.h>
}

namespace vornix {

class DescriptorOutput {
 public:
  // Writes to `descriptor`, which stays open and owned by the caller;
  // context() is null when FFmpeg could not allocate the I/O context.
  explicit DescriptorOutput(int descriptor);
  // Drops what is still buffered: what is left is to be thrown away.
  ~DescriptorOutput();
  DescriptorOutput(const DescriptorOutput&) = delete;
  DescriptorOutput& operator=(const DescriptorOutput&) = delete;

  AVIOContext* context() const { return context_; }
  // Writes what is buffered; 0, or the FFmpeg error code of the first
  // failure of any write.
  int flush();

 private:
  int descriptor_;
  AVIOContext* context_ = nullptr;
};

}  // namespace vornix
