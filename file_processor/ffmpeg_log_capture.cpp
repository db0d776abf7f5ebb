#include "file_processor/ffmpeg_log_capture.h"

#include <cstring>
#include <string>

#include "core/logger.h"

extern "C" {
#include <libavutil/log.h>
}

namespace vornix {

namespace {

constexpr int kFormatBufferBytes = 1024;

// FFmpeg writes here whether the next piece starts a line, so that its
// "[component @ address]" prefix only opens a line. Shared by all threads on
// purpose: it mirrors FFmpeg's own printer.
int printPrefix = 1;

// The part of a line received so far on this thread.
thread_local std::string ffmpegLogLineBuffer;

// Live FfmpegLogMute objects on this thread.
thread_local int mutedDepth = 0;


}  // namespace

int logLevelFromFfmpeg(int ffmpegLevel) {
  if (ffmpegLevel < AV_LOG_ERROR) return LogLevel::FATAL;
  if (ffmpegLevel < AV_LOG_WARNING) return LogLevel::ERROR;
  if (ffmpegLevel < AV_LOG_INFO) return LogLevel::WARN;
  if (ffmpegLevel < AV_LOG_VERBOSE) return LogLevel::VERB4;
  if (ffmpegLevel < AV_LOG_DEBUG) return LogLevel::VERB5;
  return 0;
}

void ffmpegLogCallback(void* avClass, int ffmpegLevel, const char* format, va_list arguments) {
  if (mutedDepth > 0) return;
  const int level = logLevelFromFfmpeg(ffmpegLevel);
  // Excluded messages cost two comparisons: nothing is formatted or kept.
  if (level == 0 || level > Logger::currentLevel()) return;

  char piece[kFormatBufferBytes];
  piece[0] = '\0';
  av_log_format_line(avClass, ffmpegLevel, format, arguments, piece, kFormatBufferBytes, &printPrefix);
  std::size_t length = std::strlen(piece);
  if (length == 0 || (piece[length - 1] != '\n' && piece[length - 1] != '\r')) {
    ffmpegLogLineBuffer.append(piece, length);
    return;
  }
  piece[--length] = '\0';
  // Counted on the logger while it writes, so the logger's destruction at exit
  // waits for this line instead of racing it.
  if (Logger* logger = Logger::acquire(level); logger != nullptr) {
    LogRecord record(level, "", 0, "", nullptr);
    record << ffmpegLogLineBuffer << piece;
    for (LogSink* sink : logger->sinks()) sink->write(record);
    Logger::release(logger);
  }
  ffmpegLogLineBuffer.clear();
}

FfmpegLogMute::FfmpegLogMute() { ++mutedDepth; }

FfmpegLogMute::~FfmpegLogMute() { --mutedDepth; }

}  // namespace vornix
