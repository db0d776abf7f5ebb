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

}  // namespace vornix
