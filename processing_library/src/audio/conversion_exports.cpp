// The library's exported sample-format and channel helpers. They sit on the
// audio path of the hosts, so they allocate nothing and are not recorded in
// the call record.
#include <climits>
#include <cstddef>

#include "audio/sample_conversion.h"
#include "vornix.h"

namespace {

using vornix::stub::bytesPerFormatSample;
using vornix::stub::convertFromFormat;
using vornix::stub::convertToFormat;

// Mono <-> formatted stereo goes through float stereo in blocks of this many
// frames on the stack, so any frame count works without allocating.
constexpr unsigned kBlockFrames = 256;

bool frameCountFits(unsigned frames) { return frames <= static_cast<unsigned>(INT_MAX / 2); }

}  // namespace

extern "C" {

VORNIX_API const char* vornix_GetFormatName(int format) { return vornix::stub::formatName(format); }

VORNIX_API int vornix_GetFormatFromName(const char* name) {
  return vornix::stub::formatFromName(name);
}

VORNIX_API int vornix_GetBytesFromFormat(int format) { return bytesPerFormatSample(format); }

VORNIX_API int vornix_AudioConvertFrom(const void* source, float* destination, unsigned samples,
                                       int format) {
  return convertFromFormat(source, destination, samples, format);
}

VORNIX_API int vornix_AudioConvertTo(const float* source, void* destination, unsigned samples,
                                     int format) {
  return convertToFormat(source, destination, samples, format);
}

// Forward order: mono may be the start of the stereo buffer itself.
VORNIX_API void vornix_StereoToMono(const float* stereo, float* mono, unsigned frames) {
  if (stereo == nullptr || mono == nullptr) return;
  for (unsigned i = 0; i < frames; ++i) {
    mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
  }
}

// Backward order: the mono samples may be the start of the stereo buffer.
VORNIX_API void vornix_MonoToStereo(const float* mono, float* stereo, unsigned frames) {
  if (mono == nullptr || stereo == nullptr) return;
  for (unsigned i = frames; i-- > 0;) {
    const float sample = mono[i];
    stereo[2 * i] = sample;
    stereo[2 * i + 1] = sample;
  }
}

VORNIX_API void vornix_StereoToMono_Planar(const float* left, const float* right, float* mono,
                                           unsigned frames) {
  if (left == nullptr || right == nullptr || mono == nullptr) return;
  for (unsigned i = 0; i < frames; ++i) {
    mono[i] = (left[i] + right[i]) * 0.5f;
  }
}

VORNIX_API void vornix_MonoToStereo_Planar(const float* mono, float* left, float* right,
                                           unsigned frames) {
  if (mono == nullptr || left == nullptr || right == nullptr) return;
  for (unsigned i = 0; i < frames; ++i) {
    const float sample = mono[i];
    left[i] = sample;
    right[i] = sample;
  }
}

// Returns the mono frames made, or -1.
VORNIX_API int vornix_AudioMonoFromLiveStereo(const void* source, float* mono, unsigned frames,
                                              int format) {
  const int bytes = bytesPerFormatSample(format);
  if (bytes == 0 || source == nullptr || mono == nullptr || !frameCountFits(frames)) return -1;
  const auto* in = static_cast<const unsigned char*>(source);
  const std::size_t frameBytes = 2 * static_cast<std::size_t>(bytes);
  float stereo[2 * kBlockFrames];
  for (unsigned done = 0; done < frames;) {
    const unsigned block = frames - done < kBlockFrames ? frames - done : kBlockFrames;
    convertFromFormat(in + done * frameBytes, stereo, 2 * std::size_t{block}, format);
    vornix_StereoToMono(stereo, mono + done, block);
    done += block;
  }
  return static_cast<int>(frames);
}

// Returns the stereo frames written, or -1.
VORNIX_API int vornix_AudioMonoToLiveStereo(const float* mono, void* destination, unsigned frames,
                                            int format) {
  const int bytes = bytesPerFormatSample(format);
  if (bytes == 0 || mono == nullptr || destination == nullptr || !frameCountFits(frames)) return -1;
  auto* out = static_cast<unsigned char*>(destination);
  const std::size_t frameBytes = 2 * static_cast<std::size_t>(bytes);
  float stereo[2 * kBlockFrames];
  for (unsigned done = 0; done < frames;) {
    const unsigned block = frames - done < kBlockFrames ? frames - done : kBlockFrames;
    vornix_MonoToStereo(mono + done, stereo, block);
    convertToFormat(stereo, out + done * frameBytes, 2 * std::size_t{block}, format);
    done += block;
  }
  return static_cast<int>(frames);
}

}  // extern "C"
