#pragma once

#include <array>

#include "core/audio_host.h"

namespace vornix {

// Raw mode: interleaved stereo float (native byte order, 48000 Hz) from an
// input descriptor, one processing chunk at a time through the instance, to an
// output descriptor; as fast as the input comes, until it ends, a read fails
// or the stop flag is set. Main thread only.
class RawRunner : public AudioHost {
 public:
  // Creates the instance with no wanted chunk size (sendFrames may choose
  // one); logs ERROR "Failed to create instance" when that fails and stays
  // usable: run then returns at once.
  explicit RawRunner(InstanceFactory factory);

  // The configure step: the descriptors to read and write (not owned). 0.
  int setFds(int inputFd, int outputFd);

  // kRunEnded when the input ended or a stop came (within a wait of the
  // descriptors, whatever the other ends do); kRunCouldNotStart without an
  // instance; kRunFailed when reading or writing failed (logged). A partly
  // read chunk at the end is neither processed nor written.
  int run(const volatile StopFlag* stop) override;

 private:
  std::array<int, 2> fds_{-1, -1};  // input, output
};

}  // namespace vornix
