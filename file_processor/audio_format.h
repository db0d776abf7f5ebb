// The format of decoded audio as a resampler takes it: rate, sample format
// and channel layout. A decoder may change all three between two frames
// (concatenated or chained files), so each frame is checked against the
// format its resampler was opened for.
#pragma once

#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace vornix {

class AudioFormat {
 public:
  AudioFormat() = default;
  ~AudioFormat() { av_channel_layout_uninit(&layout_); }
  AudioFormat(const AudioFormat&) = delete;
  AudioFormat& operator=(const AudioFormat&) = delete;

  // 0, or FFmpeg's code when the layout cannot be copied.
  int assign(int rate, AVSampleFormat sampleFormat, const AVChannelLayout& layout) {
    rate_ = rate;
    sampleFormat_ = sampleFormat;
    return av_channel_layout_copy(&layout_, &layout);
  }
  int assign(const AVFrame& frame) {
    return assign(frame.sample_rate, static_cast<AVSampleFormat>(frame.format), frame.ch_layout);
  }

  bool matches(const AVFrame& frame) const {
    return frame.sample_rate == rate_ && frame.format == sampleFormat_ &&
           av_channel_layout_compare(&frame.ch_layout, &layout_) == 0;
  }

  int rate() const { return rate_; }
  AVSampleFormat sampleFormat() const { return sampleFormat_; }
  const AVChannelLayout& layout() const { return layout_; }

  // "44100 Hz fltp stereo"
  std::string describe() const {
    char layoutText[256] = {};
    av_channel_layout_describe(&layout_, layoutText, sizeof layoutText);
    const char* formatName = av_get_sample_fmt_name(sampleFormat_);
    return std::to_string(rate_) + " Hz " + (formatName != nullptr ? formatName : "(null)") + " " + layoutText;
  }

 private:
  int rate_ = 0;
  AVSampleFormat sampleFormat_ = AV_SAMPLE_FMT_NONE;
  AVChannelLayout layout_{};
};

}  // namespace vornix
