// The processor exactly as it was before its chunk fast path: every frame
// through the limiter one at a time. Kept as the reference the fast path must
// match bit for bit; do not optimise it.
#include "reference_processor.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

namespace vornix::stub::testing_reference {
namespace {

constexpr double kSampleRateHz = 48000.0;
// Time constant of the release once the lookahead window is clear of peaks.
constexpr double kReleaseSeconds = 0.040;
// A gain this close to unity snaps to exactly 1.0f: from then on the signal
// passes bit-identical again. 1e-4 is a 0.0009 dB step, far below hearing.
constexpr float kUnitySnap = 1.0f - 1.0e-4f;

constexpr std::size_t kBufferAlignment = 64;

// Fixed-point scale of the limiter's gain deficits: 2^40 units per unity keeps
// a window sum of up to 4801 frames far inside 64 bits and exact in a double.
constexpr double kDeficitUnitsPerUnity = 1099511627776.0;

struct AlignedFree {
  void operator()(float* p) const { ::operator delete[](p, std::align_val_t{kBufferAlignment}); }
};
using AlignedFloats = std::unique_ptr<float[], AlignedFree>;

AlignedFloats makeAlignedFloats(std::size_t count) {
  // Never zero-sized, so the pointer is always valid to hand out.
  count = std::max<std::size_t>(count, kBufferAlignment / sizeof(float));
  auto* raw = static_cast<float*>(::operator new[](count * sizeof(float),
                                                   std::align_val_t{kBufferAlignment}));
  std::fill_n(raw, count, 0.0f);
  return AlignedFloats(raw);
}

// The largest float not above 10^(dB/20), so that a check of the output
// against the exact ceiling can never find a sample above it.
float linearCeiling(float ceilingDb) {
  const double exact = std::pow(10.0, static_cast<double>(ceilingDb) / 20.0);
  float linear = static_cast<float>(exact);
  if (static_cast<double>(linear) > exact) linear = std::nextafter(linear, 0.0f);
  return linear;
}

float linearGain(float gainDb) {
  if (gainDb == 0.0f) return 1.0f;  // exact unity, not pow's rounding of it
  return static_cast<float>(std::pow(10.0, static_cast<double>(gainDb) / 20.0));
}

// Infinities would turn the gain computation into 0 * inf; NaN would pass
// every comparison. Both are replaced before they reach the limiter.
inline float sanitize(float sample) {
  if (std::fabs(sample) <= FLT_MAX) return sample;
  if (std::isnan(sample)) return 0.0f;
  return std::copysign(FLT_MAX, sample);
}

inline float clampToCeiling(float sample, float ceiling) {
  if (sample > ceiling) return ceiling;
  if (sample < -ceiling) return -ceiling;
  return sample;
}

}  // namespace

// Per frame n (after the input gain, frame peak p = max |L|,|R|):
//   required[n] = ceiling / p when p is above the ceiling, else 1
//   held[n]     = min of required over the window [n - D, n]      (D = delay)
//   smooth[n]   = mean of held over [n - D, n]
// Every held value in smooth[n]'s window covers frame n - D, so smooth[n] is
// at most required[n - D]: applied to the delayed frame it keeps that frame
// under the ceiling, while ramping down linearly over the lookahead. The
// release then lets the gain back up exponentially. The window minimum (a
// block algorithm) and the mean (a running sum) are O(1) per frame and
// allocation-free.
struct ReferenceProcessor::State {
  explicit State(unsigned chunkFrames, unsigned delayFrames)
      : window(delayFrames + 1),
        bufferIn(makeAlignedFloats(std::size_t{chunkFrames} * kChannels)),
        bufferOut(makeAlignedFloats(std::size_t{chunkFrames} * kChannels)),
        delayLine(std::size_t{delayFrames} * kChannels + kChannels, 0.0f),
        blockRequired(window, 1.0f),
        previousSuffixMinima(window, 1.0f),
        heldDeficits(window, 0),
        releaseCoefficient(static_cast<float>(1.0 - std::exp(-1.0 / (kReleaseSeconds * kSampleRateHz)))) {}

