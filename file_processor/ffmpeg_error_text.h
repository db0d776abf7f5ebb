#pragma once

#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace vornix {

// FFmpeg's text for an error code, at most 255 characters.
inline std::string ffmpegErrorText(int code) {
  char text[256] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// A name FFmpeg may leave null (a demuxer's long name, an unknown sample
// format), as it is logged: a null never reaches a stream.
inline const char* nameOrNull(const char* name) { return name != nullptr ? name : "(null)"; }

}  // namespace vornix
