// Streams whose packets are not all the same size: whatever mix of direct
// and queued packets the sizes lead to, the processed stream is the input
// delayed by the library's delay, sample by sample, with nothing lost,
// repeated or moved. Only an instance re-creation may interrupt it, with
// exactly one delay's worth of silence.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/sample_format.h"
#include "runner_test_support.h"
#include "stream_processor/rtp_runner.h"
#include "test_support.h"
#include "vornix.h"

namespace vornix::rtp_runner_test {
namespace {

using namespace std::chrono_literals;

constexpr int kFormat = S24_BE;
constexpr std::size_t kBytesPerFrame = 6;

// Frames of processed audio the runner may hold back at any moment (a chunk
// waiting for its rest, processed frames short of a sent packet): the sender
// stays at most this far, plus a few packets, ahead of what came back, so
// the runner's receive buffer never overflows.
constexpr std::size_t kHeldBackFrames = 256;
constexpr std::size_t kPacketsAhead = 4;

struct ReceivedAudio {
  std::vector<float> samples;  // interleaved stereo
  std::size_t frames() const { return samples.size() / 2; }
};

ReceivedAudio collectAudio(const std::vector<RtpView>& packets) {
  ReceivedAudio audio;
  for (const RtpView& packet : packets) {
    const std::vector<float> samples = decodeSamples(packet.payload, kFormat);
    audio.samples.insert(audio.samples.end(), samples.begin(), samples.end());
  }
  return audio;
}

std::size_t framesIn(const std::vector<RtpView>& packets) {
  std::size_t frames = 0;
  for (const RtpView& packet : packets) frames += packet.payload.size() / kBytesPerFrame;
  return frames;
}

// The output against the input: output frame k is input frame k - delay,
// except in runs of exactly `delay` silent frames where a new instance
// starts (the first one at frame 0). Returns the number of such runs; a
// frame that fits neither fails the test with its position.
std::size_t expectInputDelayed(const std::vector<float>& input, const std::vector<float>& output, std::size_t delay) {
  std::size_t silentRuns = 0;
  const std::size_t frames = output.size() / 2;
  for (std::size_t k = 0; k < frames;) {
    const bool expectedSilent = k < delay;
    const float left = expectedSilent ? 0.0f : input[2 * (k - delay)];
    const float right = expectedSilent ? 0.0f : input[2 * (k - delay) + 1];
    if (!expectedSilent && output[2 * k] == left && output[2 * k + 1] == right) {
      ++k;
      continue;
    }
    // A new instance: `delay` silent frames here, then the input again.
    if (expectedSilent && k != 0) {
      ADD_FAILURE() << "silence at frame " << k << " is not a whole delay";
      return silentRuns;
    }
    for (std::size_t j = 0; j < delay && k + j < frames; ++j) {
      if (output[2 * (k + j)] != 0.0f || output[2 * (k + j) + 1] != 0.0f) {
        ADD_FAILURE() << "frame " << k + j << " is neither input frame " << static_cast<long>(k + j - delay)
                      << " nor silence of a new instance: " << output[2 * (k + j)] << " "
                      << output[2 * (k + j) + 1];
        return silentRuns;
      }
    }
    ++silentRuns;
    k += delay;
  }
  return silentRuns;
}

// Sends each datagram once, from `from` to the runner's port, staying at
// most kPacketsAhead packets plus kHeldBackFrames frames ahead of what came
// back; then waits for the rest. `frames` holds each datagram's frame count.
void relayPaced(UdpSocket& from, std::uint16_t port, const std::vector<std::vector<std::uint8_t>>& datagrams,
                const std::vector<std::size_t>& frames, OutputCollector& collector) {
  std::vector<std::size_t> sentBefore;  // input frames sent before datagram i
  std::size_t sent = 0;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    if (i >= kPacketsAhead) {
      const std::size_t answered = sentBefore[i - kPacketsAhead];
      while (framesIn(collector.packets) + kHeldBackFrames < answered) {
        ASSERT_TRUE(collector.waitForPackets(collector.packets.size() + 1, 5s))
            << "no answer after packet " << i << ": " << framesIn(collector.packets) << " of " << answered
            << " frames";
      }
    }
    sentBefore.push_back(sent);
    ASSERT_TRUE(from.sendTo(port, datagrams[i]));
    sent += frames[i];
  }
  while (framesIn(collector.packets) + kHeldBackFrames < sent &&
         collector.waitForPackets(collector.packets.size() + 1, 2s)) {
  }
  collector.drainFor(50ms);
}

// ---- synthetic senders: tables of packet-size patterns --------------------

struct OrderCase {
  const char* name;
  std::vector<std::pair<int, std::uint16_t>> runs;  // (packets, frames per packet), in order
  int repeat;                                       // the runs, this many times
  std::uint16_t sendFrames;                         // -f, 0 = as received
  std::size_t recreations;                          // "Re-creating" lines expected
};

void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class MixedPacketSizes : public ::testing::TestWithParam<OrderCase> {};

TEST_P(MixedPacketSizes, OutputIsTheInputDelayedSampleBySample) {
  const OrderCase& c = GetParam();
  std::vector<std::uint16_t> sizes;
  for (int r = 0; r < c.repeat; ++r) {
    for (const auto& [count, frames] : c.runs) sizes.insert(sizes.end(), static_cast<std::size_t>(count), frames);
  }
  std::size_t totalFrames = 0;
  for (const std::uint16_t frames : sizes) totalFrames += frames;
  const std::vector<float> input = quantise(makeSignal(totalFrames), kFormat);

  LogRecorder log;
  OutputCollector collector;
  RunnerSetup setup;
  setup.destinationPort = collector.port();
  setup.sampleFormat = kFormat;
  setup.sendFrames = c.sendFrames;
  RunningRunner running(setup, log);
  ASSERT_TRUE(running.ready());

  StreamSender sender;
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::vector<std::size_t> frames;
  std::size_t offset = 0;
  for (const std::uint16_t size : sizes) {
    const auto first = input.begin() + static_cast<std::ptrdiff_t>(2 * offset);
    const std::vector<float> packetSamples(first, first + 2 * size);
    datagrams.push_back(makeRtp(sender.payloadType, sender.sequence++, sender.timestamp, sender.ssrc,
                                encodeSamples(packetSamples, kFormat)));
    sender.timestamp += size;
    frames.push_back(size);
    offset += size;
  }
  relayPaced(sender.socket(), running.listenPort(), datagrams, frames, collector);
  if (HasFatalFailure()) return;
  ASSERT_EQ(running.stop(), 0);

  const ReceivedAudio output = collectAudio(collector.packets);
  // Only what the runner legitimately holds back at the end is missing.
  EXPECT_LE(output.frames(), totalFrames);
  EXPECT_GE(output.frames() + kHeldBackFrames, totalFrames) << output.frames() << " of " << totalFrames;
  for (const RtpView& packet : collector.packets) {
    if (c.sendFrames != 0) {
      EXPECT_EQ(packet.payload.size(), c.sendFrames * kBytesPerFrame);
    }
  }
  const std::size_t delay = vornix_GetEstimatedDelay(running.runner().instanceHolder()->instance);
  const std::size_t recreations = log.texts({"Re-creating"}).size();
  EXPECT_EQ(recreations, c.recreations);
  // Every re-creation starts one silent run; the first packet's re-creation
  // comes before any audio, so it makes the leading delay.
  EXPECT_EQ(expectInputDelayed(input, output.samples, delay), std::max<std::size_t>(recreations, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, MixedPacketSizes,
    ::testing::Values(
        // What FFmpeg sends for 1024-frame blocks with a 300-byte packet limit.
        OrderCase{"Of48Then16", {{21, 48}, {1, 16}}, 12, 0, 1},
        OrderCase{"Of48With10And40", {{100, 48}, {1, 10}, {100, 48}, {1, 40}, {20, 48}}, 1, 0, 1},
        // Short packets first: the instance is made for them, then again for
        // the 48-frame packets while frames of the short ones are queued.
        OrderCase{"ShortPacketsFirst", {{3, 10}, {60, 48}, {2, 24}, {30, 48}}, 1, 0, 2},
        // The stream changes its packet size for good: the instance follows
        // with frames of the old size still queued.
        OrderCase{"SizeChangeTo96", {{30, 48}, {1, 16}, {40, 96}}, 1, 0, 2},
        OrderCase{"SizeChangeTo40", {{30, 48}, {1, 10}, {40, 40}, {1, 16}, {10, 40}}, 1, 0, 2},
        // A fixed sent size over received sizes that do not add up to it.
        OrderCase{"SendFrames96Over48And16", {{21, 48}, {1, 16}}, 8, 96, 0}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// ---- FFmpeg as the sender ----------------------------------------------------

TEST(FfmpegSmallPackets, OutputIsTheInputDelayedSampleBySample) {
  if (!rtp::testing::programAvailable("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  // 0.6 s of the test signal as raw S24_BE: FFmpeg reads it in 1024-frame
  // blocks and, with 300-byte packets, sends 21 packets of 48 frames and one
  // of 16 for each.
  constexpr std::size_t kFrames = 48000 * 6 / 10;
  const std::vector<float> input = quantise(makeSignal(kFrames), kFormat);
  rtp::testing::TempDir dir;
  const auto source = dir.path() / "signal.s24be";
  rtp::testing::writeFile(source, encodeSamples(input, kFormat));

  // FFmpeg's packets are caught first and then handed on as they are, paced
  // by the answers: FFmpeg does not wait, and its bursts could overflow the
  // runner's receive buffer on a busy machine, which would test the machine.
  const std::uint16_t capturePort = rtp::testing::pickFreePortPair();
  ASSERT_NE(capturePort, 0);
  UdpSocket capture(capturePort);
  UdpSocket captureRtcp(static_cast<std::uint16_t>(capturePort + 1));
  ASSERT_TRUE(capture.valid());
  const std::string url = "rtp://127.0.0.1:" + std::to_string(capturePort) +
                          "?rtcpport=" + std::to_string(capturePort + 1);
  rtp::testing::ChildProcess ffmpeg({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f",
                                     "s24be", "-ar", "48000", "-ac", "2", "-i", source.string(), "-c:a",
                                     "pcm_s24be", "-payload_type", "96", "-pkt_size", "300", "-f", "rtp", url},
                                    (dir.path() / "ffmpeg.log").string());
  ASSERT_TRUE(ffmpeg.started());
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::vector<std::size_t> frames;
  std::vector<std::uint8_t> sentPayload;
  std::size_t sixteens = 0;
  while (sentPayload.size() < kFrames * kBytesPerFrame) {
    const auto datagram = capture.receive(3s);
    if (!datagram) break;
    const auto view = parseRtp(*datagram);
    if (!view) continue;
    frames.push_back(view->payload.size() / kBytesPerFrame);
    sixteens += frames.back() == 16;
    sentPayload.insert(sentPayload.end(), view->payload.begin(), view->payload.end());
    datagrams.push_back(*datagram);
  }
  const auto status = ffmpeg.waitExit(15s);
  ASSERT_TRUE(status.has_value());
  const auto ffmpegLog = rtp::testing::readFile(dir.path() / "ffmpeg.log");
  ASSERT_EQ(*status, 0) << std::string(ffmpegLog.begin(), ffmpegLog.end());
  // FFmpeg sent the whole signal, with the short packets this is about.
  ASSERT_EQ(sentPayload, encodeSamples(input, kFormat));
  ASSERT_GT(sixteens, 20u);

  LogRecorder log;
  OutputCollector collector;
  RunnerSetup setup;
  setup.destinationPort = collector.port();
  setup.sampleFormat = kFormat;
  RunningRunner running(setup, log);
  ASSERT_TRUE(running.ready());
  UdpSocket relay;
  relayPaced(relay, running.listenPort(), datagrams, frames, collector);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(running.stop(), 0);

  const ReceivedAudio output = collectAudio(collector.packets);
  EXPECT_GE(output.frames() + kHeldBackFrames, kFrames) << output.frames() << " of " << kFrames;
  const std::size_t delay = vornix_GetEstimatedDelay(running.runner().instanceHolder()->instance);
  EXPECT_EQ(log.count("Re-creating instance for chunk size 48 instead of 64"), 1u);
  EXPECT_EQ(expectInputDelayed(input, output.samples, delay), 1u);
}

}  // namespace
}  // namespace vornix::rtp_runner_test
