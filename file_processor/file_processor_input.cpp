// The input side of the pipeline: demuxer, decoders, the input resampler and
// the conversion helpers the output side shares.
#include <cstring>

#include "core/logger.h"
#include "file_processor/ffmpeg_error_text.h"
#include "file_processor/file_processor.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

namespace vornix {

namespace {

constexpr int kChannelLayoutTextBytes = 256;

std::string describeLayout(const AVChannelLayout& layout) {
  char text[kChannelLayoutTextBytes] = {};
  av_channel_layout_describe(&layout, text, sizeof text);
  return text;
}

bool loggerAdmits(int level) { return Logger::current != nullptr && Logger::current->passes(level); }

// Opens everything of the input or fails with one logged reason; the owners
// release what was made when it fails.
int openInputParts(FfmpegState& state, InputFormatPtr& inputFormat, std::vector<StreamDecoders>& streams,
                   CodecContextPtr& decoder) {
  AVFormatContext* opened = nullptr;
  if (int error = avformat_open_input(&opened, state.inputName.c_str(), nullptr, nullptr); error < 0) {
    VLOG(LogLevel::ERROR) << "Could not open input file " << state.inputName << ": " << ffmpegErrorText(error);
    return error;
  }
  inputFormat.reset(opened);
  if (int error = avformat_find_stream_info(opened, nullptr); error < 0) {
    VLOG(LogLevel::ERROR) << "Could not open find stream info : " << ffmpegErrorText(error);
    return error;
  }

  state.audioStreamIndex = -1;
  streams.resize(opened->nb_streams);
  for (unsigned i = 0; i < opened->nb_streams; ++i) {
    const AVStream* stream = opened->streams[i];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) {
      VLOG(LogLevel::ERROR) << "Failed to find decoder for stream " << i;
      return -1;
    }
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
      VLOG(LogLevel::ERROR) << "Failed to allocate the decoder context for stream " << i;
      return -1;
    }
    if (int error = avcodec_parameters_to_context(context.get(), stream->codecpar); error < 0) {
      VLOG(LogLevel::ERROR) << "Failed to copy decoder parameters to input decoder context for stream " << i
                            << " : " << ffmpegErrorText(error);
      return -1;
    }
    if (context->codec_type == AVMEDIA_TYPE_AUDIO) {
      if (state.audioStreamIndex != -1) {
        VLOG(LogLevel::ERROR) << "Input has multiple audio stream, no way to use it";
        return -1;
      }
      if (int error = avcodec_open2(context.get(), codec, nullptr); error < 0) {
        VLOG(LogLevel::ERROR) << "Failed to open decoder for stream " << i << " : " << ffmpegErrorText(error);
        return -1;
      }
      state.audioStreamIndex = static_cast<std::int32_t>(i);
    }
    streams[i].decoder = std::move(context);
  }
  if (state.audioStreamIndex == -1) {
    VLOG(LogLevel::ERROR) << "Input has no audio stream, no way to use it";
    return -1;
  }

  const AVStream* audioStream = opened->streams[state.audioStreamIndex];
  const AVCodec* codec = avcodec_find_decoder(audioStream->codecpar->codec_id);
  if (codec == nullptr) {
    VLOG(LogLevel::ERROR) << "Could not find input codec";
    return AVERROR_EXIT;
  }
  decoder.reset(avcodec_alloc_context3(codec));
  if (!decoder) {
    VLOG(LogLevel::ERROR) << "Could not allocate a decoding context";
    return AVERROR(ENOMEM);
  }
  if (int error = avcodec_parameters_to_context(decoder.get(), audioStream->codecpar); error < 0) return error;
  // Lets the decoder place the samples it skips (encoder delay, padding)
  // without warning about timestamps it cannot update.
  decoder->pkt_timebase = audioStream->time_base;
  if (int error = avcodec_open2(decoder.get(), codec, nullptr); error < 0) {
    VLOG(LogLevel::ERROR) << "Could not open input codec : " << ffmpegErrorText(error);
    return error;
  }
  return 0;
}

}  // namespace

int FileProcessor::openInput(FfmpegState& state) {
  InputFormatPtr inputFormat;
  std::vector<StreamDecoders> streams;
  CodecContextPtr decoder;
  if (int error = openInputParts(state, inputFormat, streams, decoder); error != 0) return error;

  if (loggerAdmits(LogLevel::VERB5)) av_dump_format(inputFormat.get(), 0, state.inputName.c_str(), 0);
  VLOG(LogLevel::VERB) << "In Format: " << inputFormat->iformat->long_name;
  VLOG(LogLevel::VERB) << "  sample-rate: " << decoder->sample_rate;
  VLOG(LogLevel::VERB) << "  layout     : " << describeLayout(decoder->ch_layout);
  VLOG(LogLevel::VERB) << "  sample_fmt : " << av_get_sample_fmt_name(decoder->sample_fmt);

  state.inputFormat = std::move(inputFormat);
  state.streams = std::move(streams);
  state.decoder = std::move(decoder);
  return 0;
}

