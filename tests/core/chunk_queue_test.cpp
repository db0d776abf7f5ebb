/*
 * Checks the queue behind AudioHost, which turns blocks of any size into the chunks the library
 * processes. Added frames collect in a pre-buffer until a chunk is full; the processed chunk then
 * goes to a ring that getAudio empties. Frames that would complete a chunk the ring has no room
 * for are handed back, and the caller must add them again. The tests look first at the counts
 * after each call, then at the audio itself, which must come out unchanged apart from the
 * library's delay, and last at flushing, a missing instance, unknown formats and mono.
 */
#include "core/chunk_queue.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/audio_host.h"
#include "core/sample_format.h"
#include "core_test_instance.h"
#include "log_capture.h"

namespace vornix {
namespace {

using test::LogCapture;

// A host that only exposes the queue; its instance is chosen by the test.
class QueueHost : public AudioHost {
 public:
  // With an empty factory the host starts without a processing instance; frames added before use()
  // wait in the pre-buffer.
  QueueHost() : AudioHost(InstanceFactory{}) {}
  int run(const volatile StopFlag*) override { return 0; }
  // Swaps the instance but leaves the queue alone, so a test can have frames waiting under one
  // chunk size and go on with another.
  void use(std::shared_ptr<ProcessInstance> holder) { processInstance = std::move(holder); }
  std::uint64_t preCount() const { return queue->preCount(); }
};

// Stereo frames whose samples are k/32768, exactly representable in every
// format, so conversions in and out give back the same bytes.
std::vector<float> testSignal(std::size_t frames, unsigned seed) {
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double phase = static_cast<double>(i + seed) * 0.013;
    // The channels differ in amplitude and pitch, so swapped or merged channels would show. Frame
    // 0 with seed 0 is 0 on the left and 9000/32768 on the right.
    samples[2 * i] = static_cast<float>(std::lround(12000.0 * std::sin(phase))) / 32768.0f;
    samples[2 * i + 1] = static_cast<float>(std::lround(9000.0 * std::cos(phase * 1.7))) / 32768.0f;
  }
  return samples;
}

std::vector<unsigned char> toFormat(const std::vector<float>& samples, int format) {
  // Sizes here count samples, not frames: 100 stereo frames are 200 samples, or 400 bytes in a
  // 16-bit format.
  std::vector<unsigned char> raw(samples.size() * static_cast<std::size_t>(bytesPerSample(format)));
  vornix_AudioConvertTo(samples.data(), raw.data(), static_cast<unsigned>(samples.size()), format);
  return raw;
}

class ChunkQueueFixture : public ::testing::Test {
 protected:
  std::shared_ptr<ProcessInstance> instance(unsigned chunkFrames, unsigned delayFrames) {
    auto holder = test::makeInstance(folder_.path(), chunkFrames, delayFrames);
    // EXPECT, because a gtest ASSERT cannot be used in a function that returns a value; the stream
    // and block tests assert on the result themselves.
    EXPECT_NE(holder, nullptr);
    return holder;
  }
  // Owned by the fixture, so it outlives the hosts and instances that the test bodies hold as
  // locals.
  test::TempFolder folder_;
};

// ---- counts through a sequence of operations -------------------------------

struct Step {
  enum Kind { Use, Add, Get } kind;
  std::uint64_t frames;  // chunk size for Use
  // For Add the frames not taken, for Get the frames handed out.
  std::uint64_t result = 0;
  // Processed frames in the ring after the step.
  std::uint64_t queued = 0;
  // Frames still in the pre-buffer after the step.
  std::uint64_t pre = 0;
  // True where an add finds a whole chunk already waiting in the pre-buffer, which these cases
  // bring about by changing to a smaller chunk.
  bool errorLine = false;
};

struct QueueCase {
  const char* name;
  std::vector<Step> steps;
};

// gtest finds this overload by argument type and prints the case name in failure messages.
void PrintTo(const QueueCase& c, std::ostream* out) { *out << c.name; }

class ChunkQueueTableTest : public ChunkQueueFixture,
                            public ::testing::WithParamInterface<QueueCase> {};

TEST_P(ChunkQueueTableTest, CountsFollowEachStep) {
  QueueHost host;
  const std::vector<float> samples = testSignal(8192, 0);
  std::vector<float> out(8192 * 2);
  int stepNumber = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(stepNumber++));
    if (step.kind == Step::Use) {
      host.use(instance(static_cast<unsigned>(step.frames), 0));
      continue;
    }
    // Starts only after Use steps have been dealt with, so lines logged while an instance is
    // created are not captured.
    LogCapture capture(LogLevel::DEBUG);
    const std::uint64_t result = step.kind == Step::Add
                                     ? host.addAudio(samples.data(), step.frames, F32_LE)
                                     : host.getAudio(out.data(), step.frames, F32_LE);
    EXPECT_EQ(result, step.result);
    EXPECT_EQ(host.queuedFrames(), step.queued);
    EXPECT_EQ(host.preCount(), step.pre);
    EXPECT_EQ(capture.contains("ERROR AddAudio internal error: too much in queue"), step.errorLine);
  }
}