  const unsigned window;  // D + 1 frames
  AlignedFloats bufferIn;
  AlignedFloats bufferOut;

  // Delayed, gained input, interleaved; D frames in use.
  std::vector<float> delayLine;
  std::size_t delayPosition = 0;

  // Window minimum by blocks of D + 1 frames (van Herk / Gil-Werman): the
  // window [n - D, n] is the part of the current block up to n (a running
  // prefix minimum) plus the tail of the previous block (its suffix minima,
  // computed once when that block completed). Branch-free per frame, one
  // pass of D + 1 minima per D + 1 frames.
  std::vector<float> blockRequired;        // required gains of the current block
  std::vector<float> previousSuffixMinima;  // of the block before it
  std::size_t blockPosition = 0;
  float blockPrefixMinimum = 1.0f;

  // Held gains of the last D + 1 frames as deficits from unity in fixed
  // point, and their sum. Integer sums never drift, so the mean is exactly
  // 1.0f when every deficit is 0 and moves monotonically with the window.
  std::vector<std::uint64_t> heldDeficits;
  std::size_t heldPosition = 0;
  std::uint64_t deficitSum = 0;

  float releaseCoefficient;
  float gain = 1.0f;  // gain applied to the delayed frame

  // Settings as last seen; recomputed only when the atomics change.
  float seenGainDb = 0.0f;
  float seenCeilingDb = -1.0f;
  float inputGain = 1.0f;
  float ceiling = linearCeiling(-1.0f);

  // Non-finite settings are ignored: the last good value stays in force.
  void refreshSettings(float gainDb, float ceilingDb) {
    if (gainDb != seenGainDb && std::isfinite(gainDb)) {
      seenGainDb = gainDb;
      inputGain = linearGain(gainDb);
    }
    if (ceilingDb != seenCeilingDb && std::isfinite(ceilingDb)) {
      seenCeilingDb = ceilingDb;
      ceiling = linearCeiling(ceilingDb);
    }
  }

  float windowMinimum(float required) {
    blockRequired[blockPosition] = required;
    blockPrefixMinimum = blockPosition == 0 ? required : std::min(blockPrefixMinimum, required);
    const std::size_t next = blockPosition + 1;
    if (next < window) {
      const float held = std::min(blockPrefixMinimum, previousSuffixMinima[next]);
      blockPosition = next;
      return held;
    }
    // Block complete: the window is exactly this block.
    float suffix = 1.0f;
    for (std::size_t i = window; i-- > 0;) {
      suffix = std::min(suffix, blockRequired[i]);
      previousSuffixMinima[i] = suffix;
    }
    blockPosition = 0;
    return blockPrefixMinimum;
  }

  float windowMean(float held) {
    // Rounded up, so the mean errs on the side of more reduction; a held gain
    // below 1 always gives a deficit of at least one unit.
    std::uint64_t deficit = 0;
    if (held < 1.0f) {
      // Integer ceiling by hand: std::ceil is a library call without SSE4.1.
      const double units = (1.0 - static_cast<double>(held)) * kDeficitUnitsPerUnity;
      deficit = static_cast<std::uint64_t>(units);
      if (static_cast<double>(deficit) < units) ++deficit;
    }
    deficitSum -= heldDeficits[heldPosition];
    deficitSum += deficit;
    heldDeficits[heldPosition] = deficit;
    heldPosition = heldPosition + 1 == window ? 0 : heldPosition + 1;
    if (deficitSum == 0) return 1.0f;
    const double mean =
        1.0 - static_cast<double>(deficitSum) / (kDeficitUnitsPerUnity * static_cast<double>(window));
    return static_cast<float>(std::max(mean, 0.0));
  }

