// The input side of the pipeline: demuxer, decoders, the input resampler and
// the conversion helpers the output side shares.
#include <algorithm>
#include <cstring>
#include <limits>

#include "core/logger.h"
#include "file_processor/ffmpeg_error_text.h"
#include "file_processor/ffmpeg_log_capture.h"
#include "file_processor/file_processor.h"
#include "file_processor/local_file_name.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

namespace vornix {

namespace {

constexpr int kChannelLayoutTextBytes = 256;
// Rates the pipeline serves. A header may claim anything: at 1 Hz one
// decoded sample becomes 48000 processed frames, and such a file would take
// minutes and gigabytes to convert into nonsense.
constexpr int kLowestInputRate = 1000;
constexpr int kHighestInputRate = 768000;

std::string describeLayout(const AVChannelLayout& layout) {
  char text[kChannelLayoutTextBytes] = {};
  av_channel_layout_describe(&layout, text, sizeof text);
  return text;
}

bool loggerAdmits(int level) { return Logger::current != nullptr && Logger::current->passes(level); }

// The decoder that decoding uses for `stream`, opened; nothing on failure,
// after an ERROR line (a code of FFmpeg's or AVERROR_EXIT).
int openAudioDecoder(const AVStream* stream, CodecContextPtr& decoder) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) {
    VLOG(LogLevel::ERROR) << "Could not find input codec";
    return AVERROR_EXIT;
  }
  CodecContextPtr made(avcodec_alloc_context3(codec));
  if (!made) {
    VLOG(LogLevel::ERROR) << "Could not allocate a decoding context";
    return AVERROR(ENOMEM);
  }
  if (int error = avcodec_parameters_to_context(made.get(), stream->codecpar); error < 0) return error;
  // Lets the decoder place the samples it skips (encoder delay, padding)
  // without warning about timestamps it cannot update.
  made->pkt_timebase = stream->time_base;
  // Decoders that can work on several frames at once (FLAC) may, as in the
  // ffmpeg tool; the end-of-input drain collects what they hold.
  made->thread_count = 0;
  if (int error = avcodec_open2(made.get(), codec, nullptr); error < 0) {
    VLOG(LogLevel::ERROR) << "Could not open input codec : " << ffmpegErrorText(error);
    return error;
  }
  decoder = std::move(made);
  return 0;
}

void rememberDecoderHeader(FfmpegState& state, const AVCodecParameters* parameters) {
  state.decoderExtradata.assign(parameters->extradata, parameters->extradata + parameters->extradata_size);
}