using S = Step;
// RingFullPartWayThrough: 8100 frames make 126 chunks (8064) and leave 36. Of the next 200, 28 and
// then 64 complete the last two chunks that fit into 8192, and 108 come back. In RingNearlyFull,
// 60 frames on top of the 10 waiting would complete a chunk with only 6 frames free, so all 60 are
// refused and the 10 stay. In PreBufferBeyondSeveralChunks the 200 waiting frames give three
// chunks of 64 and leave 8, which the new 10 bring to 18.
INSTANTIATE_TEST_SUITE_P(
    Queue, ChunkQueueTableTest,
    ::testing::Values(
        QueueCase{"HundredThenTwentyEight",
                  {{S::Use, 64}, {S::Add, 100, 0, 64, 36}, {S::Add, 28, 0, 128, 0}}},
        QueueCase{"ManyChunksInOneCall", {{S::Use, 64}, {S::Add, 1000, 0, 960, 40}}},
        QueueCase{"RingNearlyFull",
                  {{S::Use, 64},
                   {S::Add, 8192, 0, 8192, 0},
                   {S::Get, 6, 6, 8186, 0},
                   {S::Add, 64, 64, 8186, 0},
                   {S::Add, 10, 0, 8186, 10},
                   {S::Add, 60, 60, 8186, 10},
                   {S::Get, 100, 100, 8086, 10},
                   {S::Add, 60, 0, 8150, 6}}},
        QueueCase{"RingFullPartWayThrough",
                  {{S::Use, 64}, {S::Add, 8100, 0, 8064, 36}, {S::Add, 200, 108, 8192, 0}}},
        // One call hands out at most the largest block, whatever is queued.
        QueueCase{"GetAtMostTheLargestBlock",
                  {{S::Use, 64}, {S::Add, 8192, 0, 8192, 0}, {S::Get, 8192, 4096, 4096, 0}}},
        QueueCase{"GetMoreThanQueued",
                  {{S::Use, 64}, {S::Add, 64, 0, 64, 0}, {S::Get, 100, 64, 0, 0},
                   {S::Get, 10, 0, 0, 0}}},
        QueueCase{"ZeroFramesWithWholeChunkWaiting",
                  {{S::Use, 128},
                   {S::Add, 100, 0, 0, 100},
                   {S::Add, 0, 0, 0, 100},
                   {S::Use, 64},
                   {S::Add, 0, 0, 64, 36, true},
                   {S::Add, 0, 0, 64, 36}}},
        QueueCase{"PreBufferBeyondSeveralChunks",
                  {{S::Use, 256}, {S::Add, 200, 0, 0, 200}, {S::Use, 64},
                   {S::Add, 10, 0, 192, 18, true}}},
        QueueCase{"LargeChunkWaitsWhole",
                  {{S::Use, 512}, {S::Add, 300, 0, 0, 300}, {S::Add, 300, 0, 512, 88}}}),
    [](const ::testing::TestParamInfo<QueueCase>& info) { return info.param.name; });

// ---- audio out equals audio in, delayed -----------------------------------

struct StreamCase {
  int format;
  unsigned chunkFrames;
  std::uint64_t addBlock;
  std::uint64_t getBlock;
};

void PrintTo(const StreamCase& c, std::ostream* out) {
  *out << sampleFormatName(c.format) << " chunk " << c.chunkFrames;
}

class ChunkQueueStreamTest : public ChunkQueueFixture,
                             public ::testing::WithParamInterface<StreamCase> {};

