// The file processor's host: one processing instance and the FFmpeg pipeline
// of one conversion, from the input file (or standard input) through the
// library to the output file (or standard output). Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "core/audio_host.h"
#include "file_processor/ffmpeg_state.h"

namespace vornix {

inline constexpr int kProcessingSampleRate = 48000;
inline constexpr int kFramesPerChunk = 64;
inline constexpr const char* kAutomaticOutputSuffix = "-TOLVEX";
// Frames per encoder frame for encoders that take any size (PCM): large
// enough that per-frame costs of the encoder and the muxer stay small.
inline constexpr int kFreeEncoderFrame = 1024;

// The frames one encoder frame holds: the encoder's own size, or
// kFreeEncoderFrame when it takes any.
inline int encoderFrameSize(const AVCodecContext* encoder) {
  return encoder->frame_size > 0 ? encoder->frame_size : kFreeEncoderFrame;
}

// The automatic output name of an input: its directory, its stem, the
// suffix, its extension ("music/live.mp3" -> "music/live-TOLVEX.mp3").
std::string automaticOutputName(const std::string& input);

class FileProcessor : public AudioHost {
 public:
  // Installs FFmpeg's log capture, then creates the instance through the
  // factory; without one the object still configures, and run fails at once.
  explicit FileProcessor(InstanceFactory instanceFactory);
  ~FileProcessor() override;

  // Resolves the input and output names; 0, or -1 after an ERROR line.
  int configure(const std::string& input, const std::string& output);
  // Opens the input (run uses it) and returns its duration in whole seconds,
  // rounded up; 0 when unknown or not openable.
  int estimateDuration();
  // Converts the whole file; 0, or AVERROR_EXIT after any failure. The stop
  // flag is not read: a file is always finished.
  int run(const volatile StopFlag* stop) override;

  const FfmpegState& ffmpegState() const { return *state; }

  // ---- input side ---------------------------------------------------------
  // Opens the demuxer, one decoder context per stream and the audio decoder
  // into state.inputFormat, state.streams and state.decoder. On failure
  // nothing stays open.
  static int openInput(FfmpegState& state);
  // A resampler from the decoder's format to the processing format; records
  // that format in state.inputResamplerFormat.
  static int openInputResampler(FfmpegState& state, ResamplerPtr& resampler);
  // Reads one packet: audio is sent to the decoder and its first ready frame
  // received into `frame`; other packets are copied to the output unless it
  // keeps audio only. At the end of the input the decoder is flushed;
  // `finished` is set once it has given everything.
  static int decodeNextPacket(FfmpegState& state, AVFrame* frame, int& dataPresent, int& finished);
  // One reading step: decode every frame the packet gives, resample to
  // stereo float 48000 Hz and append to the input FIFO; at the end of the
  // input also what the resampler holds. A frame in another format than the
  // resampler's replaces the resampler. 0, or AVERROR_EXIT.
  static int readDecodeConvertStore(FfmpegState& state, AVAudioFifo* inputFifo, ResamplerPtr& resampler,
                                    int& finished);
  // Makes `samples` hold everything `resampler` can give for `frames` more
  // input frames (at least one chunk), growing them only when needed;
  // returns their capacity in frames, or a negative code.
  static int allocateConvertedSamples(FfmpegState& state, ConvertedSamples& samples, int frames,
                                      SwrContext* resampler, int inputRate, int outputRate,
                                      AVSampleFormat outputFormat);
  static int convertSamples(FfmpegState& state, const std::uint8_t** input, int inputFrames,
                            std::uint8_t** output, int outputCapacity, SwrContext* resampler);
  static int addSamplesToFifo(FfmpegState& state, AVAudioFifo* fifo, std::uint8_t** planes, int frames);
  // Takes everything `resampler` still holds (converting without input until
  // it gives nothing more) into `fifo`; 0 or a negative code.
  static int flushResampler(FfmpegState& state, SwrContext* resampler, ConvertedSamples& samples, int inputRate,
                            int outputRate, AVSampleFormat outputFormat, AVAudioFifo* fifo);

  // ---- output side --------------------------------------------------------
  // Opens the output file, chooses muxer and encoder, creates the streams and
  // writes the tags (no header) into state.outputFormat and state.encoder.
  static int openOutput(FfmpegState& state);
  static int openOutputResampler(FfmpegState& state, ResamplerPtr& resampler);
  static int allocateFifo(FfmpegState& state, AudioFifoPtr& fifo, AVSampleFormat sampleFormat, int channels);
  static int writeOutputHeader(FfmpegState& state);
  static int initOutputFrame(FfmpegState& state, FramePtr& frame, int sampleCount);
  // Sends `frame` (null: drain) and writes every packet the encoder then
  // has ready; dataPresent tells whether any was written.
  static int encodeAudioFrame(FfmpegState& state, AVFrame* frame, int& dataPresent);
  static int loadEncodeAndWrite(FfmpegState& state, AVAudioFifo* outputFifo);
  static int writeOutputTrailer(FfmpegState& state);

 private:
  // Resamples processed 48000 Hz stereo float frames into the output FIFO; 0
  // or AVERROR_EXIT once the failing step has logged why.
  static int resampleToOutputFifo(FfmpegState& state, SwrContext* resampler, AVAudioFifo* outputFifo,
                                  const float* frames, int frameCount);
  // At the end of a run: trims or pads the output FIFO so that the output
  // holds the input's duration at the encoder's rate; 0 or a negative code.
  static int fitOutputLength(FfmpegState& state, AVAudioFifo* outputFifo);
  // Closes the written output and gives it its final name; 0 or AVERROR_EXIT.
  static int finishOutputFile(FfmpegState& state);
  int pump(AVAudioFifo* inputFifo, AVAudioFifo* outputFifo, ResamplerPtr& inputResampler,
           SwrContext* outputResampler);

  FfmpegStatePtr state;
};

// Release of a packet holder; nothing in the pipeline needs it (owners do).
void freePacket(AVPacket** packet);

}  // namespace vornix
