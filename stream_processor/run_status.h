#pragma once

// What a mode object's run returns, and the process exit status each gives.

namespace vornix {

// The run ended as asked: a stop signal, the end of raw input, a test done.
inline constexpr int kRunEnded = 0;
// The mode could not start its job: no processing instance in raw or test
// mode, an RTP session or port that cannot be set up.
inline constexpr int kRunCouldNotStart = -1;
// The job failed after a good start: a socket or descriptor that stopped
// working.
inline constexpr int kRunFailed = -2;

inline constexpr int kExitCouldNotStart = 255;
inline constexpr int kExitRunFailed = 187;

// 0 after a normal end, 255 when the job could not start, 187 when it failed
// part way.
constexpr int exitStatusOfRun(int runStatus) {
  if (runStatus == kRunEnded) return 0;
  if (runStatus == kRunCouldNotStart) return kExitCouldNotStart;
  return kExitRunFailed;
}

}  // namespace vornix
