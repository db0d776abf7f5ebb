// One owning type per FFmpeg object of the file pipeline. Each deleter calls
// the one FFmpeg function that frees its object, so an owner can be reset or
// dropped on any path without a clean-up ladder.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

namespace vornix {

struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

// A demuxer context opened by avformat_open_input; closing it closes the file.
struct InputFormatDeleter {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using InputFormatPtr = std::unique_ptr<AVFormatContext, InputFormatDeleter>;

// A muxer context whose I/O context the pipeline opened itself (avio_open
// comes before the muxer is chosen), so the I/O context is closed whenever it
// is attached: the close flushes what the muxer buffered. One marked as
// custom I/O is closed by its own owner.
struct OutputFormatDeleter {
  void operator()(AVFormatContext* context) const {
    if (context->pb != nullptr && (context->flags & AVFMT_FLAG_CUSTOM_IO) == 0) avio_closep(&context->pb);
    avformat_free_context(context);
  }
};
using OutputFormatPtr = std::unique_ptr<AVFormatContext, OutputFormatDeleter>;

// An output file opened before its container context exists.
struct IoContextDeleter {
  void operator()(AVIOContext* context) const { avio_closep(&context); }
};
using IoContextPtr = std::unique_ptr<AVIOContext, IoContextDeleter>;

struct ResamplerDeleter {
  void operator()(SwrContext* resampler) const { swr_free(&resampler); }
};
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerDeleter>;

struct AudioFifoDeleter {
  void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, AudioFifoDeleter>;

// Converted-sample buffers: two plane pointers into one av_samples_alloc
// block (only the first is set for interleaved formats), one per channel. Kept for a whole run
// and grown only when a pass needs more room, so the chunk loop reuses them.
class ConvertedSamples {
 public:
  ConvertedSamples() = default;
  ~ConvertedSamples() { release(); }
  ConvertedSamples(const ConvertedSamples&) = delete;
  ConvertedSamples& operator=(const ConvertedSamples&) = delete;

  std::uint8_t** planes() { return planes_.data(); }
  int capacity() const { return capacity_; }
  // Room for at least `frames` frames of `channels` channels in `format`;
  // 0, or FFmpeg's code (the buffers are then released).
  int reserve(int frames, int channels, AVSampleFormat format) {
    if (channels < 1 || channels > static_cast<int>(planes_.size())) return AVERROR(EINVAL);
    if (planes_[0] != nullptr && frames <= capacity_ && channels == channels_ && format == format_) return 0;
    release();
    const int error = av_samples_alloc(planes_.data(), nullptr, channels, frames, format, 0);
    if (error < 0) return error;
    capacity_ = frames;
    channels_ = channels;
    format_ = format;
    return 0;
  }
  void release() {
    av_freep(&planes_[0]);
    planes_.fill(nullptr);
    capacity_ = 0;
  }

 private:
  std::array<std::uint8_t*, AV_NUM_DATA_POINTERS> planes_{};
  int capacity_ = 0;
  int channels_ = 0;
  AVSampleFormat format_ = AV_SAMPLE_FMT_NONE;
};

}  // namespace vornix
