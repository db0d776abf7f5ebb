// Processing through the library's C interface as the hosts use it: an
// instance with a chosen lookahead, audio through the library's own buffers,
// planar calls, and settings set over the JSON control reaching the audio.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "vornix.h"

namespace {

// A stateless deleter, so each handle is released through the library's own function on every way
// out of a test, a failed ASSERT included. unique_ptr skips the deleter when the pointer is null.
struct ParametersFree {
  void operator()(vornix_parameters* p) const { vornix_FreeParameters(p); }
};
struct InstanceExit {
  void operator()(vornix_process* p) const { vornix_ExitProcess(p); }
};
struct ClientDelete {
  void operator()(vornix_json_client* c) const { vornix_DeleteClient(c); }
};
using Parameters = std::unique_ptr<vornix_parameters, ParametersFree>;
using Instance = std::unique_ptr<vornix_process, InstanceExit>;
using Client = std::unique_ptr<vornix_json_client, ClientDelete>;

// An instance that stores nothing (file mode, no state path).
Instance makeInstance(unsigned delayFrames, unsigned chunkFrames) {
  // The parameters live only until this function returns, so the instance goes on running after
  // they have been freed.
  Parameters parameters(vornix_NewParameters());
  if (!parameters) return nullptr;
  vornix_SetParameter(parameters.get(), "FILE_MODE", "0");
  vornix_SetParameter(parameters.get(), "ESTIMATED_DELAY_FRAMES", std::to_string(delayFrames).c_str());
  return Instance(vornix_InitProcess3("", parameters.get(), chunkFrames));
}

// Interleaved stereo, so the vector holds two samples per frame. A fixed seed repeats the same
// signal on every run.
std::vector<float> noise(std::size_t frames, float amplitude, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
  std::vector<float> signal(2 * frames);
  for (auto& sample : signal) sample = uniform(random);
  return signal;
}

// Whole chunks through the library's own input and output buffers.
std::vector<float> processThroughBuffers(vornix_process* instance, const std::vector<float>& input) {
  const unsigned chunk = vornix_GetProcessChunkFrames(instance);
  float* in = vornix_GetBufferIn(instance);
  float* out = vornix_GetBufferOut(instance);
  std::vector<float> output;
  // Counts samples, not frames: a chunk of 64 frames advances start by 128. A tail shorter than a
  // chunk is left out, so the output matches the input in length only for whole chunks.
  for (std::size_t start = 0; start + 2 * chunk <= input.size(); start += 2 * chunk) {
    std::memcpy(in, &input[start], 2 * chunk * sizeof(float));
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(vornix_ProcessAudio(instance, in, out), 0);
    output.insert(output.end(), out, out + 2 * chunk);
  }
  return output;
}

// Splits each block of 64 frames into two channel arrays and interleaves the result again, so it
// can be compared directly with processThroughBuffers.
std::vector<float> processPlanar(vornix_process* instance, const std::vector<float>& input) {
  float left[64], right[64], outLeft[64], outRight[64];
  const float* in[2] = {left, right};
  float* out[2] = {outLeft, outRight};
  std::vector<float> output;
  for (std::size_t start = 0; start + 128 <= input.size(); start += 128) {
    for (int i = 0; i < 64; ++i) {
      left[i] = input[start + 2 * i];
      right[i] = input[start + 2 * i + 1];
    }
    EXPECT_EQ(vornix_ProcessAudio_Planar(instance, in, out), 0);
    for (int i = 0; i < 64; ++i) {
      output.push_back(outLeft[i]);
      output.push_back(outRight[i]);
    }
  }
  return output;
}

std::string ask(vornix_json_client* client, const char* request) {
  int aux = 0;
  char* answer = vornix_ProcessJson(client, request, &aux);
  // The text is copied before the answer is freed. A null answer becomes an empty string, which
  // fails the caller's comparison instead of crashing.
  std::string text = answer == nullptr ? "" : answer;
  vornix_FreeJsonAnswer(answer);
  return text;
}

struct DelayCase {
  unsigned delayFrames;
  unsigned chunkFrames;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DelayCase.
void PrintTo(const DelayCase& c, std::ostream* os) {
  *os << "delay " << c.delayFrames << ", chunk " << c.chunkFrames;
}

class LibraryAlignmentTest : public testing::TestWithParam<DelayCase> {};

TEST_P(LibraryAlignmentTest, OutputIsInputDelayedByTheEstimatedDelay) {
  const auto [delay, chunk] = GetParam();
  Instance instance = makeInstance(delay, chunk);
  ASSERT_NE(instance, nullptr);
  ASSERT_EQ(vornix_GetEstimatedDelay(instance.get()), delay);
  ASSERT_EQ(vornix_GetProcessChunkFrames(instance.get()), chunk);

  // A whole number of chunks, long enough to outlast the delay: 240 and 64 give 3 + 8 = 11 chunks,
  // or 704 frames. The amplitude of 0.85 stays under the default ceiling of about 0.891, since any
  // limiting would break the bit comparison.
  const std::vector<float> input = noise(chunk * (delay / chunk + 8), 0.85f, delay);
  const std::vector<float> output = processThroughBuffers(instance.get(), input);
  ASSERT_EQ(output.size(), input.size());
  for (std::size_t i = 0; i < output.size(); ++i) {
    // The delay is in frames and i in samples: at 240 frames the first 480 samples are silence,
    // and output[480] must equal input[0].
    const float expected = i < 2 * delay ? 0.0f : input[i - 2 * delay];
    ASSERT_EQ(std::memcmp(&output[i], &expected, sizeof expected), 0) << "sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Delays, LibraryAlignmentTest,
                         testing::Values(DelayCase{240, 64}, DelayCase{0, 64}, DelayCase{100, 128},
                                         DelayCase{1000, 256}, DelayCase{240, 16}),
                         [](const auto& info) {
                           // Test name suffixes may hold only letters, digits and underscores, so
                           // the PrintTo text with its spaces and comma would not do.
                           return "delay" + std::to_string(info.param.delayFrames) + "_chunk" +
                                  std::to_string(info.param.chunkFrames);
                         });

TEST(LibraryProcessing, PlanarMatchesInterleaved) {
  // Each path needs its own instance, because the delay line and limiter carry state from call to
  // call. Chunks of 64 give both the same block size.
  Instance interleaved = makeInstance(240, 64);
  Instance planar = makeInstance(240, 64);
  ASSERT_NE(interleaved, nullptr);
  ASSERT_NE(planar, nullptr);
  std::vector<float> input = noise(64 * 50, 3.0f, 4);  // loud: the limiter works
  const auto a = processThroughBuffers(interleaved.get(), input);
  const auto b = processPlanar(planar.get(), input);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

TEST(LibraryProcessing, JsonSettingsReachTheAudio) {
  const unsigned delay = 240;
  Instance instance = makeInstance(delay, 64);
  ASSERT_NE(instance, nullptr);
  // Declared after the instance, so it is destroyed first, while the instance still exists.
  Client client(vornix_NewClient(instance.get()));
  ASSERT_NE(client, nullptr);

  ASSERT_EQ(ask(client.get(), R"({"set":{"in":{"gain":-6}}})"), R"({"set":{"in":{"gain":-6}}})");
  const std::vector<float> quiet = noise(64 * 10, 0.8f, 5);
  const auto scaled = processThroughBuffers(instance.get(), quiet);
  const float gain = static_cast<float>(std::pow(10.0, -6.0 / 20.0));
  // Skips the 480 samples of initial silence. At -6 dB the gain is about 0.501, so peaks of 0.8
  // come out near 0.4, clear of the limiter.
  for (std::size_t i = 2 * delay; i < scaled.size(); ++i) {
    ASSERT_FLOAT_EQ(scaled[i], quiet[i - 2 * delay] * gain) << "sample " << i;
  }

  ASSERT_EQ(ask(client.get(), R"({"set":{"in":{"gain":0}}})"), R"({"set":{"in":{"gain":0}}})");
  ASSERT_EQ(ask(client.get(), R"({"set":{"limiter":{"ceiling":-12}}})"),
            R"({"set":{"limiter":{"ceiling":-12}}})");
  // The same instance carries on, so its delay line still holds quiet frames of up to about 0.4.
  // They too exceed the new ceiling of about 0.251, which is why the check starts at sample 0.
  const auto limited = processThroughBuffers(instance.get(), noise(64 * 20, 4.0f, 6));
  const double ceiling = std::pow(10.0, -12.0 / 20.0);
  for (std::size_t i = 0; i < limited.size(); ++i) {
    ASSERT_LE(std::fabs(limited[i]), ceiling) << "sample " << i;
  }
}

}  // namespace
