#pragma once

#include <cstdint>

#include "core/audio_host.h"

namespace vornix {

// Test mode: synthetic stereo signals (TestSignal) through the instance,
// chunk after chunk with no pacing, for TESTING_SECONDS seconds of audio
// (default 10), to profile the processor. The output is not used. Main thread
// only.
class TestRunner : public AudioHost {
 public:
  // Creates the instance asking for 64-frame chunks (sendFrames may choose
  // another); logs ERROR "Failed to create instance" when that fails and stays
  // usable: run then returns at once.
  explicit TestRunner(InstanceFactory factory);

  // The configure step: which signal to run. 0.
  int setTestNumber(std::int32_t testNumber);

  // kRunEnded when the test ran or a stop came; kRunCouldNotStart without an
  // instance.
  int run(const volatile StopFlag* stop) override;

 private:
  std::int32_t testNumber_ = -1;
};

}  // namespace vornix