// Opens everything of the input or fails with one logged reason; the owners
// release what was made when it fails.
int openInputParts(FfmpegState& state, InputFormatPtr& inputFormat, std::vector<StreamDecoders>& streams,
                   CodecContextPtr& decoder) {
  AVFormatContext* opened = nullptr;
  if (int error = avformat_open_input(&opened, localFileUrl(state.inputName).c_str(), nullptr, nullptr); error < 0) {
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
    const bool audio = stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
    // Only the audio is decoded; the other streams are copied and need no
    // decoder (a font attachment or a timecode track has none).
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr && audio) {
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
    if (audio) {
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
  if (int error = openAudioDecoder(audioStream, decoder); error != 0) return error;
  rememberDecoderHeader(state, audioStream->codecpar);
  return 0;
}

}  // namespace

int FileProcessor::openInput(FfmpegState& state) {
  InputFormatPtr inputFormat;
  std::vector<StreamDecoders> streams;
  CodecContextPtr decoder;
  if (int error = openInputParts(state, inputFormat, streams, decoder); error != 0) {
    state.inputOpenFailed = true;
    return error;
  }

  if (loggerAdmits(LogLevel::VERB5)) av_dump_format(inputFormat.get(), 0, state.inputName.c_str(), 0);
  VLOG(LogLevel::VERB) << "In Format: " << nameOrNull(inputFormat->iformat->long_name);
  VLOG(LogLevel::VERB) << "  sample-rate: " << decoder->sample_rate;
  VLOG(LogLevel::VERB) << "  layout     : " << describeLayout(decoder->ch_layout);
  VLOG(LogLevel::VERB) << "  sample_fmt : " << nameOrNull(av_get_sample_fmt_name(decoder->sample_fmt));

  state.inputFormat = std::move(inputFormat);
  state.streams = std::move(streams);
  state.decoder = std::move(decoder);
  return 0;
}

namespace {

// Opens a resampler from `format` to the processing format and records what
// it takes; on failure `resampler` is left as it was.
int openResamplerFor(FfmpegState& state, int rate, AVSampleFormat format, const AVChannelLayout& layout,
                     ResamplerPtr& resampler) {
  if (rate < kLowestInputRate || rate > kHighestInputRate) {
    VLOG(LogLevel::ERROR) << "Input sample rate " << rate << " Hz is outside " << kLowestInputRate << " to "
                          << kHighestInputRate << " Hz, cannot process it";
    return AVERROR(EINVAL);
  }
  AVChannelLayout stereo;
  av_channel_layout_default(&stereo, 2);
  SwrContext* made = nullptr;
  // FFmpeg only reads the layout, whatever its declaration says.
  AVChannelLayout* input = const_cast<AVChannelLayout*>(&layout);
  if (int error = swr_alloc_set_opts2(&made, &stereo, AV_SAMPLE_FMT_FLT, kProcessingSampleRate, input, format, rate,
                                      0, nullptr);
      error < 0 || made == nullptr) {
    VLOG(LogLevel::ERROR) << "Could not allocate resample in context";
    return error < 0 ? error : AVERROR(ENOMEM);
  }
  ResamplerPtr opened(made);
  if (int error = swr_init(made); error < 0) {
    VLOG(LogLevel::ERROR) << "Could not open resample in context : " << ffmpegErrorText(error);
    return error;
  }
  if (int error = state.inputResamplerFormat.assign(rate, format, layout); error < 0) return error;
  resampler = std::move(opened);
  return 0;
}

}  // namespace

int FileProcessor::openInputResampler(FfmpegState& state, ResamplerPtr& resampler) {
  const AVCodecContext* decoder = state.decoder.get();
  return openResamplerFor(state, decoder->sample_rate, decoder->sample_fmt, decoder->ch_layout, resampler);
}

namespace {

// The MPEG audio decoders stamp the first frame after a rate change with the
// rate of the frame before it and store the new rate in the context only once
// the frame is decoded: the context's rate then describes the samples.
void takeContextRate(const AVCodecContext* decoder, AVFrame* frame) {
  if (decoder->sample_rate > 0 && frame->sample_rate != decoder->sample_rate) frame->sample_rate = decoder->sample_rate;
}

// Takes one decoded frame if the decoder has one ready. The end of the
// decoder's audio sets `finished`; so does a decoder that, once flushed,
// asks for more input it cannot get.
int receiveDecodedFrame(FfmpegState& state, AVFrame* frame, int& dataPresent, int& finished, bool flushed) {
  const int received = avcodec_receive_frame(state.decoder.get(), frame);
  if (received == AVERROR(EAGAIN)) {
    if (flushed) finished = 1;
    return 0;
  }
  if (received == AVERROR_EOF) {
    finished = 1;
    return 0;
  }
  if (received < 0) {
    VLOG(LogLevel::ERROR) << "Could not decode frame: " << ffmpegErrorText(received);
    return received;
  }
  takeContextRate(state.decoder.get(), frame);
  dataPresent = 1;
  return 0;
}

// A packet that holds an ID3v2 tag ("ID3", version, flags, size): what
// the MP3 demuxer passes on from the start of a file joined to another.
bool isId3v2Tag(const AVPacket& packet) {
  constexpr int kHeaderBytes = 10;
  return packet.data != nullptr && packet.size >= kHeaderBytes && std::memcmp(packet.data, "ID3", 3) == 0 &&
         packet.data[3] != 0xFF && packet.data[4] != 0xFF;
}

// Sends an audio packet (null: the end of the input) to the decoder.
int sendAudioPacket(FfmpegState& state, const AVPacket* packet) {
  const bool tag = packet != nullptr && isId3v2Tag(*packet);
  int error = 0;
  if (tag) {
    // The decoder's complaint about it is not the run's.
    const FfmpegLogMute mute;
    error = avcodec_send_packet(state.decoder.get(), packet);
  } else {
    error = avcodec_send_packet(state.decoder.get(), packet);
  }
  if (error == AVERROR_INVALIDDATA && tag) {
    // The tag of the second of two joined MP3 files is no audio: it is
    // left out. Any other undecodable packet ends the run.
    VLOG(LogLevel::WARN) << "Skipped an ID3v2 tag inside the audio";
    return 0;
  }
  if (error < 0) {
    VLOG(LogLevel::ERROR) << "Could not send packet for decoding: " << ffmpegErrorText(error);
    return error;
  }
  return 0;
}

// The demuxer has a new header for the audio stream (the next link of a
// chained Ogg file), which the open decoder would never see.
bool audioHeaderChanged(const FfmpegState& state) {
  const AVCodecParameters* parameters = state.inputFormat->streams[state.audioStreamIndex]->codecpar;
  const std::vector<std::uint8_t>& known = state.decoderExtradata;
  return static_cast<std::size_t>(std::max(parameters->extradata_size, 0)) != known.size() ||
         (!known.empty() && std::memcmp(parameters->extradata, known.data(), known.size()) != 0);
}

// A packet of a stream that is not the audio: copied to its output stream,
// or dropped when the output has none for it.
int copyOtherPacket(FfmpegState& state, AVPacket* packet) {
  const int index = packet->stream_index;
  if (index < 0 || static_cast<std::size_t>(index) >= state.outputStreamOf.size()) {
    if (state.lateStreamsSeen.insert(index).second) {
      VLOG(LogLevel::VERB) << "Stream " << index
                           << " appeared after the input was opened; its packets are dropped";
    }
    return 0;
  }
  const int outputIndex = state.outputStreamOf[index];
  if (state.audioOnly != 0 || outputIndex < 0) return 0;
  const AVStream* outputStream = state.outputFormat->streams[outputIndex];
  VLOG(LogLevel::VERB5) << " FFMPEG got other packet (not audio)";
  // A cover picture has no time of its own; left without one, the muxer
  // makes one up and warns.
  if (packet->pts == AV_NOPTS_VALUE && packet->dts == AV_NOPTS_VALUE &&
      (outputStream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) {
    packet->pts = 0;
    packet->dts = 0;
  }
  av_packet_rescale_ts(packet, state.inputFormat->streams[index]->time_base, outputStream->time_base);
  packet->stream_index = outputIndex;
  VLOG(LogLevel::VERB5) << "   av_interleaved_write_frame other packet (not audio)";
  if (int error = av_interleaved_write_frame(state.outputFormat.get(), packet); error < 0) {
    VLOG(LogLevel::ERROR) << "av_interleaved_write_frame : " << ffmpegErrorText(error);
    return error;
  }
  VLOG(LogLevel::VERB5) << "   av_interleaved_write_frame other packet (not audio) DONE";
  return 0;
}

}  // namespace

int FileProcessor::decodeNextPacket(FfmpegState& state, AVFrame* frame, int& dataPresent, int& finished) {
  if (!state.inputPacket) state.inputPacket.reset(av_packet_alloc());
  AVPacket* packet = state.inputPacket.get();
  if (packet == nullptr) return AVERROR(ENOMEM);
  struct Unref {
    AVPacket* packet;
    ~Unref() { av_packet_unref(packet); }
  } unref{packet};

  bool endOfInput = false;
  if (int error = av_read_frame(state.inputFormat.get(), packet); error < 0) {
    if (error != AVERROR_EOF) {
      VLOG(LogLevel::ERROR) << "Could not read frame: " << ffmpegErrorText(error);
      return error;
    }
    // The empty packet asks the decoder for the audio it still holds; the
    // input is finished once the decoder has given all of it.
    endOfInput = true;
    state.decoderFlushed = true;
  }

  if (!endOfInput && packet->stream_index != state.audioStreamIndex) return copyOtherPacket(state, packet);
  // An empty audio packet holds no audio, only side data (the FLAC encoder's
  // last packet carries its final header so); decoders refuse it.
  if (!endOfInput && packet->size == 0) return 0;
  if (!endOfInput && audioHeaderChanged(state)) {
    // Decoded by a new decoder, once the old one has given what it holds.
    state.packetForNewDecoder.reset(av_packet_alloc());
    if (!state.packetForNewDecoder) return AVERROR(ENOMEM);
    av_packet_move_ref(state.packetForNewDecoder.get(), packet);
    return 0;
  }
  if (int error = sendAudioPacket(state, endOfInput ? nullptr : packet); error != 0) return error;
  return receiveDecodedFrame(state, frame, dataPresent, finished, endOfInput);
}

namespace {

// The decoder now gives `frame`'s format (a concatenated or chained input):
// what the old resampler holds is stored first, then a resampler for the new
// format replaces it. The duration decoded at the old rate is kept in seconds.
int changeInputResampler(FfmpegState& state, AVAudioFifo* inputFifo, ResamplerPtr& resampler,
                         const AVFrame& frame) {
  AudioFormat& current = state.inputResamplerFormat;
  const std::string previous = current.describe();
  if (FileProcessor::flushResampler(state, resampler.get(), state.inputSamples, current.rate(),
                                    kProcessingSampleRate, AV_SAMPLE_FMT_FLT, inputFifo) != 0) {
    return AVERROR_EXIT;
  }
  if (frame.sample_rate != current.rate()) {
    state.earlierDecodedSeconds += static_cast<long double>(state.decodedFrames) / current.rate();
    state.decodedFrames = 0;
  }
  if (openResamplerFor(state, frame.sample_rate, static_cast<AVSampleFormat>(frame.format), frame.ch_layout,
                       resampler) != 0) {
    return AVERROR_EXIT;
  }
  VLOG(LogLevel::VERB) << "Input format changed from " << previous << " to " << current.describe();
  return 0;
}

// Resamples one decoded frame into the input FIFO and counts its frames.
int storeDecodedFrame(FfmpegState& state, AVAudioFifo* inputFifo, ResamplerPtr& resampler, AVFrame* frame) {
  if (!state.inputResamplerFormat.matches(*frame) &&
      changeInputResampler(state, inputFifo, resampler, *frame) != 0) {
    return AVERROR_EXIT;
  }
  const int rate = state.inputResamplerFormat.rate();
  state.decodedFrames += frame->nb_samples;
  const int capacity = FileProcessor::allocateConvertedSamples(state, state.inputSamples, frame->nb_samples,
                                                               resampler.get(), rate, kProcessingSampleRate,
                                                               AV_SAMPLE_FMT_FLT);
  if (capacity < 0) return AVERROR_EXIT;
  const int produced =
      FileProcessor::convertSamples(state, const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples,
                                    state.inputSamples.planes(), capacity, resampler.get());
  if (produced < 0) return AVERROR_EXIT;
  if (FileProcessor::addSamplesToFifo(state, inputFifo, state.inputSamples.planes(), produced) != 0) {
    return AVERROR_EXIT;
  }
  if (state.inputResamplerDelayKnown == 0) {
    std::int64_t delay = swr_get_delay(resampler.get(), rate);
    if (delay % 2 != 0) ++delay;
    state.inputResamplerDelay = delay;
    state.inputResamplerDelayKnown = 1;
  }
  return 0;
}

// The audio stream got a new header: the old decoder gives what it holds,
// a decoder opened for the new header takes the waiting packet.
int replaceDecoder(FfmpegState& state, AVAudioFifo* inputFifo, ResamplerPtr& resampler, AVFrame* frame,
                   int& dataPresent, int& finished) {
  AVCodecContext* old = state.decoder.get();
  if (int error = avcodec_send_packet(old, nullptr); error < 0) {
    VLOG(LogLevel::ERROR) << "Could not send packet for decoding: " << ffmpegErrorText(error);
    return error;
  }
  while (true) {
    const int received = avcodec_receive_frame(old, frame);
    if (received == AVERROR_EOF || received == AVERROR(EAGAIN)) break;
    if (received < 0) {
      VLOG(LogLevel::ERROR) << "Could not decode frame: " << ffmpegErrorText(received);
      return received;
    }
    takeContextRate(old, frame);
    const int stored = frame->nb_samples > 0 ? storeDecodedFrame(state, inputFifo, resampler, frame) : 0;
    av_frame_unref(frame);
    if (stored != 0) return stored;
  }
  const AVStream* stream = state.inputFormat->streams[state.audioStreamIndex];
  if (int error = openAudioDecoder(stream, state.decoder); error != 0) return error;
  rememberDecoderHeader(state, stream->codecpar);
  VLOG(LogLevel::VERB) << "Audio decoder opened again for a new stream header ("
                       << stream->codecpar->ch_layout.nb_channels << " channels, "
                       << stream->codecpar->sample_rate << " Hz)";
  const PacketPtr packet = std::move(state.packetForNewDecoder);
  if (int error = sendAudioPacket(state, packet.get()); error != 0) return error;
  return receiveDecodedFrame(state, frame, dataPresent, finished, false);
}

}  // namespace

int FileProcessor::flushResampler(FfmpegState& state, SwrContext* resampler, ConvertedSamples& samples,
                                  int inputRate, int outputRate, AVSampleFormat outputFormat, AVAudioFifo* fifo) {
  while (true) {
    const int capacity = allocateConvertedSamples(state, samples, 0, resampler, inputRate, outputRate, outputFormat);
    if (capacity < 0) return capacity;
    const int produced = convertSamples(state, nullptr, 0, samples.planes(), capacity, resampler);
    if (produced <= 0) return produced;
    if (int error = addSamplesToFifo(state, fifo, samples.planes(), produced); error != 0) return error;
  }
}

int FileProcessor::readDecodeConvertStore(FfmpegState& state, AVAudioFifo* inputFifo, ResamplerPtr& resampler,
                                          int& finished) {
  if (!state.inputFrame) state.inputFrame.reset(av_frame_alloc());
  AVFrame* frame = state.inputFrame.get();
  if (frame == nullptr) {
    VLOG(LogLevel::ERROR) << "Could not allocate input frame";
    return AVERROR_EXIT;
  }
  int dataPresent = 0;
  if (decodeNextPacket(state, frame, dataPresent, finished) != 0) return AVERROR_EXIT;
  if (state.packetForNewDecoder &&
      replaceDecoder(state, inputFifo, resampler, frame, dataPresent, finished) != 0) {
    return AVERROR_EXIT;
  }
  // A decoder may have several frames ready for one packet, and gives
  // everything it held back once it is flushed: all of it is stored.
  while (dataPresent != 0) {
    const int stored = frame->nb_samples > 0 ? storeDecodedFrame(state, inputFifo, resampler, frame) : 0;
    av_frame_unref(frame);
    if (stored != 0) return AVERROR_EXIT;
    dataPresent = 0;
    if (finished == 0 && receiveDecodedFrame(state, frame, dataPresent, finished, state.decoderFlushed) != 0) {
      return AVERROR_EXIT;
    }
  }
  if (finished == 0) return 0;

  // The end of the input: what the resampler holds comes out, aligned, with
  // nothing added (the library's own delay is brought out by the loop).
  VLOG(LogLevel::VERB5) << "In end: adding " << std::max(state.libraryDelay, 0)
                        << " samples at end to compensate all delays";
  if (flushResampler(state, resampler.get(), state.inputSamples, state.inputResamplerFormat.rate(),
                     kProcessingSampleRate, AV_SAMPLE_FMT_FLT, inputFifo) != 0) {
    return AVERROR_EXIT;
  }
  return 0;
}

int FileProcessor::allocateConvertedSamples(FfmpegState& /*state*/, ConvertedSamples& samples, int frames,
                                            SwrContext* resampler, int inputRate, int outputRate,
                                            AVSampleFormat outputFormat) {
  const std::int64_t pending = frames + swr_get_delay(resampler, inputRate);
  const std::int64_t needed =
      std::max<std::int64_t>(av_rescale_rnd(pending, outputRate, inputRate, AV_ROUND_UP), kFramesPerChunk);
  if (needed > std::numeric_limits<int>::max() / 8) {
    VLOG(LogLevel::ERROR) << "Could not allocate converted input sample: " << ffmpegErrorText(AVERROR(ENOMEM));
    return AVERROR(ENOMEM);
  }
  if (int error = samples.reserve(static_cast<int>(needed), 2, outputFormat); error < 0) {
    VLOG(LogLevel::ERROR) << "Could not allocate converted input sample: " << ffmpegErrorText(error);
    return error;
  }
  return samples.capacity();
}

int FileProcessor::convertSamples(FfmpegState& /*state*/, const std::uint8_t** input, int inputFrames,
                                  std::uint8_t** output, int outputCapacity, SwrContext* resampler) {
  const int produced = swr_convert(resampler, output, outputCapacity, input, inputFrames);
  if (produced < 0) VLOG(LogLevel::ERROR) << "Could not convert input samples: " << ffmpegErrorText(produced);
  return produced;
}

int FileProcessor::addSamplesToFifo(FfmpegState& /*state*/, AVAudioFifo* fifo, std::uint8_t** planes, int frames) {
  if (frames <= 0) return 0;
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