// Odd block sizes make both rings wrap many times at varying offsets, and the
// large add blocks run into a full ring, so the caller's re-add path is used.
TEST_P(ChunkQueueStreamTest, OutputIsInputDelayedByTheLibrary) {
  const StreamCase& c = GetParam();
  QueueHost host;
  auto holder = instance(c.chunkFrames, 240);
  ASSERT_NE(holder, nullptr);
  // Taken from the library instead of assuming the 240 frames asked for.
  const std::uint64_t delay = vornix_GetEstimatedDelay(holder->instance);
  host.use(holder);

  constexpr std::size_t kTotalFrames = 20000;
  const std::vector<float> input = testSignal(kTotalFrames, 7);
  const std::vector<unsigned char> raw = toFormat(input, c.format);
  const std::size_t frameBytes = 2 * static_cast<std::size_t>(bytesPerSample(c.format));

  std::vector<unsigned char> output;
  std::vector<unsigned char> block(c.getBlock * frameBytes);
  std::uint64_t consumed = 0;
  // The guard turns a queue that stops taking frames into a failed assertion on consumed instead
  // of an endless loop. Single-frame blocks need 20000 rounds, well below it.
  for (int guard = 0; consumed < kTotalFrames && guard < 100000; ++guard) {
    const std::uint64_t frames = std::min<std::uint64_t>(c.addBlock, kTotalFrames - consumed);
    const std::uint64_t notTaken = host.addAudio(raw.data() + consumed * frameBytes, frames, c.format);
    ASSERT_LE(notTaken, frames);
    // Only what was taken moves the position, so refused frames are offered again. With blocks of
    // 5000 in and 999 out at chunk 64, the second add finds 4199 frames free, fills 65 chunks and
    // hands back 848.
    consumed += frames - notTaken;
    const std::uint64_t got = host.getAudio(block.data(), c.getBlock, c.format);
    output.insert(output.end(), block.begin(), block.begin() + got * frameBytes);
  }
  ASSERT_EQ(consumed, kTotalFrames);
  while (const std::uint64_t got = host.getAudio(block.data(), c.getBlock, c.format)) {
    output.insert(output.end(), block.begin(), block.begin() + got * frameBytes);
  }
  const std::size_t outFrames = output.size() / frameBytes;
  // Without a flush, an incomplete last chunk stays in the pre-buffer: at chunk 64, 20000 frames
  // give 312 chunks, so 19968 come out and 32 stay.
  ASSERT_GE(outFrames, kTotalFrames - c.chunkFrames);

  // The first delay frames stay zero, as the library puts out silence before the first input frame
  // arrives.
  std::vector<float> expected(outFrames * 2, 0.0f);
  for (std::size_t i = delay; i < outFrames; ++i) {
    expected[2 * i] = input[2 * (i - delay)];
    expected[2 * i + 1] = input[2 * (i - delay) + 1];
  }
  const std::vector<unsigned char> expectedRaw = toFormat(expected, c.format);
  for (std::size_t i = 0; i < outFrames; ++i) {
    // Whole frames are compared as bytes in the target format, so byte order counts too; FAIL
    // leaves at the first difference instead of reporting thousands.
    if (std::memcmp(output.data() + i * frameBytes, expectedRaw.data() + i * frameBytes,
                    frameBytes) != 0) {
      FAIL() << "first differing frame " << i << " of " << outFrames;
    }
  }
}

// Each of the eight formats runs once, with block sizes from a single frame up to 4096, the most
// that one getAudio call gives.
INSTANTIATE_TEST_SUITE_P(
    Formats, ChunkQueueStreamTest,
    ::testing::Values(StreamCase{S16_LE, 64, 100, 37}, StreamCase{S16_BE, 64, 1000, 333},
                      StreamCase{S24_LE, 48, 100, 37}, StreamCase{S24_BE, 64, 77, 300},
                      StreamCase{S32_LE, 64, 5000, 999}, StreamCase{S32_BE, 128, 100, 37},
                      StreamCase{F32_LE, 64, 1, 1}, StreamCase{F32_BE, 480, 100, 4096}),
    [](const ::testing::TestParamInfo<StreamCase>& info) {
      return std::string(sampleFormatName(info.param.format)) + "_chunk" +
             std::to_string(info.param.chunkFrames) + "_add" + std::to_string(info.param.addBlock) +
             "_get" + std::to_string(info.param.getBlock);
    });

