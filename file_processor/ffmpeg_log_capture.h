// FFmpeg's own diagnostics enter the program's logger: FFmpeg levels are
// mapped to log levels, pieces of one line are joined per thread, and each
// finished line becomes one record for the logger's sinks.
#pragma once

#include <cstdarg>

namespace vornix {

// The log level of an FFmpeg level, or 0 when such messages are dropped
// (debug and trace).
int logLevelFromFfmpeg(int ffmpegLevel);

// Given to av_log_set_callback. May be called on any FFmpeg thread.
void ffmpegLogCallback(void* avClass, int ffmpegLevel, const char* format, va_list arguments);

// While one lives, FFmpeg's messages on this thread are dropped: for trials
// whose refusal the caller reports in its own words.
class FfmpegLogMute {
 public:
  FfmpegLogMute();
  ~FfmpegLogMute();
  FfmpegLogMute(const FfmpegLogMute&) = delete;
  FfmpegLogMute& operator=(const FfmpegLogMute&) = delete;
};

}  // namespace vornix
