// Everything the steps of one file conversion share: names, stream indexes,
// delays, counters and the four long-lived FFmpeg contexts. The resamplers and
// FIFOs are not here: the processing loop owns them for the length of a run.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "file_processor/audio_format.h"
#include "file_processor/ffmpeg_owners.h"
#include "file_processor/pending_output_file.h"

namespace vornix {

// One entry per input stream, in stream order.
struct StreamDecoders {
  // Made for every stream whatever its media type (without a decoder where
  // FFmpeg has none: attachments, timecode and data); the output set-up reads
  // the media type from it. Opened only for the audio stream.
  CodecContextPtr decoder;
  // Nothing fills it; kept so the table has the shape the release expects.
  CodecContextPtr spare;
};

struct FfmpegState {
  std::string inputName;   // "/dev/stdin" for standard input
  std::string outputName;  // "/dev/stdout" for standard output
  std::string presetName;  // for the output comment
  float loudness = std::numeric_limits<float>::quiet_NaN();  // never measured
  bool r128On = false;
  bool keepInputContainer = true;
  std::int32_t audioStreamIndex = -1;
  std::int32_t audioOnly = 0;          // 1: other input packets are dropped
  std::vector<StreamDecoders> streams;  // empty while the input is not open
  bool inputOpenFailed = false;         // its reason is logged; not tried again
  // The output stream of each input stream the output was set up for, -1 for
  // one it leaves out. Streams that appear later (a joined MPEG-TS with other
  // programs) are beyond its end: their packets are dropped.
  std::vector<int> outputStreamOf;
  int audioOutputIndex = 0;
  std::set<int> lateStreamsSeen;  // each named once in the log
  // The input had a broadcast-wave chunk and the output is WAV: written again.
  bool writeBroadcastWave = false;
  std::int64_t nextOutputPts = 0;       // in samples at the encoder's rate
  // Where the first encoder frame is placed, in samples at the encoder's
  // rate: the input audio's own start when timed streams are copied beside
  // it, so that the output keeps their offset; 0 for audio alone.
  std::int64_t audioStartPts = 0;
  std::int64_t inputResamplerDelay = -1;   // samples at the first input rate
  std::int64_t outputResamplerDelay = -1;  // frames at 48000 Hz
  std::int32_t libraryDelay = -1;          // frames at 48000 Hz
  std::int32_t inputResamplerDelayKnown = 0;
  std::int32_t outputResamplerDelayKnown = 0;
  std::int32_t processedFrames = 0;  // counted only while inside libraryDelay
  bool decoderFlushed = false;        // the end of input was sent to the decoder
  // The header the decoder was opened with; a chained Ogg link brings a new
  // one, which the decoder only takes when it is opened again. The packet
  // that showed the change waits here meanwhile.
  std::vector<std::uint8_t> decoderExtradata;
  PacketPtr packetForNewDecoder;
  // The input's duration, which the output's length follows: frames decoded
  // at the input resampler's rate since the rate last changed, and the
  // seconds decoded before.
  std::int64_t decodedFrames = 0;
  long double earlierDecodedSeconds = 0;
  // What the input resampler was opened for; a decoded frame in another
  // format needs a new one.
  AudioFormat inputResamplerFormat;
  // Allocated once and reused by every reading and encoding step of a run.
  PacketPtr inputPacket;
  FramePtr inputFrame;
  ConvertedSamples inputSamples;
  ConvertedSamples outputSamples;
  FramePtr outputFrame;
  PacketPtr outputPacket;
  // Where the output is written until the trailer is; released after the
  // output container, which closes the file first.
  PendingOutputFile pendingOutput;
  InputFormatPtr inputFormat;
  OutputFormatPtr outputFormat;
  CodecContextPtr decoder;
  CodecContextPtr encoder;
};

// Releases the contexts in the order the output needs: the encoder first, then
// the muxer (closing and flushing the output file), the decoder, the demuxer.
void destroyFfmpegState(FfmpegState* state);

struct FfmpegStateDeleter {
  void operator()(FfmpegState* state) const { destroyFfmpegState(state); }
};
using FfmpegStatePtr = std::unique_ptr<FfmpegState, FfmpegStateDeleter>;

// Releases every FFmpeg object of the pipeline kept in the state, in the
// order the processing loop ends a run: the stream table, the encoder, the
// output container, the decoder, the input container.
void releasePipeline(FfmpegState& state);

}  // namespace vornix