// ---- blocks waited for whole, as the RTP runner does ---------------------------

struct BlockCase {
  unsigned chunkFrames;
  std::uint64_t blockFrames;
};

void PrintTo(const BlockCase& c, std::ostream* out) {
  *out << "chunk " << c.chunkFrames << " block " << c.blockFrames;
}

class ChunkQueueBlockTest : public ChunkQueueFixture,
                            public ::testing::WithParamInterface<BlockCase> {};

// The caller adds a block, takes out whole blocks while enough is queued and
// adds the rest again. Blocks that are not a multiple of the chunk leave a
// rest in the ring after each take; every block up to the largest must still
// be assembled, or the caller could only drop what follows.
TEST_P(ChunkQueueBlockTest, EveryBlockDrainsWhole) {
  const BlockCase& c = GetParam();
  QueueHost host;
  auto holder = instance(c.chunkFrames, 0);
  ASSERT_NE(holder, nullptr);
  host.use(holder);
  constexpr std::size_t kBlocks = 50;
  const std::vector<float> input = testSignal(kBlocks * c.blockFrames, 11);
  std::vector<float> output;
  std::vector<float> block(c.blockFrames * 2);
  for (std::size_t b = 0; b < kBlocks; ++b) {
    const float* position = input.data() + b * c.blockFrames * 2;
    std::uint64_t remaining = c.blockFrames;
    for (int pass = 0; remaining > 0; ++pass) {
      // Bounds the passes, so a block that can never be assembled fails here with the queue count
      // instead of looping for ever.
      ASSERT_LT(pass, 4) << "block " << b << " does not drain, " << host.queuedFrames() << " queued";
      const std::uint64_t notTaken = host.addAudio(position, remaining, F32_LE);
      position += (remaining - notTaken) * 2;
      remaining = notTaken;
      // With chunk 64 and blocks of 4093, the first add queues 4032 and keeps 61 back, so nothing
      // can be taken yet. The second brings the queue to 8128, and one block comes out.
      while (host.queuedFrames() >= c.blockFrames) {
        ASSERT_EQ(host.getAudio(block.data(), c.blockFrames, F32_LE), c.blockFrames);
        output.insert(output.end(), block.begin(), block.end());
      }
    }
  }
  // Ring and pre-buffer together hold either nothing or exactly one block between rounds, so at
  // most the last block is missing.
  ASSERT_GE(output.size() / 2, (kBlocks - 1) * c.blockFrames);
  for (std::size_t i = 0; i < output.size(); ++i) ASSERT_EQ(output[i], input[i]) << "sample " << i;
}

// Apart from 4096, no block is a multiple of its chunk: 3073 is one frame over three chunks of
// 1024, 4035 three frames over 63 chunks of 64.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ChunkQueueBlockTest,
    ::testing::Values(BlockCase{64, 4093}, BlockCase{64, 4035}, BlockCase{64, 4037},
                      BlockCase{64, 4096}, BlockCase{1024, 4093}, BlockCase{1024, 3073},
                      BlockCase{48, 4095}, BlockCase{960, 4001}),
    [](const ::testing::TestParamInfo<BlockCase>& info) {
      return "chunk" + std::to_string(info.param.chunkFrames) + "_block" +
             std::to_string(info.param.blockFrames);
    });

// ---- the rest ---------------------------------------------------------------

// Short blocks into a chunk larger than 256 frames lose nothing.
TEST_F(ChunkQueueFixture, LargeChunkKeepsEveryFrameOfShortBlocks) {
  QueueHost host;
  host.use(instance(512, 0));
  const std::vector<float> input = testSignal(600, 3);
  for (std::size_t block = 0; block < 6; ++block) {
    // The step is 200 because each block of 100 stereo frames takes 200 floats.
    EXPECT_EQ(host.addAudio(input.data() + block * 200, 100, F32_LE), 0u);
  }
  // Of 600 frames, 512 have made a chunk and 88 wait; 424 frames of silence fill the second chunk.
  EXPECT_EQ(host.flushAudio(), 424u);
  // Prefilled with -1, so that a sample getAudio failed to write would not pass for silence.
  std::vector<float> out(1024 * 2, -1.0f);
  ASSERT_EQ(host.getAudio(out.data(), 1024, F32_LE), 1024u);
  for (std::size_t i = 0; i < 600 * 2; ++i) ASSERT_EQ(out[i], input[i]) << i;
  for (std::size_t i = 600 * 2; i < 1024 * 2; ++i) ASSERT_EQ(out[i], 0.0f) << i;
}

