// The output side's steps: resampler, FIFOs, header, encoder frames, packets
// and trailer.
#include <algorithm>

#include "core/logger.h"
#include "file_processor/ffmpeg_error_text.h"
#include "file_processor/file_processor.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace vornix {

int FileProcessor::openOutputResampler(FfmpegState& state, ResamplerPtr& resampler) {
  AVCodecContext* encoder = state.encoder.get();
  AVChannelLayout stereo;
  av_channel_layout_default(&stereo, 2);
  SwrContext* made = nullptr;
  if (swr_alloc_set_opts2(&made, &encoder->ch_layout, encoder->sample_fmt, encoder->sample_rate, &stereo,
                          AV_SAMPLE_FMT_FLT, kProcessingSampleRate, 0, nullptr) < 0 ||
      made == nullptr) {
    VLOG(LogLevel::ERROR) << "Could not allocate resample out context";
    return AVERROR(ENOMEM);
  }
  resampler.reset(made);
  if (int error = swr_init(made); error < 0) {
    VLOG(LogLevel::ERROR) << "Could not open resample out context : " << ffmpegErrorText(error);
    resampler.reset();
    return error;
  }
  return 0;
}

int FileProcessor::allocateFifo(FfmpegState& /*state*/, AudioFifoPtr& fifo, AVSampleFormat sampleFormat,
                                int channels) {
  fifo.reset(av_audio_fifo_alloc(sampleFormat, channels, kFramesPerChunk));
  if (!fifo) {
    VLOG(LogLevel::ERROR) << "Could not allocate FIFO";
    return AVERROR(ENOMEM);
  }
  return 0;
}

int FileProcessor::writeOutputHeader(FfmpegState& state) {
  AVDictionary* options = nullptr;
  if (state.writeBroadcastWave) av_dict_set(&options, "write_bext", "1", 0);
  const int error = avformat_write_header(state.outputFormat.get(), &options);
  av_dict_free(&options);
  if (error < 0) {
    VLOG(LogLevel::ERROR) << "Could not write output file header: " << ffmpegErrorText(error);
    return error;
  }
  return 0;
}

int FileProcessor::initOutputFrame(FfmpegState& state, FramePtr& frame, int sampleCount) {
  const AVCodecContext* encoder = state.encoder.get();
  frame.reset(av_frame_alloc());
  if (!frame) {
    VLOG(LogLevel::ERROR) << "Could not allocate output frame";
    return AVERROR_EXIT;
  }
  frame->nb_samples = sampleCount;
  int error = av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
  frame->format = encoder->sample_fmt;
  frame->sample_rate = encoder->sample_rate;
  if (error >= 0) error = av_frame_get_buffer(frame.get(), 0);
  if (error < 0) {
    VLOG(LogLevel::ERROR) << "Could not allocate output frame samples: " << ffmpegErrorText(error);
    frame.reset();
    return error;
  }
  return 0;
}

namespace {

// Writes every packet the encoder has ready, until it asks for more input
// (EAGAIN) or has given its last one (EOF); counts them in `written`.
int writeReadyPackets(FfmpegState& state, AVPacket* packet, int& written) {
  AVCodecContext* encoder = state.encoder.get();
  const int audioIndex = state.audioOutputIndex;
  AVFormatContext* output = state.outputFormat.get();
  while (true) {
    const int received = avcodec_receive_packet(encoder, packet);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return 0;
    if (received < 0) {
      VLOG(LogLevel::ERROR) << "Could not encode frame: " << ffmpegErrorText(received);
      return received;
    }
    packet->stream_index = audioIndex;
    av_packet_rescale_ts(packet, encoder->time_base, output->streams[audioIndex]->time_base);
    // Beside copied streams, which go through the writer's interleaving
    // queue, the audio must join that queue too: written directly it would
    // overtake their queued packets, and the ASF writer aborts the program
    // on times that go back.
    const int result =
        output->nb_streams > 1 ? av_interleaved_write_frame(output, packet) : av_write_frame(output, packet);
    av_packet_unref(packet);
    if (result < 0) {
      VLOG(LogLevel::ERROR) << "Could not write frame: " << ffmpegErrorText(result);
      return result;
    }
    ++written;
  }
}

}  // namespace

int FileProcessor::encodeAudioFrame(FfmpegState& state, AVFrame* frame, int& dataPresent) {
  dataPresent = 0;
  if (!state.outputPacket) state.outputPacket.reset(av_packet_alloc());
  AVPacket* packet = state.outputPacket.get();
  if (packet == nullptr) return AVERROR(ENOMEM);
  AVCodecContext* encoder = state.encoder.get();
  if (frame != nullptr) {
    frame->pts = state.audioStartPts + state.nextOutputPts;
    state.nextOutputPts += frame->nb_samples;
  }

  int written = 0;
  int sent = avcodec_send_frame(encoder, frame);
  if (sent == AVERROR(EAGAIN)) {
    // The encoder's output is full: once its packets are out it takes what
    // was sent.
    if (int error = writeReadyPackets(state, packet, written); error != 0) return error;
    sent = avcodec_send_frame(encoder, frame);
  }
  const bool accepted = sent >= 0 || sent == AVERROR_EOF || (sent == AVERROR(EAGAIN) && frame == nullptr);
  if (!accepted) {
    VLOG(LogLevel::ERROR) << "Could not send packet for encoding: " << ffmpegErrorText(sent);
    return sent;
  }
  if (int error = writeReadyPackets(state, packet, written); error != 0) return error;
  dataPresent = written > 0 ? 1 : 0;
  return 0;
}

int FileProcessor::loadEncodeAndWrite(FfmpegState& state, AVAudioFifo* outputFifo) {
  const int frameSize = encoderFrameSize(state.encoder.get());
  const int samples = std::min(frameSize, av_audio_fifo_size(outputFifo));

  // One frame for the whole run; the encoder may still hold a reference to
  // it, in which case it gets buffers of its own back.
  if (!state.outputFrame && initOutputFrame(state, state.outputFrame, frameSize) != 0) return AVERROR_EXIT;
  AVFrame* frame = state.outputFrame.get();
  frame->nb_samples = frameSize;
  if (int error = av_frame_make_writable(frame); error < 0) {
    VLOG(LogLevel::ERROR) << "Could not allocate output frame samples: " << ffmpegErrorText(error);
    return AVERROR_EXIT;
  }
  frame->nb_samples = samples;
  if (av_audio_fifo_read(outputFifo, reinterpret_cast<void**>(frame->extended_data), samples) < samples) {
    VLOG(LogLevel::ERROR) << "Could not read data from FIFO";
    return AVERROR_EXIT;
  }
  int dataPresent = 0;
  if (encodeAudioFrame(state, frame, dataPresent) != 0) return AVERROR_EXIT;
  return 0;
}

int FileProcessor::writeOutputTrailer(FfmpegState& state) {
  if (int error = av_write_trailer(state.outputFormat.get()); error < 0) {
    VLOG(LogLevel::ERROR) << "Could not write output file trailer: " << ffmpegErrorText(error);
    return error;
  }
  return 0;
}

}  // namespace vornix