  // One frame: in* are the raw input samples, out* receive the output.
  // Forced inline: a call per frame would cost more than the work.
  [[gnu::always_inline]] inline void frame(float inLeft, float inRight, float& outLeft, float& outRight) {
    float left = inLeft;
    float right = inRight;
    if (inputGain != 1.0f) {  // unity leaves the bits alone, also under DAZ
      left *= inputGain;
      right *= inputGain;
    }
    left = sanitize(left);
    right = sanitize(right);

    const float peak = std::max(std::fabs(left), std::fabs(right));
    const float required = peak > ceiling ? ceiling / peak : 1.0f;
    const float smooth = windowMean(windowMinimum(required));

    float released = gain;
    if (released < 1.0f) {
      released += (1.0f - released) * releaseCoefficient;
      if (released >= kUnitySnap) released = 1.0f;
    }
    gain = std::min(released, smooth);

    float delayedLeft = left;
    float delayedRight = right;
    if (window > 1) {
      float* slot = &delayLine[delayPosition];
      delayedLeft = slot[0];
      delayedRight = slot[1];
      slot[0] = left;
      slot[1] = right;
      delayPosition += kChannels;
      if (delayPosition == std::size_t{window - 1} * kChannels) delayPosition = 0;
    }

    if (gain != 1.0f) {
      // The mean is only bounded by the required gain up to rounding; the
      // clamp makes the ceiling a hard promise. Also covers a ceiling lowered
      // while louder frames were already in the delay line.
      delayedLeft = clampToCeiling(delayedLeft * gain, ceiling);
      delayedRight = clampToCeiling(delayedRight * gain, ceiling);
    } else {
      delayedLeft = clampToCeiling(delayedLeft, ceiling);
      delayedRight = clampToCeiling(delayedRight, ceiling);
    }
    outLeft = delayedLeft;
    outRight = delayedRight;
  }
};

ReferenceProcessor::ReferenceProcessor(unsigned chunkFrames, unsigned delayFrames)
    : chunkFrames_(chunkFrames),
      delayFrames_(std::min(delayFrames, kMaxDelayFrames)),
      state_(std::make_unique<State>(chunkFrames_, delayFrames_)) {
  bufferIn_ = state_->bufferIn.get();
  bufferOut_ = state_->bufferOut.get();
}

ReferenceProcessor::~ReferenceProcessor() = default;

void ReferenceProcessor::process(const float* in, float* out) noexcept {
  if (in == nullptr || out == nullptr) return;
  State& state = *state_;
  state.refreshSettings(inputGainDb_.load(std::memory_order_relaxed),
                        ceilingDb_.load(std::memory_order_relaxed));
  for (unsigned i = 0; i < chunkFrames_; ++i) {
    // Read both inputs before writing: in and out may be the same memory.
    const float left = in[2 * i];
    const float right = in[2 * i + 1];
    state.frame(left, right, out[2 * i], out[2 * i + 1]);
  }
}

void ReferenceProcessor::processPlanar(const float* const* in, float* const* out) noexcept {
  if (in == nullptr || out == nullptr || in[0] == nullptr || in[1] == nullptr ||
      out[0] == nullptr || out[1] == nullptr) {
    return;
  }
  State& state = *state_;
  state.refreshSettings(inputGainDb_.load(std::memory_order_relaxed),
                        ceilingDb_.load(std::memory_order_relaxed));
  const float* inLeft = in[0];
  const float* inRight = in[1];
  float* outLeft = out[0];
  float* outRight = out[1];
  for (unsigned i = 0; i < kPlanarFrames; ++i) {
    const float left = inLeft[i];
    const float right = inRight[i];
    state.frame(left, right, outLeft[i], outRight[i]);
  }
}

void ReferenceProcessor::setInputGainDb(float gainDb) noexcept {
  inputGainDb_.store(gainDb, std::memory_order_relaxed);
}

void ReferenceProcessor::setCeilingDb(float ceilingDb) noexcept {
  ceilingDb_.store(ceilingDb, std::memory_order_relaxed);
}

float ReferenceProcessor::inputGainDb() const noexcept {
  return inputGainDb_.load(std::memory_order_relaxed);
}

float ReferenceProcessor::ceilingDb() const noexcept {
  return ceilingDb_.load(std::memory_order_relaxed);
}

}  // namespace vornix::stub::testing_reference