TEST_F(ChunkQueueFixture, FlushPadsWithSilenceOnlyWhenFramesWait) {
  QueueHost host;
  host.use(instance(64, 0));
  EXPECT_EQ(host.flushAudio(), 0u);
  const std::vector<float> input = testSignal(100, 0);
  host.addAudio(input.data(), 100, F32_LE);
  // 100 frames leave 36 waiting after one chunk, and 28 more complete the second. Nothing waits
  // after that, so the next flush adds no silence.
  EXPECT_EQ(host.flushAudio(), 28u);
  EXPECT_EQ(host.queuedFrames(), 128u);
  EXPECT_EQ(host.flushAudio(), 0u);
}

TEST_F(ChunkQueueFixture, UnknownFormatTakesNothingAndLogs) {
  QueueHost host;
  host.use(instance(64, 0));
  const std::vector<float> input = testSignal(128, 0);
  LogCapture capture(LogLevel::ERROR);
  // The 0 means that no frames are handed back for another try, although none were queued.
  EXPECT_EQ(host.addAudio(input.data(), 128, 9), 0u);
  EXPECT_EQ(host.queuedFrames(), 0u);
  host.addAudio(input.data(), 128, F32_LE);
  std::vector<float> out(256);
  // A refused format must not use up audio: the 128 queued frames are still there afterwards.
  EXPECT_EQ(host.getAudio(out.data(), 128, 0), 0u);
  EXPECT_EQ(host.queuedFrames(), 128u);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"ERROR   unhandled format of audio",
                                                       "ERROR   unhandled format of audio"}));
}

TEST_F(ChunkQueueFixture, FramesWaitWithoutAnInstanceAndCountForTheNext) {
  QueueHost host;
  const std::vector<float> input = testSignal(100, 0);
  EXPECT_EQ(host.addAudio(input.data(), 40, F32_LE), 0u);
  EXPECT_EQ(host.preCount(), 40u);
  host.use(instance(64, 0));
  // Float 80 is frame 40, where the first add stopped. The 24 frames complete the chunk begun
  // without an instance, and the output must show both parts in order.
  EXPECT_EQ(host.addAudio(input.data() + 80, 24, F32_LE), 0u);
  EXPECT_EQ(host.queuedFrames(), 64u);
  std::vector<float> out(128);
  ASSERT_EQ(host.getAudio(out.data(), 64, F32_LE), 64u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), input.begin()));
}

TEST_F(ChunkQueueFixture, MonoGoesInAsBothChannelsAndComesOutAsOne) {
  QueueHost host;
  host.use(instance(64, 0));
  std::vector<std::int16_t> mono(64);
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<std::int16_t>(i * 100 - 3000);
  EXPECT_EQ(host.addAudio(mono.data(), 64, S16_LE, true), 0u);
  std::vector<float> stereo(128);
  ASSERT_EQ(host.getAudio(stereo.data(), 64, F32_LE), 64u);
  for (std::size_t i = 0; i < 64; ++i) {
    ASSERT_EQ(stereo[2 * i], stereo[2 * i + 1]);
    ASSERT_EQ(stereo[2 * i], static_cast<float>(mono[i]) / 32768.0f);
  }
  // One add is exactly one chunk and the stereo read emptied the ring, so the mono read below gets
  // only these frames.
  host.addAudio(mono.data(), 64, S16_LE, true);
  std::vector<std::int16_t> back(64);
  ASSERT_EQ(host.getAudio(back.data(), 64, S16_LE, true), 64u);
  EXPECT_EQ(back, mono);
}

TEST(ChunkQueueTest, CapacityIsTheLargestBlock) {
  // This is the most one getAudio call gives, not what the ring holds: the table above queues 8192
  // frames, twice as many.
  EXPECT_EQ(AudioHost::queueCapacity(), 4096u);
}

}  // namespace
}  // namespace vornix