int FileProcessor::openInputResampler(FfmpegState& state, ResamplerPtr& resampler) {
  AVCodecContext* decoder = state.decoder.get();
  AVChannelLayout stereo;
  av_channel_layout_default(&stereo, 2);
  SwrContext* made = nullptr;
  if (int error = swr_alloc_set_opts2(&made, &stereo, AV_SAMPLE_FMT_FLT, kProcessingSampleRate,
                                      &decoder->ch_layout, decoder->sample_fmt, decoder->sample_rate, 0,
                                      nullptr);
      error < 0 || made == nullptr) {
    VLOG(LogLevel::ERROR) << "Could not allocate resample in context";
    return error < 0 ? error : AVERROR(ENOMEM);
  }
  resampler.reset(made);
  if (int error = swr_init(made); error < 0) {
    VLOG(LogLevel::ERROR) << "Could not open resample in context : " << ffmpegErrorText(error);
    resampler.reset();
    return error;
  }
  return 0;
}

int FileProcessor::decodeNextPacket(FfmpegState& state, AVFrame* frame, int& dataPresent, int& finished) {
  PacketPtr packet(av_packet_alloc());
  if (!packet) return AVERROR(ENOMEM);
  if (int error = av_read_frame(state.inputFormat.get(), packet.get()); error < 0) {
    if (error != AVERROR_EOF) {
      VLOG(LogLevel::ERROR) << "Could not read frame: " << ffmpegErrorText(error);
      return error;
    }
    // The empty packet asks the decoder for the audio it still holds.
    finished = 1;
  }

  if (finished != 0 || packet->stream_index == state.audioStreamIndex) {
    if (int error = avcodec_send_packet(state.decoder.get(), packet.get()); error < 0) {
      VLOG(LogLevel::ERROR) << "Could not send packet for decoding: " << ffmpegErrorText(error);
      return error;
    }
    const int received = avcodec_receive_frame(state.decoder.get(), frame);
    if (received == AVERROR(EAGAIN)) return 0;
    if (received == AVERROR_EOF) {
      finished = 1;
      return 0;
    }
    if (received < 0) {
      VLOG(LogLevel::ERROR) << "Could not decode frame: " << ffmpegErrorText(received);
      return received;
    }
    dataPresent = 1;
    return 0;
  }

  if (state.audioOnly != 0) return 0;
  const int index = packet->stream_index;
  VLOG(LogLevel::VERB5) << " FFMPEG got other packet (not audio)";
  av_packet_rescale_ts(packet.get(), state.inputFormat->streams[index]->time_base,
                       state.outputFormat->streams[index]->time_base);
  VLOG(LogLevel::VERB5) << "   av_interleaved_write_frame other packet (not audio)";
  if (int error = av_interleaved_write_frame(state.outputFormat.get(), packet.get()); error < 0) {
    VLOG(LogLevel::ERROR) << "av_interleaved_write_frame : " << ffmpegErrorText(error);
    return error;
  }
  VLOG(LogLevel::VERB5) << "   av_interleaved_write_frame other packet (not audio) DONE";
  return 0;
}

namespace {

// Turns `frame` into `samples` zero samples in the decoder's format; 0 or the
// FFmpeg code after the ERROR line.
int makeSilentFrame(AVFrame* frame, const AVCodecContext* decoder, int samples) {
  av_frame_unref(frame);
  frame->nb_samples = samples;
  frame->format = decoder->sample_fmt;
  frame->sample_rate = decoder->sample_rate;
  int error = av_channel_layout_copy(&frame->ch_layout, &decoder->ch_layout);
  if (error >= 0) error = av_frame_get_buffer(frame, 0);
  if (error >= 0) error = av_frame_make_writable(frame);
  if (error < 0) {
    VLOG(LogLevel::ERROR) << "Could not allocate audio data buffers : " << ffmpegErrorText(error);
    return error;
  }
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const int channels = frame->ch_layout.nb_channels;
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const int planes = planar ? channels : 1;
  const std::size_t planeBytes = static_cast<std::size_t>(samples) * av_get_bytes_per_sample(format) *
                                 (planar ? 1 : channels);
  for (int plane = 0; plane < planes; ++plane) std::memset(frame->extended_data[plane], 0, planeBytes);
  return 0;
}

}  // namespace

