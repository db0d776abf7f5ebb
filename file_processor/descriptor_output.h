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
  // Takes ownership of `descriptor`; context() is null when FFmpeg could not
  // allocate the I/O context (the descriptor is still closed at the end).
  explicit DescriptorOutput(int descriptor);
  // Closes without syncing: what is left is to be thrown away.
  ~DescriptorOutput();
  DescriptorOutput(const DescriptorOutput&) = delete;
  DescriptorOutput& operator=(const DescriptorOutput&) = delete;

  AVIOContext* context() const { return context_; }
  // Writes what is buffered, syncs the file to storage and closes it; 0, or
  // the FFmpeg error code of the first failure.
  int close();

 private:
  void release();

  int descriptor_;
  AVIOContext* context_ = nullptr;
};

}  // namespace vornix
