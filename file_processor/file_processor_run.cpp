// The processing loop: library preparation, the pipeline's open steps, the
// pump of chunks through the library and the end-of-input drain.
#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <new>

#include "core/logger.h"
#include "file_processor/ffmpeg_error_text.h"
#include "file_processor/file_processor.h"
#include "vornix.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
#include <libavutil/version.h>
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libswresample/version.h>
}

namespace vornix {

namespace {

constexpr int kChannels = 2;
constexpr double kMillisecondsPerFrame = 1.0 / 48.0;

void deleteJsonClient(JsonClientHandle client) {
  if (client != nullptr) vornix_DeleteClient(client);
}

// The run's own FFmpeg objects, released in the order the end of a run
// needs, then the pipeline contexts of the state.
struct RunObjects {
  explicit RunObjects(FfmpegState& state) : state(state) {}
  ~RunObjects() {
    outputFifo.reset();
    inputFifo.reset();
    inputResampler.reset();
    outputResampler.reset();
    releasePipeline(state);
  }
  RunObjects(const RunObjects&) = delete;
  RunObjects& operator=(const RunObjects&) = delete;

  FfmpegState& state;
  AudioFifoPtr outputFifo;
  AudioFifoPtr inputFifo;
  ResamplerPtr inputResampler;
  ResamplerPtr outputResampler;
};

}  // namespace

int FileProcessor::resampleToOutputFifo(FfmpegState& state, SwrContext* resampler, AVAudioFifo* outputFifo,
                                        const float* frames, int frameCount) {
  const AVCodecContext* encoder = state.encoder.get();
  // Each failure has said why; audio that cannot be kept fails the run
  // rather than leaving a gap in a file reported as done.
  const int capacity = allocateConvertedSamples(state, state.outputSamples, frameCount, resampler,
                                                kProcessingSampleRate, encoder->sample_rate, encoder->sample_fmt);
  if (capacity < 0) return AVERROR_EXIT;
  const std::uint8_t* input[1] = {reinterpret_cast<const std::uint8_t*>(frames)};
  const int produced = convertSamples(state, input, frameCount, state.outputSamples.planes(), capacity, resampler);
  if (produced < 0) return AVERROR_EXIT;
  if (addSamplesToFifo(state, outputFifo, state.outputSamples.planes(), produced) != 0) return AVERROR_EXIT;
  if (state.outputResamplerDelayKnown == 0) {
    std::int64_t delay = swr_get_delay(resampler, kProcessingSampleRate);
    if (delay % 2 != 0) ++delay;
    state.outputResamplerDelay = delay;
    state.outputResamplerDelayKnown = 1;
  }
  return 0;
}

int FileProcessor::fitOutputLength(FfmpegState& state, AVAudioFifo* outputFifo) {
  const AVCodecContext* encoder = state.encoder.get();
  const int inputRate = state.inputResamplerFormat.rate();
  // An input that changed its rate has no single rate to count it exactly.
  const std::int64_t wanted =
      state.earlierDecodedSeconds > 0
          ? std::llround((state.earlierDecodedSeconds + static_cast<long double>(state.decodedFrames) / inputRate) *
                         encoder->sample_rate)
          : av_rescale_rnd(state.decodedFrames, encoder->sample_rate, inputRate, AV_ROUND_NEAR_INF);
  const int held = av_audio_fifo_size(outputFifo);
  const std::int64_t total = state.nextOutputPts + held;
  const int channels = encoder->ch_layout.nb_channels;
  ConvertedSamples& samples = state.outputSamples;
  if (total > wanted) {
    // Rounding in the two resamplers may give a frame or two beyond the
    // input's end; they come off the FIFO's tail.
    const int kept = static_cast<int>(std::max<std::int64_t>(held - (total - wanted), 0));
    if (int error = samples.reserve(std::max(held, 1), channels, encoder->sample_fmt); error < 0) return error;
    if (av_audio_fifo_read(outputFifo, reinterpret_cast<void**>(samples.planes()), held) < held) {
      VLOG(LogLevel::ERROR) << "Could not read data from FIFO";
      return AVERROR_EXIT;
    }
    return addSamplesToFifo(state, outputFifo, samples.planes(), kept);
  }
  // ... or fall a frame or two short of it: the format's own silence.
  for (std::int64_t missing = wanted - total; missing > 0;) {
    const int piece = static_cast<int>(std::min<std::int64_t>(missing, kFramesPerChunk));
    if (int error = samples.reserve(piece, channels, encoder->sample_fmt); error < 0) return error;
    av_samples_set_silence(samples.planes(), 0, piece, channels, encoder->sample_fmt);
    if (int error = addSamplesToFifo(state, outputFifo, samples.planes(), piece); error != 0) return error;
    missing -= piece;
  }
  return 0;
}

int FileProcessor::run(const volatile StopFlag* /*stop*/) {
  if (!processInstance) return AVERROR_EXIT;
  const ProcessHandle handle = processInstance->instance;
  vornix_GetBufferIn(handle);
  vornix_GetBufferOut(handle);

  VLOG(LogLevel::VERB4) << "Using libavcodec " << AV_STRINGIFY(LIBAVCODEC_VERSION) << " libavformat "
                        << AV_STRINGIFY(LIBAVFORMAT_VERSION) << " libavutil " << AV_STRINGIFY(LIBAVUTIL_VERSION)
                        << " libswresample " << AV_STRINGIFY(LIBSWRESAMPLE_VERSION);
  FfmpegState& pipeline = *state;
  pipeline.libraryDelay = static_cast<std::int32_t>(vornix_GetEstimatedDelay(handle));
  {
    JsonClientHandle made = vornix_NewClient(handle);
    if (made == nullptr) throw std::bad_alloc();
    const JsonClientPtr client(made, deleteJsonClient);
    pipeline.presetName = queryPresetName(client);
    pipeline.r128On = queryLoudnessMode(client);
  }
  VLOG(LogLevel::VERB2) << "Processing delay is estimated to " << pipeline.libraryDelay << " samples at 48000 Hz, so "
                        << pipeline.libraryDelay * kMillisecondsPerFrame << " ms";

  RunObjects objects(pipeline);
  // An input that failed to open has said why once; it is not opened again.
  if (!pipeline.inputFormat && (pipeline.inputOpenFailed || openInput(pipeline) != 0)) return AVERROR_EXIT;
  if (!pipeline.outputFormat && openOutput(pipeline) != 0) return AVERROR_EXIT;
  if (openInputResampler(pipeline, objects.inputResampler) != 0) return AVERROR_EXIT;
  if (openOutputResampler(pipeline, objects.outputResampler) != 0) return AVERROR_EXIT;
  if (allocateFifo(pipeline, objects.inputFifo, AV_SAMPLE_FMT_FLT, kChannels) != 0) return AVERROR_EXIT;
  if (allocateFifo(pipeline, objects.outputFifo, pipeline.encoder->sample_fmt,
                   pipeline.encoder->ch_layout.nb_channels) != 0) {
    return AVERROR_EXIT;
  }
  if (writeOutputHeader(pipeline) != 0) return AVERROR_EXIT;
  return pump(objects.inputFifo.get(), objects.outputFifo.get(), objects.inputResampler,
              objects.outputResampler.get());
}

int FileProcessor::pump(AVAudioFifo* inputFifo, AVAudioFifo* outputFifo, ResamplerPtr& inputResampler,
                        SwrContext* outputResampler) {
  FfmpegState& pipeline = *state;
  const ProcessHandle handle = processInstance->instance;
  float* const libraryIn = vornix_GetBufferIn(handle);
  float* const libraryOut = vornix_GetBufferOut(handle);
  constexpr std::size_t kChunkBytes = sizeof(float) * kChannels * kFramesPerChunk;
  static const float kSilentChunk[kChannels * kFramesPerChunk] = {};

  int finished = 0;
  // Silence after the input that brings out what the library still holds:
  // exactly the delay cut from the start of its output.
  std::int64_t libraryTail = std::max(pipeline.libraryDelay, 0);
  while (true) {
    const int encoderFrame = encoderFrameSize(pipeline.encoder.get());

    while (av_audio_fifo_size(inputFifo) < kFramesPerChunk) {
      if (finished == 0) {
        if (readDecodeConvertStore(pipeline, inputFifo, inputResampler, finished) != 0) return AVERROR_EXIT;
        continue;
      }
      if (libraryTail == 0) break;
      const int silent = static_cast<int>(std::min<std::int64_t>(libraryTail, kFramesPerChunk));
      std::uint8_t* planes[1] = {reinterpret_cast<std::uint8_t*>(const_cast<float*>(kSilentChunk))};
      if (addSamplesToFifo(pipeline, inputFifo, planes, silent) != 0) return AVERROR_EXIT;
      libraryTail -= silent;
    }
    const bool lastChunks = finished != 0 && libraryTail == 0;

    while (av_audio_fifo_size(inputFifo) >= kFramesPerChunk || (lastChunks && av_audio_fifo_size(inputFifo) > 0)) {
      const int frames = std::min(kFramesPerChunk, av_audio_fifo_size(inputFifo));
      // A short last chunk is completed with silence.
      if (frames < kFramesPerChunk) std::memset(libraryIn, 0, kChunkBytes);
      void* destination[1] = {libraryIn};
      if (av_audio_fifo_read(inputFifo, destination, frames) < frames) {
        VLOG(LogLevel::ERROR) << "Could not read data from FIFO";
        return AVERROR_EXIT;
      }
      vornix_GetBufferOut(handle);
      vornix_GetBufferIn(handle);
      vornix_ProcessAudio(handle, libraryIn, libraryOut);

      // The library's delay is cut from the start of the output.
      const float* passed = libraryOut;
      int passedFrames = frames;
      if (pipeline.processedFrames < pipeline.libraryDelay) {
        pipeline.processedFrames += kFramesPerChunk;
        const int beyondDelay = pipeline.processedFrames - pipeline.libraryDelay;
        // Only the chunk's last frames are past the delay; of those, a short
        // last chunk passes the ones it read, not its silent filling.
        const int firstPassed = kFramesPerChunk - std::max(beyondDelay, 0);
        passedFrames = std::max(frames - firstPassed, 0);
        passed = libraryOut + static_cast<std::ptrdiff_t>(firstPassed) * kChannels;
      }
      if (passedFrames > 0) {
        // Resampler arithmetic may raise exceptions the host must not see
        // trapped or left pending.
        std::fenv_t saved;
        const bool held = std::feholdexcept(&saved) == 0;
        const int resampled = resampleToOutputFifo(pipeline, outputResampler, outputFifo, passed, passedFrames);
        // Testing is cheap, clearing is not; these are rare.
        constexpr int kDropped = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;
        if (std::fetestexcept(kDropped) != 0) std::feclearexcept(kDropped);
        if (held) std::feupdateenv(&saved);
        if (resampled != 0) return AVERROR_EXIT;
      }
    }

    if (!lastChunks) {
      while (av_audio_fifo_size(outputFifo) >= encoderFrame) {
        if (loadEncodeAndWrite(pipeline, outputFifo) != 0) return AVERROR_EXIT;
      }
      continue;
    }

    // Everything processed: what the output resampler holds, then exactly
    // the input's duration at the encoder's rate.
    const AVCodecContext* encoder = pipeline.encoder.get();
    if (flushResampler(pipeline, outputResampler, pipeline.outputSamples, kProcessingSampleRate, encoder->sample_rate,
                       encoder->sample_fmt, outputFifo) != 0) {
      return AVERROR_EXIT;
    }
    if (fitOutputLength(pipeline, outputFifo) != 0) return AVERROR_EXIT;
    while (av_audio_fifo_size(outputFifo) > 0) {
      if (loadEncodeAndWrite(pipeline, outputFifo) != 0) return AVERROR_EXIT;
    }
    int dataPresent = 0;
    do {
      if (encodeAudioFrame(pipeline, nullptr, dataPresent) != 0) return AVERROR_EXIT;
    } while (dataPresent != 0);
    if (writeOutputTrailer(pipeline) != 0) return AVERROR_EXIT;
    return finishOutputFile(pipeline);
  }
}

int FileProcessor::finishOutputFile(FfmpegState& state) {
  // Closing writes what the I/O layer still buffers; only a complete file
  // takes the output's name.
  state.outputFormat->pb = nullptr;
  if (state.pendingOutput.commit() != 0) return AVERROR_EXIT;
  return 0;
}

}  // namespace vornix