int FileProcessor::readDecodeConvertStore(FfmpegState& state, AVAudioFifo* inputFifo, SwrContext* resampler,
                                          int& finished) {
  FramePtr frame(av_frame_alloc());
  if (!frame) {
    VLOG(LogLevel::ERROR) << "Could not allocate input frame";
    return AVERROR_EXIT;
  }
  int dataPresent = 0;
  if (decodeNextPacket(state, frame.get(), dataPresent, finished) != 0) return AVERROR_EXIT;

  const AVCodecContext* decoder = state.decoder.get();
  if (finished != 0) {
    const bool decodedAudio = dataPresent != 0 || frame->nb_samples > 0;
    if (decodedAudio) VLOG(LogLevel::ERROR) << "decode audio frame finished but has data (Internal bug)";
    // The library's delay is in frames at 48000 Hz; counted as samples at the
    // decoder's rate it would fall short above 48000 Hz and cut the end of the
    // file, so it is converted (rounding up). An unmeasured input delay
    // counts as -1.
    const std::int64_t libraryDelayAtInputRate =
        av_rescale_rnd(state.libraryDelay, decoder->sample_rate, kProcessingSampleRate, AV_ROUND_UP);
    const std::int64_t silence = state.inputResamplerDelay + libraryDelayAtInputRate;
    if ((state.inputResamplerDelay > 0 || state.libraryDelay > 0) && silence > 0) {
      VLOG(LogLevel::VERB5) << "In end: adding " << silence << " samples at end to compensate all delays";
      if (int error = makeSilentFrame(frame.get(), decoder, static_cast<int>(silence)); error < 0) return error;
    } else if (!decodedAudio) {
      return 0;
    }
  } else if (dataPresent == 0) {
    return 0;
  }

  ConvertedSamples converted;
  const int capacity = allocateConvertedSamples(state, converted, frame->nb_samples, resampler,
                                                decoder->sample_rate, kProcessingSampleRate, AV_SAMPLE_FMT_FLT);
  if (capacity < 0) return AVERROR_EXIT;
  const int produced = convertSamples(state, const_cast<const std::uint8_t**>(frame->extended_data),
                                      frame->nb_samples, converted.planes(), capacity, resampler);
  if (produced < 0) return AVERROR_EXIT;
  if (addSamplesToFifo(state, inputFifo, converted.planes(), produced) != 0) return AVERROR_EXIT;

  if (state.inputResamplerDelayKnown == 0) {
    std::int64_t delay = swr_get_delay(resampler, decoder->sample_rate);
    if (delay % 2 != 0) ++delay;
    state.inputResamplerDelay = delay;
    state.inputResamplerDelayKnown = 1;
  }
  return 0;
}

int FileProcessor::allocateConvertedSamples(FfmpegState& /*state*/, ConvertedSamples& samples, int frames,
                                            SwrContext* resampler, int inputRate, int outputRate,
                                            AVSampleFormat outputFormat) {
  const std::int64_t pending = frames + swr_get_delay(resampler, inputRate);
  const int capacity = static_cast<int>(av_rescale_rnd(pending, outputRate, inputRate, AV_ROUND_UP));
  if (int error = av_samples_alloc(samples.planes(), nullptr, 2, capacity, outputFormat, 0); error < 0) {
    VLOG(LogLevel::ERROR) << "Could not allocate converted input sample: " << ffmpegErrorText(error);
    return error;
  }
  return capacity;
}

int FileProcessor::convertSamples(FfmpegState& /*state*/, const std::uint8_t** input, int inputFrames,
                                  std::uint8_t** output, int outputCapacity, SwrContext* resampler) {
  const int produced = swr_convert(resampler, output, outputCapacity, input, inputFrames);
  if (produced < 0) VLOG(LogLevel::ERROR) << "Could not convert input samples: " << ffmpegErrorText(produced);
  return produced;
}

int FileProcessor::addSamplesToFifo(FfmpegState& /*state*/, AVAudioFifo* fifo, std::uint8_t** planes, int frames) {
  if (int error = av_audio_fifo_realloc(fifo, av_audio_fifo_size(fifo) + frames); error < 0) {
    VLOG(LogLevel::ERROR) << "Could not reallocate FIFO";
    return error;
  }
  if (av_audio_fifo_write(fifo, reinterpret_cast<void**>(planes), frames) < frames) {
    VLOG(LogLevel::ERROR) << "Could not write data to FIFO";
    return AVERROR_EXIT;
  }
  return 0;
}

}  // namespace vornix
