// Cost of the stand-in library's processing per 64-frame chunk (input gain and
// lookahead limiter, delay 240 frames) on one core, through its C interface
// exactly as a host calls it (vornix_ProcessAudio on an instance's buffers),
// for a quiet signal that passes untouched and a loud one that keeps the
// limiter working, compared with real time: 64 frames at 48000 Hz last
// 1333333 ns.
//
// Usage: bench_library_processing [chunks per run]   (default 200000)
// Exit status 0 when every signal reaches the target, 1 otherwise.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vornix.h"

namespace {

constexpr unsigned kChunkFrames = 64;
constexpr unsigned kDelayFrames = 240;
constexpr double kChunkAudioNs = 1e9 * kChunkFrames / 48000.0;
constexpr double kTargetRealTime = 500.0;
constexpr unsigned kRuns = 7;
// Distinct input chunks cycled through: 256 KiB, enough to defeat trivial
// branch patterns while staying in cache like a live audio buffer.
constexpr unsigned kDistinctChunks = 512;

struct Result {
  double nsPerChunk;
  double realTimeFactor;
};

struct InstanceExit {
  void operator()(vornix_process* instance) const { vornix_ExitProcess(instance); }
};
struct ParametersFree {
  void operator()(vornix_parameters* parameters) const { vornix_FreeParameters(parameters); }
};
using Instance = std::unique_ptr<vornix_process, InstanceExit>;

// An instance that stores nothing: file mode and no state path.
Instance makeInstance() {
  std::unique_ptr<vornix_parameters, ParametersFree> parameters(vornix_NewParameters());
  if (!parameters) return nullptr;
  vornix_SetParameter(parameters.get(), "FILE_MODE", "0");
  vornix_SetParameter(parameters.get(), "ESTIMATED_DELAY_FRAMES",
                      std::to_string(kDelayFrames).c_str());
  return Instance(vornix_InitProcess3("", parameters.get(), kChunkFrames));
}

Result measure(ProcessHandle instance, float amplitude, unsigned long chunksPerRun) {
  std::mt19937 random(42);
  std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
  std::vector<float> input(std::size_t{kDistinctChunks} * kChunkFrames * 2);
  for (auto& sample : input) sample = uniform(random);
  float* bufferIn = vornix_GetBufferIn(instance);
  float* bufferOut = vornix_GetBufferOut(instance);

  float checksum = 0.0f;
  auto runChunks = [&](unsigned long count) {
    for (unsigned long i = 0; i < count; ++i) {
      const float* chunk = &input[(i % kDistinctChunks) * kChunkFrames * 2];
      // A host converts into the input buffer; a copy stands in for that.
      std::memcpy(bufferIn, chunk, kChunkFrames * 2 * sizeof(float));
      vornix_ProcessAudio(instance, bufferIn, bufferOut);
      checksum += bufferOut[i % (kChunkFrames * 2)];
    }
  };

  runChunks(chunksPerRun / 10 + 1000);  // warm caches and the limiter state
  std::vector<double> nsPerChunk;
  for (unsigned run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    runChunks(chunksPerRun);
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    nsPerChunk.push_back(elapsed.count() / static_cast<double>(chunksPerRun));
  }
  std::sort(nsPerChunk.begin(), nsPerChunk.end());
  // Keeps the optimiser from dropping the work; never true for real audio.
  if (checksum == 12345.678f) std::puts("");
  const double median = nsPerChunk[kRuns / 2];
  return {median, kChunkAudioNs / median};
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long chunksPerRun = 200000;
  if (argc > 1) {
    char* end = nullptr;
    chunksPerRun = std::strtoul(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || chunksPerRun == 0) {
      std::fprintf(stderr, "usage: %s [chunks per run]\n", argv[0]);
      return 2;
    }
  }

  std::printf("library processing (vornix_ProcessAudio): input gain + lookahead limiter, "
              "%u-frame chunks, delay %u frames\n",
              kChunkFrames, kDelayFrames);
  std::printf("peer: real time (%u frames at 48000 Hz = %.0f ns); median of %u runs of %lu chunks\n",
              kChunkFrames, kChunkAudioNs, kRuns, chunksPerRun);
  std::printf("%-34s %12s %14s %10s %6s\n", "signal", "ns/chunk", "x real time", "target", "result");

  struct Case {
    const char* name;
    float amplitude;
  } cases[] = {{"quiet (noise 0.5, limiter idle)", 0.5f}, {"loud (noise 4.0, limiting)", 4.0f}};
  bool allPass = true;
  for (const auto& c : cases) {
    // A fresh instance per signal, so one's limiter state does not carry over.
    const Instance instance = makeInstance();
    if (!instance || vornix_GetEstimatedDelay(instance.get()) != kDelayFrames) {
      std::fprintf(stderr, "could not create a processing instance with delay %u\n", kDelayFrames);
      return 2;
    }
    const Result result = measure(instance.get(), c.amplitude, chunksPerRun);
    const bool pass = result.realTimeFactor >= kTargetRealTime;
    allPass = allPass && pass;
    std::printf("%-34s %12.1f %13.0fx %9s %6s\n", c.name, result.nsPerChunk, result.realTimeFactor,
                ">= 500x", pass ? "PASS" : "FAIL");
  }
  std::printf("overall: %s\n", allPass ? "PASS" : "FAIL");
  return allPass ? 0 : 1;
}
